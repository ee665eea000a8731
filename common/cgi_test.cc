// SPDX-License-Identifier: MIT
// Tests of the buffered output stream.
#include "common/cgi.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// Reads a file from its start.
std::string drain(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string all;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) all.append(block, static_cast<std::size_t>(n));
  return all;
}

TEST(OutputTest, KeepsOrderAcrossSmallAndLargePieces) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = fileno(file);
  std::string expected;
  {
    Output out(fd);
    out.put(kCgiHeader);
    expected += kCgiHeader;
    std::string big(100 * 1024, 'x');
    out.put(big);
    expected += big;
    out.put('\n');
    expected += '\n';
    EXPECT_TRUE(out.flush());
  }
  EXPECT_EQ(drain(fd), expected);
  fclose(file);
}

TEST(OutputTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  Output out(fds[1]);
  out.put("lost");
  EXPECT_FALSE(out.flush());
  EXPECT_FALSE(out.ok());
  close(fds[1]);
}

}  // namespace
}  // namespace vrel
