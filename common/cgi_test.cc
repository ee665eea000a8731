// SPDX-License-Identifier: MIT
// Tests of the buffered output stream.
#include "common/cgi.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel {
namespace {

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
      {heldFullResponse(),
       "Status: 503 Service Unavailable\r\nRetry-After: 60\r\n"
       "Content-Type: text/html;charset=iso-8859-1\r\n\r\n"
       "<p>Too many posts wait for a moderator: please try again later!"},
      {statusResponse("", {{"ETag", "\"x\""}}, "audio/wav", "RIFF"),
       "ETag: \"x\"\r\nContent-Type: audio/wav\r\n\r\nRIFF"},
      {statusResponse(kStatusNotModified, {}, "", ""), "Status: 304 Not Modified\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.response, c.bytes);
}

TEST(OutputTest, KeepsOrderAcrossSmallAndLargePieces) {
  testing::CapturedFile file;
  std::string gathered;
  std::string expected;
  {
    Output out(file.fd());
    Output into(gathered);
    std::string big(100 * 1024, 'x');
    for (Output* o : {&out, &into}) {
      o->put(kCgiHeader);
      o->put(big);
      o->put('\n');
      EXPECT_TRUE(o->flush());
    }
    expected.append(kCgiHeader).append(big).append(1, '\n');
  }
  EXPECT_EQ(file.text(), expected);
  EXPECT_EQ(gathered, expected);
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

// A reader that takes the pipe's bytes slowly keeps writeAll waiting in write() while signals
// arrive without SA_RESTART: each write returns EINTR or a short count, and every byte must still
// arrive once and in order.
TEST(WriteAllTest, GoesOnAfterInterruptedAndShortWrites) {
  const std::string data = testing::sevenByteLines('w', 99999);
  testing::CapturedFile received;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(fds[1]);
    char block[4096];
    for (;;) {
      ssize_t n = read(fds[0], block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(n == 0 ? 0 : 1);
      if (write(received.fd(), block, static_cast<std::size_t>(n)) != n) _exit(2);
      usleep(200);
    }
  }
  close(fds[0]);
  bool written = false;
  int caught = 0;
  {
    testing::Interrupter interrupter(std::chrono::microseconds(500));
    int before = testing::Interrupter::caught();
    written = writeAll(fds[1], data);
    caught = testing::Interrupter::caught() - before;
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(written) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(received.text() == data)
      << received.text().size() << " of " << data.size() << " bytes arrived";
  EXPECT_GT(caught, 0) << "no write was interrupted; the test shows nothing";
}

// Under a file size limit the first write is cut short and the next fails (EFBIG): writeAll must
// report the failure, not take the short write for all of it.
TEST(WriteAllTest, ReportsAWriteCutShortByTheFileSizeLimit) {
  testing::CapturedFile file;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    bool written = writeAll(file.fd(), "0123456789 and more");
    _exit(written ? 1 : errno == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as written; 2: another error";
  EXPECT_EQ(file.text(), "0123456789");
}

}  // namespace
}  // namespace vrel
