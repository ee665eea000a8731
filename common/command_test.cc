// SPDX-License-Identifier: MIT
// Tests of the command runner: waiting, the time limit, what the child is given.
#include "common/command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel {
namespace {

using std::chrono::milliseconds;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    file = dir + "/out";
  }

  std::string read() const {
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  testing::TempDir temp;
  std::string dir, file;
};

TEST_F(CommandTest, ReportsHowTheProgramEnded) {
  EXPECT_EQ(
      runCommand({"sh", "-c", "sleep 0.2; echo done > " + file + "; exit 3"}, milliseconds(10000)),
      (RunResult{Ended::kExited, 3}));
  EXPECT_EQ(read(), "done\n");
  struct Case {
    std::vector<std::string> argv;
    RunResult result;
    std::string description;
    bool succeeded;
  } cases[] = {
      {{"true"}, {Ended::kExited, 0}, "true exited with status 0", true},
      {{"false"}, {Ended::kExited, 1}, "false exited with status 1", false},
      {{"sh", "-c", "kill -9 $$"},
       {Ended::kSignaled, 9},
       "sh was killed by signal 9 (Killed)",
       false},
      {{"sh", "-c", "kill -SEGV $$"},
       {Ended::kSignaled, 11},
       "sh was killed by signal 11 (Segmentation fault)",
       false},
      // By its path: a PATH search gives EACCES instead where PATH holds a folder the user
      // may not search (root's, say).
      {{"/nonexistent/vrel-no-such-program"},
       {Ended::kNotStarted, ENOENT},
       "/nonexistent/vrel-no-such-program could not be started: No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    RunResult result = runCommand(c.argv, milliseconds(10000));
    EXPECT_EQ(result, c.result) << c.description;
    EXPECT_EQ(result.succeeded(), c.succeeded) << c.description;
    EXPECT_EQ(describeRun(c.argv[0], result), c.description);
  }
  EXPECT_EQ(describeRun("convert", {Ended::kTimedOut, 0}),
            "convert ran past its time limit and was killed");
}

TEST_F(CommandTest, AStatusReapedByTheSystemIsReportedLost) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  RunResult result = runCommand({"true"}, milliseconds(10000));
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(result.ended, Ended::kVanished);
  EXPECT_FALSE(result.succeeded());
}

TEST_F(CommandTest, ChildHasNullInputAndOutputAndLeadsItsOwnGroup) {
  // The shell's own descriptors, looked at from a command substitution whose output is a pipe.
  ASSERT_EQ(runCommand({"sh", "-c",
                        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$fds\" > " + file +
                            "; cut -d' ' -f5 /proc/$$/stat >> " + file + "; echo $$ >> " + file},
                       milliseconds(10000)),
            (RunResult{Ended::kExited, 0}));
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
  RunResult ended =
      runCommand({"sh", "-c", "sleep 60 & echo $! > " + file + "; echo $$ >> " + file + "; wait"},
                 milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ended, (RunResult{Ended::kTimedOut, 0}));
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
  std::istringstream lines(read());
  std::string sleeper, shell;
  ASSERT_TRUE(std::getline(lines, sleeper) && std::getline(lines, shell)) << read();
  EXPECT_TRUE(testing::endsSoon(sleeper)) << "sleep " << sleeper << " still runs";
  EXPECT_TRUE(testing::endsSoon(shell)) << "sh " << shell << " still runs";
}

// Given input, the program reads exactly it and then its end; one that never reads is killed at
// the time limit with the feeding stuck, and one that leaves early costs the caller nothing.
TEST_F(CommandTest, InputIsFedWithinTheTimeLimit) {
  std::string big(1 << 20, 'x');
  big += "end\n";
  ASSERT_EQ(runCommand({"sh", "-c", "cat > " + file}, milliseconds(10000), big),
            (RunResult{Ended::kExited, 0}));
  EXPECT_EQ(read(), big);
  ASSERT_EQ(runCommand({"sh", "-c", "cat > " + file}, milliseconds(10000), ""),
            (RunResult{Ended::kExited, 0}));
  EXPECT_EQ(read(), "");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runCommand({"sleep", "60"}, milliseconds(300), big), (RunResult{Ended::kTimedOut, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  // Exits at once without reading: no SIGPIPE ends this process.
  EXPECT_EQ(runCommand({"sh", "-c", "exit 3"}, milliseconds(10000), big),
            (RunResult{Ended::kExited, 3}));
}

// The output is read while the input is fed, so a program echoing more than a socket buffer
// finishes; what passes the bound is read and dropped.
TEST_F(CommandTest, OutputIsReadUpToItsBound) {
  std::string big(1 << 20, 'y');
  std::string output;
  ASSERT_EQ(runCommand({"cat"}, milliseconds(10000), big, output, big.size()),
            (RunResult{Ended::kExited, 0}));
  EXPECT_EQ(output, big);
  ASSERT_EQ(runCommand({"cat"}, milliseconds(10000), big, output, 10),
            (RunResult{Ended::kExited, 0}));
  EXPECT_EQ(output, std::string(10, 'y'));
  ASSERT_EQ(runCommand({"sh", "-c", "echo 'S 0.99'; exit 2"}, milliseconds(10000), "", output, 64),
            (RunResult{Ended::kExited, 2}));
  EXPECT_EQ(output, "S 0.99\n");
  // Output never closed: the time limit still holds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runCommand({"sleep", "60"}, milliseconds(300), "", output, 64),
            (RunResult{Ended::kTimedOut, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

}  // namespace
}  // namespace vrel
