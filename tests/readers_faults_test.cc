// SPDX-License-Identifier: MIT
// Black-box fault tests of the bug readers: the highest id replaced while the list is read, and
// a data directory that nobody may write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

std::string bug(int id) {
  std::string text;
  for (int line = 1; line <= 6; ++line)
    text += std::to_string(id) + "." + std::to_string(line) + "\n";
  return text;
}

std::string group(int id) {
  return std::to_string(id) + ".1\n" + std::to_string(id) + ".2\n" + std::to_string(id) + ".3\n" +
         std::to_string(id) + ".4\n" + std::to_string(id) + ".5\n0\n" + std::to_string(id) + "\n";
}

std::string listFrom(int highest) {
  std::string body = kHeader;
  for (int id = highest; id > highest - 20 && id > 0; --id) body += group(id);
  return body;
}

TEST(ReadersFaultTest, HighestIdReplacedWhileListing) {
  Site site;
  for (int id = 1; id <= 30; ++id) site.put("bugs/" + std::to_string(id), bug(id));
  site.put("bugs/lastbug", "5\n");
  site.put("bugs/five", "5\n");
  site.put("bugs/thirty", "30\n");
  // An administrator raises and lowers the highest id by renaming whole files over it, as the
  // admin tool does; every list must be the whole list of one of the two values.
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (bool high = false; !done; high = !high) {
      std::string from = site.path(high ? "bugs/thirty.tmp" : "bugs/five.tmp");
      std::string content = high ? "30\n" : "5\n";
      int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
      ASSERT_EQ(rename(from.c_str(), site.path("bugs/lastbug").c_str()), 0);
    }
  });
  const std::string low = listFrom(5);
  const std::string high = listFrom(30);
  int lows = 0;
  int highs = 0;
  for (int run = 0; run < 200; ++run) {
    Result result = site.run("recentfeed");
    ASSERT_EQ(result.status, 0);
    ASSERT_TRUE(result.out == low || result.out == high) << result.out;
    (result.out == low ? lows : highs)++;
  }
  done = true;
  flipper.join();
  EXPECT_GT(lows + highs, 0);
}

TEST(ReadersFaultTest, ReadOnlyDataDirectory) {
  Site site;
  site.put("bugs/lastbug", "2");
  site.put("bugs/1", bug(1));
  site.put("bugs/2", bug(2));
  site.openToAll();
  for (const char* file : {"bugs/lastbug", "bugs/1", "bugs/2"})
    chmod(site.path(file).c_str(), 0444);
  for (const char* dir : {"bugs", "captchas", ""}) chmod(site.path(dir).c_str(), 0555);
  Call how;
  how.uid = 65534;
  EXPECT_EQ(site.run("recentfeed", how).out, listFrom(2));
  how.query = "id=2";
  Result page = site.run("ticketpage", how);
  EXPECT_EQ(page.out, kHeader + bug(2));
  EXPECT_EQ(page.status, 0);
}

}  // namespace
}  // namespace vrel::testing
