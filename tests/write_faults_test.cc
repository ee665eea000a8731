// SPDX-License-Identifier: MIT
// The fault table of the write paths: each system call that a path makes on the data directory
// (or its archive) is failed once, in turn, and the answer is checked against the files. A
// success must have done all of its work; a failure must say what was done, or that nothing
// was. No answer may claim more than the files show.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;

// What one run showed.
struct Judged {
  bool falseSuccess = false;  // exit 0 (or the program's success) with the work not all done
  bool named = false;         // a failure whose answer names what was done, or that nothing was
  std::string why;            // for a run that is neither a true success nor named
};

// One write path: how its site is laid out, what is run, the folders whose calls count, and
// how an answer is judged against the files before and after.
struct WritePath {
  std::string name;
  std::function<void(Site&)> lay;
  std::string program;
  std::function<Call(const Site&)> call;
  std::function<std::vector<std::string>(const Site&)> folders;
  std::function<Judged(const Site&, const Result&, const Snapshot& before,
                       const NthCallFault::Seen* failed)>
      judge;
};

// Puts the data directory back as snapshot had it.
void putBack(const Site& site, const Snapshot& snapshot) {
  fs::remove_all(site.vrel());
  fs::create_directories(site.vrel());
  for (const auto& [rel, what] : snapshot) {
    if (what == "dir") {
      fs::create_directories(site.path(rel));
    } else if (what.starts_with("link:")) {
      fs::create_symlink(what.substr(5), site.path(rel));
    } else {
      site.put(rel, what.substr(5));
    }
  }
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs tar on archive; returns its output and sets status.
std::string tar(const std::string& args, int& status) {
  std::string out;
  FILE* pipe = ::popen(("tar " + args + " 2>&1").c_str(), "r");
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  status = ::pclose(pipe);
  return out;
}

const std::string kStoredHeld = "held/200-1-1";

// backup: the archive must be gone after a failure that names the failing file, and whole
// after a success: every file of bugs/, held/ and the logs as the site holds them.
// Two sites: bugs/ with a comment and a removed bug; or a bug with held posts, one of them a
// comment whose approval was cut short after it was stored (it stands in bug 1 and is still
// held), which the archive holds once, in the bug.
WritePath backupPath(bool held) {
  WritePath path;
  path.name = held ? "backup_held" : "backup_bugs";
  path.lay = [held](Site& site) {
    Call init;
    init.args = {"init", site.vrel()};
    site.remove("");
    ASSERT_EQ(site.run("vrelctl", init).status, 0);
    // Without the filter's database: bogoutil's start would take most of each run's time.
    site.remove("filter/wordlist.db");
    site.put("filter/counts", "spam 1\ngood 1\n");
    for (const char* title : {"Crash", "Gone"}) {
      Call made;
      made.args = {"new", site.vrel(), "--title", title};
      ASSERT_EQ(site.run("vrelctl", made).status, 0);
      if (held) break;
    }
    if (!held) {
      site.put("bugs/1", site.get("bugs/1").value() + "\nAnn\nmarkmarkmarkmarkmark\nfirst\n");
      Call hidden;
      hidden.args = {"hide-bug", site.vrel(), "2"};
      ASSERT_EQ(site.run("vrelctl", hidden).status, 0);
      return;
    }
    const std::string stored =
        "vrel held 1\nkind comment\nbug 1\nsent 200\naddress -\nmark -\nreason early\n"
        "bytes 32\n\nCy\nmarkmarkmarkmarkmark\nstored\n";
    site.put(kStoredHeld, stored);
    Call approve;
    approve.args = {"approve", site.vrel(), "200-1-1"};
    site.run("vrelctl", approve);
    ASSERT_NE(site.get("bugs/1").value().find("\nstored\n"), std::string::npos);
    site.put(kStoredHeld, stored);
    site.put("held/100-1-1",
             "vrel held 1\nkind comment\nbug 1\nsent 100\naddress -\nmark -\nreason early\n"
             "bytes 30\n\nBo\nmarkmarkmarkmarkmark\nheld\n");
  };
  path.program = "vrelctl";
  path.call = [](const Site& site) {
    Call how;
    how.args = {"backup", site.vrel(), site.root() + "/out.tar"};
    return how;
  };
  path.folders = [](const Site& site) {
    return std::vector<std::string>{site.vrel(), site.root() + "/out.tar"};
  };
  path.judge = [](const Site& site, const Result& result, const Snapshot& before,
                  const NthCallFault::Seen* failed) {
    Judged judged;
    std::string archive = site.root() + "/out.tar";
    bool kept = fs::exists(archive);
    if (result.status != 0) {
      judged.named = !kept && lines(result.err) == 1 &&
                     result.err.starts_with("vrelctl: backup: ") &&
                     (result.err.ends_with("; no archive was left\n") ||
                      result.err.find(": cannot be made: ") != std::string::npos) &&
                     (failed == nullptr || result.err.find(failed->path) != std::string::npos ||
                      result.err.find(": cannot be dumped: bogoutil") != std::string::npos);
      if (!judged.named) judged.why = result.err;
      fs::remove(archive);
      return judged;
    }
    std::string into = site.root() + "/restored/";
    fs::remove_all(into);
    fs::create_directories(into);
    int status = 0;
    std::string out = tar("-C '" + into + "' -xf '" + archive + "'", status);
    for (const auto& [rel, what] : before) {
      bool wanted = rel.starts_with("bugs/") || rel.starts_with("held/") ||
                    rel.starts_with("archive/") || rel.starts_with("records/") || rel == "bans" ||
                    rel == "modlog" || rel == "postlog";
      if (!wanted || !what.starts_with("file:") || rel.ends_with(".lock")) continue;
      if (rel == kStoredHeld) {
        if (fs::exists(into + rel)) {
          judged.falseSuccess = true;
          judged.why += rel + " is in the archive twice; ";
        }
        continue;
      }
      std::ifstream in(into + rel, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in || "file:" + bytes != what) {
        judged.falseSuccess = true;
        judged.why += rel + " missing or changed in the archive; ";
      }
    }
    if (status != 0) {
      judged.falseSuccess = true;
      judged.why += "tar: " + out;
    }
    fs::remove_all(into);
    fs::remove(archive);
    return judged;
  };
  return path;
}

std::vector<WritePath> writePaths() { return {backupPath(false), backupPath(true)}; }

class WriteFaults : public ::testing::TestWithParam<WritePath> {};

TEST_P(WriteFaults, EachCallFailedOnceIsAnsweredTruly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the data directory is root's)";
  const WritePath& path = GetParam();
  Site site;
  path.lay(site);
  if (HasFatalFailure()) return;
  const Snapshot before = site.snapshot();
  auto runFailing = [&](std::size_t at, std::vector<NthCallFault::Seen>& seen,
                        std::optional<NthCallFault::Seen>& failed) {
    putBack(site, before);
    NthCallFault fault(path.folders(site), at);
    Call how = path.call(site);
    how.inChild = fault.inChild();
    Process process = site.start(path.program, how);
    EXPECT_TRUE(fault.serve());
    Result result = process.wait();
    seen = fault.seen();
    failed = fault.failed();
    return result;
  };
  std::vector<NthCallFault::Seen> calls;
  std::optional<NthCallFault::Seen> none;
  Result clean = runFailing(SIZE_MAX, calls, none);
  Judged first = path.judge(site, clean, before, nullptr);
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_FALSE(first.falseSuccess) << first.why;
  ASSERT_FALSE(calls.empty());
  if (std::getenv("VREL_FAULT_TRACE") != nullptr) {
    for (const NthCallFault::Seen& call : calls) std::cout << call.call << " " << call.path << "\n";
  }
  std::size_t falseSuccesses = 0;
  std::size_t named = 0;
  std::size_t succeeded = 0;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    std::vector<NthCallFault::Seen> seen;
    std::optional<NthCallFault::Seen> failed;
    Result result = runFailing(at, seen, failed);
    Judged judged = path.judge(site, result, before, failed ? &*failed : nullptr);
    std::string where = failed ? failed->call + " " + failed->path : "(no call failed)";
    EXPECT_FALSE(judged.falseSuccess)
        << path.name << ": call " << at << " " << where << ": " << judged.why << "\n"
        << result.out << result.err;
    EXPECT_TRUE(result.status == 0 || judged.named)
        << path.name << ": call " << at << " " << where << ": " << result.out << result.err;
    falseSuccesses += judged.falseSuccess ? 1 : 0;
    named += judged.named ? 1 : 0;
    succeeded += result.status == 0 && !judged.falseSuccess ? 1 : 0;
  }
  std::cout << path.name << ": " << calls.size() << " runs, " << falseSuccesses
            << " false successes, " << named << " failures naming what was done, " << succeeded
            << " whole successes\n";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, WriteFaults, ::testing::ValuesIn(writePaths()),
                         [](const ::testing::TestParamInfo<WritePath>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace vrel::testing
