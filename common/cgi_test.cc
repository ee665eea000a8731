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

TEST(ResponseTest, StatusResponsesHaveTheirExactBytes) {
  struct Case {
    std::string response;
    std::string_view bytes;
  } cases[] = {
      {tooManyResponse(37),
       "Status: 429 Too Many Requests\r\nRetry-After: 37\r\n"
       "Content-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Too many requests, try again later!"},
      // The window may end within the second: the client still waits one.
      {tooManyResponse(0),
       "Status: 429 Too Many Requests\r\nRetry-After: 1\r\n"
       "Content-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Too many requests, try again later!"},
      {notAllowedResponse(),
       "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
       "<p>Not allowed!"},
      {tooBusyResponse(),
       "Status: 503 Service Unavailable\r\nRetry-After: 60\r\n"
       "Content-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Too busy, try again later!"},
      {statusResponse("", {{"ETag", "\"x\""}}, "audio/wav", "RIFF"),
       "ETag: \"x\"\r\nContent-Type: audio/wav\r\n\r\nRIFF"},
      {statusResponse(kStatusNotModified, {}, "", ""), "Status: 304 Not Modified\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.response, c.bytes);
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
