// SPDX-License-Identifier: MIT
// vrelctl backup: an archive that GNU tar lists and extracts into a data directory that check
// passes, made as the caller, never over a file; taken while comments are posted, it holds
// every comment acknowledged before it began, none torn.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "store/bugfile.h"
#include "testing/helpers.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kWebUser = 33;  // www-data on Debian

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs a shell command; returns its standard output, and its exit status in status.
std::string shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  status = ::pclose(pipe);
  return out;
}

class BackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(site.root().c_str(), 0755);
    ::chmod(site.cgiBin().c_str(), 0755);
    site.remove("");
    Result made = ctl({"init", site.vrel(), "--owner", "www-data"});
    ASSERT_EQ(made.status, 0) << made.err;
    site.set("captcha.five_field", "on");
    site.set("captcha.min_seconds", "0");
  }

  Result ctl(std::vector<std::string> args) { return site.ctl(std::move(args)); }

  // Posts comment to bug as the web server's user with an answer file of its own words.
  bool post(const std::string& words, const std::string& bug, const std::string& comment) {
    std::string answer = site.path("captchas/" + words + ".txt");
    std::ofstream(answer) << hash(words);
    ::chown(answer.c_str(), kWebUser, kWebUser);
    std::string field = words;
    std::replace(field.begin(), field.end(), ' ', '+');
    Call how;
    how.query = form("Ann", "private-id", comment, field, bug);
    how.uid = kWebUser;
    return site.run("notepost", how).out == redirect(bug);
  }

  // Extracts archive with GNU tar into a new folder; returns its path with a trailing slash.
  std::string restore(const std::string& archive) {
    std::string into = site.root() + "/restored/";
    fs::create_directories(into);
    int status = 0;
    shell("tar -C '" + into + "' -xpf '" + archive + "' 2>&1", status);
    EXPECT_EQ(status, 0);
    return into;
  }

  Site site;
};

TEST_F(BackupRun, GnuTarRestoresADirectoryThatCheckPasses) {
  ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Crash"}).status, 0);
  ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Hang"}).status, 0);
  ASSERT_TRUE(post("red fox", "1", "first"));
  ASSERT_TRUE(post("blue owl", "1", "second"));
  ASSERT_TRUE(post("tan elk", "2", "third"));
  ASSERT_EQ(ctl({"hide", site.vrel(), "1", "1"}).status, 0);
  ASSERT_EQ(ctl({"ban", site.vrel(), "--address", "192.0.2.0/24"}).status, 0);
  // What is left out: a captcha, its tie and sound, the counters.
  for (const char* rel : {"captchas/7.png", "captchas/7.words", "captchas/7.wav", "counters"}) {
    site.put(rel, "x");
  }
  site.put("held/1-2", "a held comment\n");
  for (const char* rel : {"held", "held/1-2"}) ::chown(site.path(rel).c_str(), kWebUser, kWebUser);
  // The settings as Debian's package keeps them: a link to a file of root's elsewhere.
  std::string etc = site.root() + "/etc-settings";
  std::ofstream(etc) << "limit.comments = 1/60\n";
  site.remove("settings");
  fs::create_symlink(etc, site.path("settings"));
  // FILE goes where only root may write: it is made as the caller, not as www-data.
  std::string vault = site.root() + "/vault";
  fs::create_directories(vault);
  ::chmod(vault.c_str(), 0700);
  std::string archive = vault + "/vrel.tar";

  Result done = ctl({"backup", site.vrel(), archive});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out + done.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  int status = 0;
  std::string listed = shell("tar -tf '" + archive + "'", status);
  ASSERT_EQ(status, 0) << listed;
  std::set<std::string> names;
  for (std::size_t at = 0; at < listed.size();) {
    std::size_t lf = listed.find('\n', at);
    names.insert(listed.substr(at, lf - at));
    at = lf + 1;
  }
  // The spam filter's database as bogoutil's text, the known marks and the site's secret are kept
  // too.
  std::set<std::string> expected{
      "./",     "adj.txt",   "archive/",     "archive/1", "bans",    "bugs/",
      "bugs/1", "bugs/2",    "bugs/lastbug", "captchas/", "held/",   "held/1-2",
      "modlog", "nouns.txt", "postlog",      "settings",  "filter/", "filter/wordlist.db.dump",
      "secret", "marks"};
  for (const std::string& name : names) {
    if (name.starts_with("records/")) expected.insert(name);  // the record identities, if kept
  }
  EXPECT_EQ(names, expected) << listed;

  std::string restored = restore(archive);
  for (const std::string& name : expected) {
    if (name.ends_with('/') || name == "settings") continue;
    // The database comes back as bogoutil's text of it, which restoring loads.
    if (!name.ends_with(".dump")) {
      EXPECT_EQ(readWhole(restored + name), site.get(name).value_or("(missing)")) << name;
    }
    ASSERT_EQ(::stat((restored + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kWebUser) << name;
  }
  ASSERT_EQ(::lstat((restored + "settings").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readWhole(restored + "settings"), "limit.comments = 1/60\n");
  EXPECT_TRUE(fs::is_directory(restored + "captchas"));
  EXPECT_TRUE(fs::is_empty(restored + "captchas"));
  Result checked = ctl({"check", restored});
  EXPECT_EQ(checked.status, 0) << checked.out;

  // Never over a file: a second backup to the same FILE is refused and leaves it as it was.
  std::string before = readWhole(archive);
  Result again = ctl({"backup", site.vrel(), archive});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vrelctl: backup: " + archive +
                           ": cannot be made: File exists (a backup never overwrites a file)\n");
  EXPECT_EQ(readWhole(archive), before);
}

// The filter is copied under the lock its trainings take: a backup waits while one runs. A bug
// file missing below bugs/lastbug (no filing leaves one) is named, and the rest is taken.
TEST_F(BackupRun, TheFilterUnderItsLockAndAMissingBugNamed) {
  for (const char* title : {"One", "Two", "Three"}) {
    ASSERT_EQ(ctl({"new", site.vrel(), "--title", title}).status, 0);
  }
  site.remove("bugs/2");
  // As a training leaves it: the web server's file.
  int lock = ::open(site.path("filter/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::fchown(lock, kWebUser, kWebUser), 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::string archive = site.root() + "/filter.tar";
  Call how;
  how.args = {"backup", site.vrel(), archive};
  Process backup = site.start("vrelctl", how);
  // It waits for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ifstream stat("/proc/" + std::to_string(backup.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_NE(line.substr(line.rfind(')') + 2, 1), "Z") << "the backup did not wait: " << line;
  ::close(lock);
  Result done = backup.wait();
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "vrelctl: backup: " + site.vrel() + "bugs/2: missing, although " +
                          site.vrel() + "bugs/lastbug is 3; not in the archive\n");
  int status = 0;
  std::string listed = shell("tar -tf '" + archive + "'", status);
  EXPECT_NE(listed.find("bugs/3\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("bugs/2\n"), std::string::npos) << listed;
}

// Posters keep appending while the backup runs: whatever was acknowledged before it began is
// in the copy, and every bug file in it is whole records.
TEST_F(BackupRun, UnderALoadOfPostsNothingAcknowledgedIsMissingOrTorn) {
  constexpr int kPosters = 4;
  for (int bug = 1; bug <= kPosters; ++bug) {
    ASSERT_EQ(ctl({"new", site.vrel(), "--title", "Bug " + std::to_string(bug)}).status, 0);
  }
  struct Acked {
    int bug;
    std::string comment;
    Clock::time_point at;
  };
  std::mutex lock;
  std::vector<Acked> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; !stop; ++i) {
        std::string words = std::string("word ") + static_cast<char>('a' + p) +
                            static_cast<char>('a' + i % 26) + static_cast<char>('a' + i / 26 % 26) +
                            static_cast<char>('a' + i / 676 % 26);
        std::string comment = "load" + std::to_string(p) + "x" + std::to_string(i);
        int bug = 1 + (i + p) % kPosters;
        if (!post(words, std::to_string(bug), comment)) {
          ++refused;
          continue;
        }
        std::lock_guard<std::mutex> hold(lock);
        acked.push_back({bug, comment, Clock::now()});
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Clock::time_point began = Clock::now();
  std::string archive = site.root() + "/load.tar";
  Result done = ctl({"backup", site.vrel(), archive});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (std::thread& poster : posters) poster.join();
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(refused, 0);

  std::string restored = restore(archive);
  std::vector<std::string> bugs(kPosters + 1);
  for (int bug = 1; bug <= kPosters; ++bug) {
    bugs[bug] = readWhole(restored + "bugs/" + std::to_string(bug));
    std::int64_t line = 0;
    EXPECT_TRUE(store::splitBug(bugs[bug], &line)) << "bug " << bug << " torn at line " << line;
  }
  std::size_t before = 0;
  for (const Acked& a : acked) {
    if (a.at >= began) continue;
    ++before;
    EXPECT_NE(bugs[a.bug].find("\n" + a.comment + "\n"), std::string::npos) << a.comment;
  }
  EXPECT_GT(before, 0u);
  EXPECT_GT(acked.size(), before) << "no post ran while the backup did";
  Result checked = ctl({"check", restored});
  EXPECT_EQ(checked.status, 0) << checked.out;
  std::cout << acked.size() << " posts, " << before << " before the backup\n";
}

}  // namespace
}  // namespace vrel::testing
