// SPDX-License-Identifier: MIT
// Tests of the reads and writes of file descriptors: interrupted calls go on, bounds and short
// files are told, and a closing descriptor keeps errno.
#include "common/io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel {
namespace {

using vrel::testing::Interrupter;
using vrel::testing::TempDir;

// A writer that sends its bytes in small pieces with pauses, so that the reader waits in read()
// while signals arrive without SA_RESTART: an interrupted read must not end the text.
TEST(IoTest, ReadAllGoesOnAfterInterruptedReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string sent = vrel::testing::sevenByteLines('r', 40);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (std::size_t at = 0; at < sent.size(); at += 7) {
      usleep(5000);
      if (write(fds[1], sent.data() + at, 7) != 7) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  bool ok = false;
  int caught = 0;
  {
    Interrupter interrupter(std::chrono::microseconds(1000));
    int before = Interrupter::caught();
    ok = readAll(fds[0], got);
    caught = Interrupter::caught() - before;
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(ok) << std::strerror(errno);
  EXPECT_EQ(got, sent);
  EXPECT_GT(caught, 0) << "no read was interrupted; the test shows nothing";
}  // A file of ten bytes, open for reading.
class IoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.put("f", "0123456789");
    fd_ = ::open(dir_.at("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  TempDir dir_;
  int fd_ = -1;
};

TEST_F(IoFileTest, ReadAllStopsPastItsBound) {
  std::string bytes = "x";
  ASSERT_TRUE(readAll(fd_, bytes, 3));
  // One block goes past the bound: the caller tells a file too large from one that fits.
  EXPECT_EQ(bytes, "x0123456789");
  std::string rest;
  ASSERT_TRUE(readAllAt(fd_, 4, rest));
  EXPECT_EQ(rest, "456789");
}

TEST_F(IoFileTest, ReadsAtAnOffsetTellAShortFile) {
  char four[4];
  ASSERT_TRUE(readExactAt(fd_, four, sizeof four, 6));
  EXPECT_EQ(std::string(four, 4), "6789");
  EXPECT_FALSE(readExactAt(fd_, four, sizeof four, 7));
  EXPECT_EQ(errno, EIO);
  std::string bytes;
  ASSERT_TRUE(readUpToAt(fd_, 7, 4, bytes));
  EXPECT_EQ(bytes, "789");
  EXPECT_EQ(readSomeAt(fd_, four, sizeof four, 10), 0);
  EXPECT_EQ(readSome(fd_, four, sizeof four), 4);  // the position is where it was
  EXPECT_EQ(std::string(four, 4), "0123");
}

TEST_F(IoFileTest, ReadErrorsAndClosingKeepErrno) {
  std::string bytes;
  int wrongWay = ::open(dir_.at("f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wrongWay, 0);
  EXPECT_FALSE(readAll(wrongWay, bytes));
  EXPECT_EQ(errno, EBADF);
  { Fd fd(wrongWay); }
  EXPECT_EQ(::fcntl(wrongWay, F_GETFD), -1) << "the descriptor stays open";
  {
    // Closed already: the close on the way out fails, and the errno of the fault stays.
    Fd stale(wrongWay);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  Fd moved(::open(dir_.at("f").c_str(), O_RDONLY | O_CLOEXEC));
  Fd taken(std::move(moved));
  EXPECT_FALSE(moved.ok());  // NOLINT(bugprone-use-after-move): the state it leaves
  EXPECT_TRUE(taken.close());
  EXPECT_FALSE(taken.ok());
}

TEST_F(IoFileTest, WritesAtAnOffsetAndOnce) {
  int fd = ::open(dir_.at("w").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Fd owned(fd);
  EXPECT_EQ(writeOnce(fd, "abcdef"), 6);
  ASSERT_TRUE(writeExactAt(fd, "XY", 2, 1));
  EXPECT_FALSE(writeExactAt(fd_, "XY", 2, 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dir_.get("w"), "aXYdef");
}

}  // namespace
}  // namespace vrel
