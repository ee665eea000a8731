// SPDX-License-Identifier: MIT
// Tests of filing a new bug: ids one after another under the lock, the file and its name
// durable before the number is raised, refusals that change nothing, and a filing that stands
// when only the raise's last sync fails.
#include "store/newbug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "store/files.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {
namespace fs = std::filesystem;

using vrel::testing::TempDir;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(NewBugTest, TakesTheNextIdAndLeavesNoTemporaryFile) {
  TempDir dir;
  dir.put("bugs/lastbug", "41\n");
  FiledBug first = fileBug(dir.path(), "one\n\n\n\n\n\n");
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.id, 42);
  FiledBug second = fileBug(dir.path() + "/", "two\n\n\n\n\n\n");
  EXPECT_EQ(second.id, 43);
  EXPECT_EQ(dir.get("bugs/42"), "one\n\n\n\n\n\n");
  EXPECT_EQ(dir.get("bugs/43"), "two\n\n\n\n\n\n");
  EXPECT_EQ(dir.get("bugs/lastbug"), "43\n");
  EXPECT_EQ(names(dir.at("bugs")),
            (std::vector<std::string>{"42", "43", "lastbug", "lastbug.lock"}));
}

// A filing that ended between putting the bug file in place and removing its temporary name
// left the two names linked to one file: the next filing must not write through the old name.
TEST(NewBugTest, ALeftOverTemporaryNameIsNotWrittenThrough) {
  TempDir dir;
  dir.put("bugs/lastbug", "1\n");
  dir.put("bugs/1", "first\n\n\n\n\n\n");
  ASSERT_EQ(link(dir.at("bugs/1").c_str(), dir.at("bugs/newbug.tmp").c_str()), 0);
  FiledBug filed = fileBug(dir.path(), "second\n\n\n\n\n\n");
  EXPECT_EQ(filed.id, 2) << filed.error;
  EXPECT_EQ(dir.get("bugs/1"), "first\n\n\n\n\n\n");
  EXPECT_EQ(dir.get("bugs/2"), "second\n\n\n\n\n\n");
  EXPECT_FALSE(fs::exists(dir.at("bugs/newbug.tmp")));
}

// Bug files above bugs/lastbug, as a filing that ended before its raise leaves them, are passed
// over and kept; more than a crash leaves are refused with the files named.
TEST(NewBugTest, PassesOverBugFilesAboveTheNumber) {
  TempDir dir;
  dir.put("bugs/lastbug", "4\n");
  dir.put("bugs/5", "left\n\n\n\n\n\n");
  FiledBug filed = fileBug(dir.path(), "new\n\n\n\n\n\n");
  EXPECT_EQ(filed.id, 6) << filed.error;
  EXPECT_EQ(dir.get("bugs/5"), "left\n\n\n\n\n\n");
  EXPECT_EQ(dir.get("bugs/6"), "new\n\n\n\n\n\n");
  EXPECT_EQ(dir.get("bugs/lastbug"), "6\n");

  for (int id = 7; id <= 15; ++id) dir.put("bugs/" + std::to_string(id), "x\n");
  auto before = names(dir.at("bugs"));
  filed = fileBug(dir.path(), "refused\n\n\n\n\n\n");
  EXPECT_FALSE(filed.id);
  EXPECT_EQ(filed.error, dir.at("bugs/15") + ": already there, as are the bug files from 7, " +
                             "although " + dir.at("bugs/lastbug") +
                             " holds 6; look at them and raise bugs/lastbug by hand");
  EXPECT_EQ(names(dir.at("bugs")), before);
  EXPECT_EQ(dir.get("bugs/lastbug"), "6\n");
}

// While another filing holds the lock nothing is written; the waiting filing goes on after.
TEST(NewBugTest, WaitsForTheLock) {
  TempDir dir;
  dir.put("bugs/lastbug", "0\n");
  int held = open(dir.at("bugs/lastbug.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto filing =
      std::async(std::launch::async, [&] { return fileBug(dir.path(), "w\n\n\n\n\n\n"); });
  EXPECT_EQ(filing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(dir.at("bugs/1")));
  EXPECT_EQ(dir.get("bugs/lastbug"), "0\n");
  FiledBug busy = fileBug(dir.path(), "b\n\n\n\n\n\n", std::chrono::milliseconds(50));
  EXPECT_TRUE(busy.busy);
  EXPECT_FALSE(busy.id);
  EXPECT_EQ(busy.error, dir.at("bugs/lastbug.lock") + ": the lock stayed taken for the whole wait");
  close(held);
  FiledBug filed = filing.get();
  EXPECT_EQ(filed.id, 1) << filed.error;
  EXPECT_EQ(dir.get("bugs/1"), "w\n\n\n\n\n\n");
}

// bugs/lastbug cannot be replaced (its temporary name is taken by a directory): the bug file
// that was put in place is taken back, so the number and the files still agree.
TEST(NewBugTest, AFailedRaiseTakesTheBugFileBack) {
  TempDir dir;
  dir.put("bugs/lastbug", "6\n");
  ASSERT_TRUE(fs::create_directory(dir.at("bugs/lastbug.tmp")));
  FiledBug filed = fileBug(dir.path(), "t\n\n\n\n\n\n");
  EXPECT_FALSE(filed.id);
  EXPECT_EQ(filed.error, dir.at("bugs/lastbug") + ": cannot be raised to 7: Is a directory");
  EXPECT_FALSE(fs::exists(dir.at("bugs/7")));
  EXPECT_FALSE(fs::exists(dir.at("bugs/newbug.tmp")));
  EXPECT_EQ(dir.get("bugs/lastbug"), "6\n");
}

// The disk-changing calls of a filing, recorded in order, with the one numbered failAt (from 1)
// made to fail with EIO before it does anything.
struct Recorder {
  std::vector<std::string> trace;
  int failAt = 0;
  std::string root;

  // Returns true when this call is to fail; records it either way, its path relative to root.
  bool fails(std::string what, std::string_view path) {
    if (path.starts_with(root)) path.remove_prefix(root.size());
    trace.push_back(std::move(what) + " " + std::string(path));
    if (static_cast<int>(trace.size()) != failAt) return false;
    trace.back() += " (fails)";
    errno = EIO;
    return true;
  }
};
Recorder* recorder = nullptr;

bool writeOrFail(const std::string& path, std::string_view bytes, bool exclusive) {
  return !recorder->fails("write+fsync", path) && writeFile(path, bytes, exclusive);
}
int linkOrFail(const char* from, const char* to) {
  return recorder->fails("link " + std::string(from).substr(recorder->root.size()), to)
             ? -1
             : realFilingCalls().link(from, to);
}
int renameOrFail(const char* from, const char* to) {
  return recorder->fails("rename " + std::string(from).substr(recorder->root.size()), to)
             ? -1
             : realFilingCalls().rename(from, to);
}
bool syncOrFail(const std::string& path) {
  return !recorder->fails("fsync directory of", path) && syncDirectoryOf(path);
}
constexpr FilingCalls kRecorded{writeOrFail, linkOrFail, renameOrFail, syncOrFail};

// Every file below dir (by its path relative to dir) and its bytes.
std::map<std::string, std::string> contents(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), dir.path()).string();
    files[rel] = dir.get(rel);
  }
  return files;
}

// Each call of the protocol failing in turn. Until the bug file and its name are durable a
// failure refuses and leaves the directory as it was (the lock file aside); once they are, the
// filing stands, and a failed sync after the raise only adds a warning. The calls come in an
// order that keeps every crash state sound on a disk that commits unsynced changes in any order:
// the bug file's bytes, then its name, then the number's bytes, then the number.
TEST(NewBugTest, EachFailingCallRefusesUntilTheBugIsDurable) {
  const std::vector<std::string> protocol = {
      "write+fsync bugs/newbug.tmp",
      "link bugs/newbug.tmp bugs/7",
      "fsync directory of bugs/7",
      "write+fsync bugs/lastbug.tmp",
      "rename bugs/lastbug.tmp bugs/lastbug",
      "fsync directory of bugs/lastbug",
  };
  const std::string ioError = ": Input/output error";
  struct Case {
    int failAt;
    std::string error;    // relative to the directory; empty when the bug is filed
    std::string warning;  // likewise
  } cases[] = {
      {0, "", ""},
      {1, "bugs/newbug.tmp: cannot be written" + ioError, ""},
      {2, "bugs/7: cannot be made" + ioError, ""},
      {3, "bugs/7: linked, but its directory cannot be synced" + ioError, ""},
      {4, "bugs/lastbug: cannot be raised to 7" + ioError, ""},
      {5, "bugs/lastbug: cannot be raised to 7" + ioError, ""},
      {6, "",
       "bugs/lastbug: raised to 7, but its directory cannot be synced" + ioError +
           "; {}bugs/7 is filed and durable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing call " + std::to_string(c.failAt));
    TempDir dir;
    dir.put("bugs/lastbug", "6\n");
    dir.put("bugs/lastbug.lock", "");
    const auto before = contents(dir);
    Recorder calls;
    calls.failAt = c.failAt;
    calls.root = dir.path() + "/";
    recorder = &calls;
    FiledBug filed = fileBug(dir.path(), "t\n\n\n\n\n\n", kLockWait, kRecorded);
    recorder = nullptr;

    std::vector<std::string> expected = protocol;
    if (c.failAt > 0) {
      expected.resize(c.failAt);
      expected.back() += " (fails)";
      // A bug file linked but not filed is taken back, its directory synced once more.
      if (c.failAt >= 3 && c.failAt <= 5) expected.push_back("fsync directory of bugs/7");
    }
    EXPECT_EQ(calls.trace, expected);
    auto relative = [&](std::string text) {
      if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, calls.root);
      return text.empty() ? text : calls.root + text;
    };
    EXPECT_EQ(filed.error, relative(c.error));
    EXPECT_EQ(filed.warning, relative(c.warning));
    EXPECT_FALSE(filed.busy);
    if (!c.error.empty()) {
      EXPECT_FALSE(filed.id);
      EXPECT_EQ(contents(dir), before);
      EXPECT_EQ(names(dir.at("bugs")), (std::vector<std::string>{"lastbug", "lastbug.lock"}));
      continue;
    }
    EXPECT_EQ(filed.id, 7);
    EXPECT_EQ(dir.get("bugs/7"), "t\n\n\n\n\n\n");
    EXPECT_EQ(dir.get("bugs/lastbug"), "7\n");
    EXPECT_EQ(names(dir.at("bugs")), (std::vector<std::string>{"7", "lastbug", "lastbug.lock"}));
    // A crash may take back the raise that was not synced: the bug file then stands above the
    // number, and the next filing passes over it.
    dir.put("bugs/lastbug", "6\n");
    FiledBug next = fileBug(dir.path(), "u\n\n\n\n\n\n");
    EXPECT_EQ(next.id, 8) << next.error;
    EXPECT_EQ(next.warning, "");
    EXPECT_EQ(dir.get("bugs/7"), "t\n\n\n\n\n\n");
    EXPECT_EQ(dir.get("bugs/lastbug"), "8\n");
  }
}

}  // namespace
}  // namespace vrel::store
