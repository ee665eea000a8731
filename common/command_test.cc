// SPDX-License-Identifier: MIT
// Tests of the command runner: waiting, the time limit, what the child is given.
#include "common/command.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/helpers.h"

namespace vrel {
namespace {

using std::chrono::milliseconds;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrel-command-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    file = dir + "/out";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string read() const {
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string dir, file;
};

TEST_F(CommandTest, WaitsForTheProgramWhateverItsStatus) {
  EXPECT_EQ(
      runCommand({"sh", "-c", "sleep 0.2; echo done > " + file + "; exit 3"}, milliseconds(10000)),
      Ended::kExited);
  EXPECT_EQ(read(), "done\n");
  EXPECT_EQ(runCommand({"sh", "-c", "kill -9 $$"}, milliseconds(10000)), Ended::kExited);
}

TEST_F(CommandTest, LooksTheProgramUpOnPath) {
  EXPECT_EQ(runCommand({"vrel-no-such-program"}, milliseconds(10000)), Ended::kNotStarted);
  EXPECT_EQ(runCommand({"true"}, milliseconds(10000)), Ended::kExited);
}

TEST_F(CommandTest, ChildHasNullInputAndOutputAndLeadsItsOwnGroup) {
  // The shell's own descriptors, looked at from a command substitution whose output is a pipe.
  ASSERT_EQ(runCommand({"sh", "-c",
                        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$fds\" > " + file +
                            "; cut -d' ' -f5 /proc/$$/stat >> " + file + "; echo $$ >> " + file},
                       milliseconds(10000)),
            Ended::kExited);
  std::istringstream lines(read());
  std::string in, out, group, pid;
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, group);
  std::getline(lines, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, std::to_string(getpgrp()));
}

TEST_F(CommandTest, KillsTheWholeGroupAtTheTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  Ended ended =
      runCommand({"sh", "-c", "sleep 60 & echo $! > " + file + "; echo $$ >> " + file + "; wait"},
                 milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ended, Ended::kTimedOut);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
  std::istringstream lines(read());
  std::string sleeper, shell;
  ASSERT_TRUE(std::getline(lines, sleeper) && std::getline(lines, shell)) << read();
  EXPECT_TRUE(testing::endsSoon(sleeper)) << "sleep " << sleeper << " still runs";
  EXPECT_TRUE(testing::endsSoon(shell)) << "sh " << shell << " still runs";
}

}  // namespace
}  // namespace vrel
