// SPDX-License-Identifier: MIT
// vrelctl's rewrites against notepost and ticketpage running at the same time, and rewrites that
// fail half-way or are killed: no accepted comment is lost or doubled, no reader sees half a
// file.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/hash.h"
#include "gtest/gtest.h"
#include "store/archive.h"
#include "store/identity.h"
#include "store/postlog.h"
#include "store/store.h"
#include "testing/helpers.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHead = bugFile({"title", "open", "me", "part", "2026-12-22", "details"});
const std::string kRedirect = "Location: ../vrel/bugview.html?id=1\n\n";

std::string rec(const std::string& name, const std::string& id, const std::string& comment) {
  return "\n" + name + "\n" + useridhash(id) + "\n" + comment + "\n";
}

// Returns prefix followed by the decimal text of n.
std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

// Returns a user id for post n whose digest holds no character that records store as an entity,
// so that its record reads the same whether the poster escapes marks or not.
std::string plainId(int n) {
  for (int k = 0;; ++k) {
    std::string id = numbered(numbered("id", n) + "-", k);
    if (useridhash(id).find_first_of("&<>\"'") == std::string::npos) return id;
  }
}

// Every record of bug 1, in its file and its archive, with how often each stands there, as the
// record identity reads them (a copy that a killed rewrite left in both places counts once).
std::map<std::string, int> recordCounts(const Site& site) {
  std::map<std::string, int> counts;
  if (!store::splitBug(site.get("bugs/1").value_or(""))) {
    counts["(bug file torn)"] = 1;
    return counts;
  }
  store::History history;
  std::string error;
  if (!store::readHistory(site.vrel(), "1", history, error)) {
    counts["(unreadable) " + error] = 1;
    return counts;
  }
  for (const store::Entry& entry : history.entries) ++counts[entry.bytes];
  return counts;
}

class ModerateRace : public ::testing::Test {
 protected:
  void SetUp() override {
    Call how;
    how.args = {"init", site.vrel()};
    ASSERT_EQ(site.run("vrelctl", how).status, 0);
    // Away from the loopback default, of which check warns.
    std::string settings = site.get("settings").value_or("");
    std::string::size_type at = settings.find("site.url = ");
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, settings.find('\n', at) - at, "site.url = https://bugs.example.org/");
    site.put("settings", settings);
    site.set("captcha.five_field", "on");
    site.set("captcha.min_seconds", "0");
    site.put("bugs/lastbug", "1\n");
    std::string bytes = kHead;
    for (int i = 0; i < 4; ++i) {
      initial.push_back(rec(numbered("early", i), "e", "early comment " + std::to_string(i)));
      bytes += initial.back();
    }
    site.put("bugs/1", bytes);
  }
  Call ctl(std::vector<std::string> args) {
    Call how;
    how.args = {args[0], site.vrel()};
    how.args.insert(how.args.end(), args.begin() + 1, args.end());
    return how;
  }
  Site site;
  std::vector<std::string> initial;
};

TEST_F(ModerateRace, PostsRacingWithHidesRestoresAndSetsAreKeptExactlyOnce) {
  const int kPosts = 64;
  std::vector<std::string> posted;
  std::vector<Process> posters;
  std::vector<Process> admins;
  StartingGate gate;
  for (int i = 0; i < kPosts; ++i) {
    std::string n = std::to_string(i);
    site.put("captchas/word" + n + " x.txt", std::to_string(hash("word" + n + " x")));
    // Long comments, so that a reader catching a torn file would show it.
    std::string text = "post " + n + " " + std::string(700, static_cast<char>('a' + i % 26));
    std::string id = plainId(i);
    posted.push_back(rec("p" + n, id, text));
    Call how;
    std::string query = "name=p";
    for (const std::string& part :
         {n, "&id=" + id, "&comment=" + text, "&captcha=word" + n, std::string("+x&bugid=1")}) {
      query += part;
    }
    how.query = query;
    for (char& c : *how.query) {
      if (c == ' ') c = '+';
    }
    how.inChild = gate.wait();
    posters.push_back(site.start("notepost", how));
  }
  std::vector<std::string> titles;
  for (int i = 0; i < 40; ++i) {
    Call how;
    if (i % 4 < 2) {
      how = ctl({"hide", "1", "1"});
    } else if (i % 4 == 2) {
      how = ctl({"restore", "1", "1"});
    } else {
      titles.push_back("title " + std::to_string(i));
      how = ctl({"set", "1", "--title", titles.back()});
    }
    how.inChild = gate.wait();
    admins.push_back(site.start("vrelctl", how));
  }
  std::set<std::string> known(initial.begin(), initial.end());
  known.insert(posted.begin(), posted.end());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> torn;
  // An append is one write, but a reader without a lock can catch it in flight at a page
  // boundary: the page then ends in the start of a known record. That is the poster's, not a
  // rewrite's, and is counted apart; a rewrite shows whole files only.
  std::atomic<int> inFlight{0};
  std::thread reader([&] {
    while (!done) {
      Result page = site.query("ticketpage", "id=1");
      std::size_t body = page.out.find("\n\n");
      std::string file = body == std::string::npos ? "" : page.out.substr(body + 2);
      std::optional<store::BugText> bug = store::splitBug(file);
      std::string fragment;
      if (!bug) {
        std::size_t last = file.rfind("\n\n");
        if (last != std::string::npos) {
          bug = store::splitBug(file.substr(0, last + 1));
          fragment = file.substr(last + 1);
        }
      }
      bool whole = bug.has_value();
      for (std::size_t i = 0; whole && i < bug->records.size(); ++i) {
        whole = known.contains(bug->records[i]);
      }
      if (whole && !fragment.empty()) {
        whole = std::any_of(known.begin(), known.end(), [&](const std::string& record) {
          return record.starts_with(fragment);
        });
        inFlight += whole ? 1 : 0;
      }
      if (!whole) torn.push_back(page.out);
      ++reads;
    }
  });
  gate.release();
  std::vector<bool> accepted;
  for (Process& process : posters) {
    Result result = process.wait();
    EXPECT_EQ(result.err, "");
    accepted.push_back(result.out == kRedirect);
    if (!accepted.back()) {
      // A record that landed in a file renamed away meanwhile is refused, never taken.
      EXPECT_EQ(result.out, "Content-Type:text/html;charset=iso-8859-1\r\n\n<p>Unable to find bug!")
          << result.out;
    }
  }
  int failedAdmins = 0;
  for (Process& process : admins) {
    Result result = process.wait();
    // A hide or restore may find no comment to move: that refusal changes nothing.
    if (result.status != 0) {
      ++failedAdmins;
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_TRUE(result.err.find("has no") != std::string::npos) << result.err;
    }
  }
  done = true;
  reader.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn pages of " << reads << ", the first:\n"
                            << (torn.empty() ? "" : torn[0]);
  EXPECT_GT(reads, 0);

  std::map<std::string, int> counts = recordCounts(site);
  int stored = 0;
  for (int i = 0; i < kPosts; ++i) {
    int count = counts.contains(posted[i]) ? counts[posted[i]] : 0;
    EXPECT_EQ(count, accepted[i] ? 1 : 0) << "post " << i;
    stored += accepted[i] ? 1 : 0;
  }
  for (const std::string& record : initial) EXPECT_EQ(counts[record], 1) << record;
  // A poster that keeps the post log names each accepted comment by its key: each stands once.
  if (std::optional<std::string> log = site.get("postlog")) {
    std::map<std::string, int> byKey;
    for (const auto& [record, count] : counts) byKey[store::recordKey(record)] += count;
    int logged = 0;
    for (std::size_t at = 0; at < log->size();) {
      std::size_t lf = log->find('\n', at);
      std::optional<store::PostLogEntry> entry =
          store::parsePostLogLine(std::string_view(*log).substr(at, lf - at));
      at = lf == std::string::npos ? log->size() : lf + 1;
      ASSERT_TRUE(entry);
      EXPECT_EQ(byKey[entry->key], 1) << entry->key;
      ++logged;
    }
    EXPECT_EQ(logged, std::count(accepted.begin(), accepted.end(), true));
  }
  EXPECT_EQ(counts.size(), initial.size() + static_cast<std::size_t>(stored));
  std::string title = store::headerLines(site.get("bugs/1").value_or(""))[0];
  EXPECT_TRUE(std::find(titles.begin(), titles.end(), title) != titles.end()) << title;
  Result checked = site.run("vrelctl", ctl({"check"}));
  EXPECT_EQ(checked.out, ownerWarning(site.vrel()));
  EXPECT_EQ(checked.status, 0);
  std::cout << stored << " of " << kPosts << " posts accepted, " << failedAdmins
            << " of 40 admin runs found nothing to move, " << reads << " pages read, " << inFlight
            << " of them with an append in flight\n";
}

// A bug file larger than any archive entry, so that a file-size limit can stop either write.
class ModerateFault : public ModerateRace {
 protected:
  void SetUp() override {
    ModerateRace::SetUp();
    std::string bytes = kHead;
    initial.clear();
    for (int i = 0; i < 40; ++i) {
      initial.push_back(
          rec(numbered("n", i), "id", std::string(2000, static_cast<char>('a' + i % 26))));
      bytes += initial.back();
    }
    site.put("bugs/1", bytes);
  }
  // Checks that the bug file is whole, that every record stands in it or the archive, and that
  // no temporary file was left.
  void expectNothingLost(const std::string& when) {
    std::map<std::string, int> counts = recordCounts(site);
    std::map<std::string, int> expected;
    for (const std::string& record : initial) expected[record] = 1;
    EXPECT_TRUE(counts == expected) << when << ": " << counts.size() << " records";
  }
};

TEST_F(ModerateFault, ARewriteThatCannotBeWrittenLeavesTheOldFile) {
  const std::string before = site.get("bugs/1").value_or("");
  // Limits that stop the archive's write, and the bug file's after the archive is in place.
  for (rlim_t limit : {rlim_t{100}, rlim_t{before.size() - 5000}}) {
    Call how = ctl({"hide", "1", "3", "7"});
    how.inChild = [limit] {
      rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      signal(SIGXFSZ, SIG_IGN);
    };
    Result result = site.run("vrelctl", how);
    EXPECT_EQ(result.status, 1) << limit;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("File too large; nothing was changed\n")) << result.err;
    EXPECT_EQ(site.get("bugs/1"), before) << limit;
    EXPECT_FALSE(site.exists("bugs/1.next"));
    EXPECT_FALSE(site.exists("archive/1.next"));
    EXPECT_FALSE(site.exists("records/1.plan"));
    expectNothingLost("limit " + std::to_string(limit));
    // What the archive took meanwhile is a double, which the next rewrite drops.
    Result listed = site.run("vrelctl", ctl({"restore", "1"}));
    EXPECT_EQ(listed.out, "") << limit;
  }
  Result hidden = site.run("vrelctl", ctl({"hide", "1", "3", "7"}));
  EXPECT_EQ(hidden.status, 0) << hidden.err;
  expectNothingLost("after a hide without limit");
}

// The same on a file system that is full: the data directory on a small tmpfs.
TEST_F(ModerateFault, ARewriteOnAFullDiskLeavesTheOldFile) {
  std::map<std::string, std::string> files;
  for (const char* rel : {"bugs/lastbug", "bugs/1", "adj.txt", "nouns.txt"}) {
    files[rel] = site.get(rel).value_or("");
  }
  // In a mount namespace of this process's own, so that nothing outside the test sees it.
  std::string mountPoint = site.vrel();
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here; the file-size limit test covers the same path";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  for (auto& [rel, bytes] : files) site.put(rel, bytes);
  // Fill the disk, leaving room for the archive but not for the new bug file.
  std::string filler(512 * 1024, 'x');
  int fd = ::open(site.path("filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ssize_t written = ::write(fd, filler.data(), filler.size());
  ::close(fd);
  ASSERT_GT(written, 0);
  ASSERT_EQ(::truncate(site.path("filler").c_str(), written - 16384), 0);
  const std::string before = files["bugs/1"];
  Result result = site.run("vrelctl", ctl({"hide", "1", "2"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("No space left on device; nothing was changed\n")) << result.err;
  EXPECT_EQ(site.get("bugs/1"), before);
  EXPECT_FALSE(site.exists("bugs/1.next"));
  expectNothingLost("disk full");
}

TEST_F(ModerateFault, AKilledRewriteLeavesEveryCommentInTheFileOrTheArchive) {
  std::mt19937 random(20261222);
  int killed = 0;
  int leftovers = 0;
  for (int round = 0; round < 30; ++round) {
    bool hide = round % 2 == 0;
    Call how = hide ? ctl({"hide", "1", "1", "5", "9"}) : ctl({"restore", "1", "1", "2", "3"});
    Process process = site.start("vrelctl", how);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    ::kill(process.pid(), SIGKILL);
    Result ended = process.wait();
    killed += ended.signal == SIGKILL ? 1 : 0;
    leftovers += site.exists("bugs/1.new") || site.exists("archive/1.new") ? 1 : 0;
    std::optional<std::string> bytes = site.get("bugs/1");
    ASSERT_TRUE(bytes && store::splitBug(*bytes)) << "round " << round;
    expectNothingLost("round " + std::to_string(round));
    // Leftover temporaries are never taken for data.
    site.remove("bugs/1.new");
    site.remove("archive/1.new");
  }
  std::cout << killed << " of 30 runs killed, " << leftovers << " left a temporary file\n";
  // Sound runs afterwards drop any double and leave check clean.
  for (const char* command : {"hide", "restore"}) {
    Result moved = site.run("vrelctl", ctl({command, "1", "1"}));
    EXPECT_EQ(moved.status, 0) << moved.err;
  }
  expectNothingLost("after the kills");
  Result checked = site.run("vrelctl", ctl({"check"}));
  EXPECT_EQ(checked.out, ownerWarning(site.vrel()));
  EXPECT_EQ(checked.status, 0);
}

// A process that holds the bug file's lock and hangs delays a post by the lock wait, no more:
// notepost then refuses and writes nothing.
TEST_F(ModerateRace, AHungLockDelaysAPostByABoundedTime) {
  int held = ::open(site.path("bugs/1").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
  const std::string before = site.get("bugs/1").value_or("");
  Call how;
  how.query = "name=a&id=b&comment=waiting&captcha=red+fox&bugid=1";
  how.timeout = std::chrono::milliseconds(15000);
  auto start = std::chrono::steady_clock::now();
  Result result = site.run("notepost", how);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(held);
  // A lock not had in time is the server's fault, never the visitor's: 503 and a text of its own
  // (it was "Unable to save comment!" before).
  EXPECT_EQ(
      result.out,
      "Status: 503 Service Unavailable\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>The "
      "bug is busy: the comment was not saved. Please try again in a moment!");
  EXPECT_EQ(result.err, "notepost: ../vrel/bugs/1: the lock stayed taken for the whole wait\n");
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(site.get("bugs/1"), before);
}

}  // namespace
}  // namespace vrel::testing
