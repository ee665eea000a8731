// SPDX-License-Identifier: MIT
// vrelctl run as root acts as the data directory's owner: what it makes belongs to the web
// server's user, who goes on posting and sweeping; another user is refused; check names what
// the owner cannot use and how to mend it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kWebUser = 33;  // www-data on Debian
constexpr uid_t kNobody = 65534;

class OwnerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Other users must reach the data directory through the site's folders.
    ::chmod(site.root().c_str(), 0755);
    ::chmod(site.cgiBin().c_str(), 0755);
    site.remove("");
  }

  Result ctl(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    Call how;
    how.args = std::move(args);
    how.uid = uid;
    return site.run("vrelctl", how);
  }

  // The paths below the data directory that do not belong to uid.
  std::vector<std::string> notOwnedBy(uid_t uid) const {
    std::vector<std::string> paths;
    struct stat st {};
    if (::lstat(site.vrel().c_str(), &st) == 0 && st.st_uid != uid) paths.push_back("vrel/");
    for (const auto& entry : fs::recursive_directory_iterator(site.vrel())) {
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid != uid) {
        paths.push_back(entry.path().string());
      }
    }
    return paths;
  }

  // Posts a comment to bug 1 as the web server's user; returns notepost's answer.
  std::string post(const std::string& comment) {
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    ::chown(site.path("captchas/red fox.txt").c_str(), kWebUser, kWebUser);
    Call how;
    how.query = form("Ann", "private-id", comment, "red+fox", "1");
    how.uid = kWebUser;
    Result result = site.run("notepost", how);
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  Site site;
};

// The reproduction of the fault: new and hide run as root on www-data's directory left root's
// files, and the site stopped taking comments and sweeping.
TEST_F(OwnerRun, RootMakesOnlyFilesOfTheOwner) {
  Result made = ctl({"init", site.vrel(), "--owner", "www-data"});
  ASSERT_EQ(made.status, 0) << made.err;
  site.set("captcha.five_field", "on");
  site.set("captcha.min_seconds", "0");
  EXPECT_EQ(made.out + made.err, "");
  EXPECT_EQ(notOwnedBy(kWebUser), std::vector<std::string>{});
  Result filed = ctl({"new", site.vrel(), "--title", "Crash"});
  ASSERT_EQ(filed.status, 0) << filed.err;
  EXPECT_EQ(post("first"), redirect("1"));
  EXPECT_EQ(post("second"), redirect("1"));
  Result hidden = ctl({"hide", site.vrel(), "1", "1"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  Result banned = ctl({"ban", site.vrel(), "--address", "192.0.2.7"});
  ASSERT_EQ(banned.status, 0) << banned.err;
  EXPECT_EQ(notOwnedBy(kWebUser), std::vector<std::string>{});

  EXPECT_EQ(post("third"), redirect("1"));
  Result swept = ctl({"sweep", site.vrel()}, kWebUser);
  EXPECT_EQ(swept.status, 0) << swept.err;
  Result restored = ctl({"restore", site.vrel(), "1", "1"}, kWebUser);
  EXPECT_EQ(restored.status, 0) << restored.err;
  std::string bug = site.get("bugs/1").value_or("");
  for (const char* comment : {"first", "second", "third"}) {
    EXPECT_NE(bug.find(comment), std::string::npos) << comment;
  }
  Result checked = ctl({"check", site.vrel()});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(checked.out.find(": belongs to"), std::string::npos) << checked.out;
}

TEST_F(OwnerRun, InitWithoutOwnerLeavesRootsDirectoryAndCheckSaysSo) {
  ASSERT_EQ(ctl({"init", site.vrel()}).status, 0);
  EXPECT_EQ(notOwnedBy(0), std::vector<std::string>{});
  Result checked = ctl({"check", site.vrel()});
  EXPECT_EQ(checked.status, 0);
  EXPECT_NE(checked.out.find(ownerWarning(site.vrel())), std::string::npos) << checked.out;
}

// train, run as root, reads its files as root (the caller), not as the directory's owner, who
// may not read them; a file nobody could read is named, and the others are learnt.
TEST_F(OwnerRun, TrainReadsItsFilesAsTheCaller) {
  ASSERT_EQ(ctl({"init", site.vrel(), "--owner", "www-data"}).status, 0);
  const std::string file = site.root() + "/spam.txt";
  std::ofstream(file) << "cheap pills casino\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const bool installed = ::access("/usr/bin/bogofilter", X_OK) == 0;
  Result trained = ctl({"train", site.vrel(), "--spam", file});
  EXPECT_EQ(trained.status, 0) << trained.err;
  EXPECT_EQ(trained.err, "");
  EXPECT_EQ(trained.out,
            installed ? "learnt 1 message as spam (run 1); the filter holds 1 spam and 0 good\n"
                      : "the spam filter is off: bogofilter is not installed\n");
  EXPECT_EQ(notOwnedBy(kWebUser), std::vector<std::string>{});

  Result partly = ctl({"train", site.vrel(), "--spam", site.root() + "/none.txt", file});
  EXPECT_EQ(partly.status, 1);
  EXPECT_EQ(partly.err, "vrelctl: train: " + site.root() +
                            "/none.txt: cannot be read: No such file or directory\n");
  if (installed) {
    EXPECT_EQ(partly.out, "learnt 1 message as spam (run 2); the filter holds 2 spam and 0 good\n");
  }
}

// What init --owner and other users are refused, each in one line, with nothing changed.
TEST_F(OwnerRun, RefusalsAreOneLineAndChangeNothing) {
  ASSERT_EQ(ctl({"init", site.vrel(), "--owner", "www-data"}).status, 0);
  ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Crash"}).status, 0);
  fs::create_directories(site.root() + "/full");
  std::ofstream(site.root() + "/full/x").put('x');
  const std::string dir = site.vrel();
  struct Case {
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    int status;
    std::string err;
  } cases[] = {
      {{"new", dir, "--title", "x"},
       kNobody,
       1,
       "vrelctl: " + dir +
           " belongs to www-data, and nobody cannot write in it; run vrelctl as www-data "
           "(runuser -u www-data -- vrelctl ...) or as root\n"},
      {{"hide", dir, "1", "1"}, kNobody, 1, ""},
      {{"init", dir, "--owner", "nobody"},
       std::nullopt,
       1,
       "vrelctl: init: " + dir + " belongs to www-data, not nobody; nothing was changed\n"},
      {{"init", site.root() + "/new/", "--owner", "www-data"},
       kNobody,
       1,
       "vrelctl: init: --owner www-data needs root, to give " + site.root() +
           "/new/ to www-data\n"},
      {{"init", site.root() + "/full", "--owner", "www-data"},
       std::nullopt,
       1,
       "vrelctl: init: " + site.root() +
           "/full/ is not empty and belongs to root; give it to www-data first (chown -R "
           "www-data: '" +
           site.root() + "/full/')\n"},
      {{"init", dir, "--owner", "no-such-user-here"},
       std::nullopt,
       2,
       "vrelctl: init: --owner: no user 'no-such-user-here'\nSee vrelctl --help.\n"},
  };
  for (const Case& c : cases) {
    auto before = site.snapshot();
    Result result = ctl(c.args, c.uid);
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << result.err;
    EXPECT_EQ(result.out, "") << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err) << c.args[0];
    }
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), c.status == 2 ? 2 : 1)
        << result.err;
    EXPECT_EQ(site.snapshot(), before) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(site.root() + "/new"));
}

// Each file or folder the owner cannot use is named with the command that mends it, and that
// command does.
TEST_F(OwnerRun, CheckNamesWhatTheOwnerCannotUseAndTheMend) {
  ASSERT_EQ(ctl({"init", site.vrel(), "--owner", "www-data"}).status, 0);
  ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Crash"}).status, 0);
  // What an admin's root shell leaves: a bug file and a folder of root's, a file made read-only.
  ::chown(site.path("bugs/1").c_str(), 0, 0);
  fs::create_directories(site.path("archive"));
  ::chmod(site.path("nouns.txt").c_str(), 0444);
  Result checked = ctl({"check", site.vrel()});
  EXPECT_EQ(checked.status, 1);
  const std::string dir = site.vrel();
  std::vector<std::string> expected{
      dir +
          "archive: belongs to root, so www-data (the data directory's owner) cannot read, "
          "write and enter it; chown www-data: '" +
          dir + "archive'",
      dir +
          "bugs/1: belongs to root, so www-data (the data directory's owner) cannot read and "
          "write it; chown www-data: '" +
          dir + "bugs/1'",
      dir +
          "nouns.txt: mode 0444, so www-data (its owner) cannot read and write it; chmod "
          "u+rw '" +
          dir + "nouns.txt'",
  };
  std::vector<std::string> reported;
  for (std::size_t at = 0; at < checked.out.size();) {
    std::size_t lf = checked.out.find('\n', at);
    std::string line = checked.out.substr(at, lf - at);
    at = lf + 1;
    if (!line.starts_with("warning: ")) reported.push_back(line);
  }
  ASSERT_EQ(reported, expected) << checked.out;
  for (const std::string& line : reported) {
    std::string mend = line.substr(line.rfind("; ") + 2);
    ASSERT_EQ(std::system(mend.c_str()), 0) << mend;
  }
  checked = ctl({"check", site.vrel()});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// init makes the directory and the logs private; a rewrite keeps a file's mode whatever the
// umask; check names what other local users may read.
TEST_F(OwnerRun, PrivateByDefaultAndRewritesKeepModes) {
  ASSERT_EQ(ctl({"init", site.vrel(), "--owner", "www-data"}).status, 0);
  site.set("captcha.five_field", "on");
  site.set("captcha.min_seconds", "0");
  EXPECT_EQ(modeOf(site.vrel()), 0750u);
  EXPECT_EQ(modeOf(site.path("postlog")), 0640u);
  EXPECT_EQ(modeOf(site.path("modlog")), 0640u);
  ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Crash"}).status, 0);
  EXPECT_EQ(post("first"), redirect("1"));
  EXPECT_EQ(post("second"), redirect("1"));
  site.put("postlog",
           "2000-01-01T00:00:00Z\t-\t1\t-\t0123456789abcdef\n" + site.get("postlog").value_or(""));
  ASSERT_EQ(ctl({"ban", site.vrel(), "--address", "192.0.2.1"}).status, 0);
  ASSERT_EQ(ctl({"hide", site.vrel(), "1", "1"}).status, 0);
  // Modes an admin chose, which a rewrite under a strict umask must not narrow.
  struct Case {
    std::string rel;
    mode_t mode;
    std::vector<std::string> rewrite;
  } cases[] = {
      {"bans", 0664, {"ban", "--address", "192.0.2.2"}},
      {"bugs/1", 0664, {"hide", "1", "1"}},
      {"archive/1", 0664, {"restore", "1", "1"}},
      {"postlog", 0660, {"sweep"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(site.path(c.rel).c_str(), c.mode), 0) << c.rel;
    std::string before = site.get(c.rel).value_or("");
    Call how;
    how.args = {c.rewrite[0], site.vrel()};
    how.args.insert(how.args.end(), c.rewrite.begin() + 1, c.rewrite.end());
    how.inChild = [] { ::umask(077); };
    Result result = site.run("vrelctl", how);
    EXPECT_EQ(result.status, 0) << c.rel << " " << result.err;
    EXPECT_NE(site.get(c.rel).value_or(""), before) << c.rel << " was not rewritten";
    EXPECT_EQ(modeOf(site.path(c.rel)), c.mode) << c.rel;
  }
  ::chmod(site.vrel().c_str(), 0755);
  ::chmod(site.path("postlog").c_str(), 0644);
  Result checked = ctl({"check", site.vrel()});
  const std::string dir = site.vrel();
  const std::vector<std::string> warned{
      "warning: " + dir + ": other local users may look into it (mode 0755); chmod o-rwx '" + dir +
          "'\n",
      "warning: " + dir + "postlog: other local users may read it (mode 0644); chmod o-rwx '" +
          dir + "postlog'\n"};
  for (const std::string& line : warned) {
    EXPECT_NE(checked.out.find(line), std::string::npos) << checked.out;
  }
  EXPECT_EQ(checked.out.find("modlog: other"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace vrel::testing
