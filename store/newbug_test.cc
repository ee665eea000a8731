// SPDX-License-Identifier: MIT
// Tests of filing a new bug: ids one after another under the lock, the file whole before the
// number is raised, and refusals that change nothing.
#include "store/newbug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/helpers.h"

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
  EXPECT_EQ(busy.error, dir.at("bugs/lastbug.lock") +
                            ": cannot take the lock: Resource temporarily unavailable");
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

}  // namespace
}  // namespace vrel::store
