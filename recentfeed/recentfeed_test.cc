// SPDX-License-Identifier: MIT
// Tests of the bug summary and comment count of one list group.
#include "recentfeed/recentfeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace vrel::recentfeed {
namespace {

// Runs printbug over a file holding bytes and returns what it printed.
std::string group(const std::string& bytes) {
  FILE* in = tmpfile();
  FILE* printed = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), in);
  fflush(in);
  rewind(in);
  {
    Output out(fileno(printed));
    printbug(fileno(in), out);
  }
  std::string text;
  rewind(printed);
  for (int c; (c = fgetc(printed)) != EOF;) text += static_cast<char>(c);
  fclose(in);
  fclose(printed);
  return text;
}

std::string lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += 'l';
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

std::string records(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\nname\n12345678901234567890\ncomment\n";
  return text;
}

TEST(PrintbugTest, CommentCountByHeaderShape) {
  const std::string summary = "l1\nl2\nl3\nl4\nl5";
  struct Case {
    std::string header;
    int counts[3];  // with 0, 1 and 2 records
  } cases[] = {
      {lines(6), {0, 1, 2}},
      {lines(7), {0, 1, 2}},
      {lines(8), {0, 1, 2}},
      {lines(9), {0, 1, 2}},
      {lines(10), {1, 2, 3}},
      {lines(5), {0, 0, 1}},  // no line feed after the stop point counts 0
      {lines(5) + "l6", {0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (int m = 0; m < 3; ++m) {
      std::string expected = summary + "\n" + std::to_string(c.counts[m]) + "\n";
      EXPECT_EQ(group(c.header + records(m)), expected) << c.header << " with " << m << " records";
    }
  }
}

TEST(PrintbugTest, OddFiles) {
  struct Case {
    std::string bytes;
    std::string printed;
  } cases[] = {
      {"", "\n0\n"},
      {"one line\ntwo", "one line\ntwo\n0\n"},
      {"a\nb\n", "a\nb\n\n0\n"},
      // A NUL ends the summary; the count runs over the bytes after it.
      {std::string("ab\0cd\n\n\n\n\n", 10), "ab\n1\n"},
      {std::string("a\nb\0\n", 5), "a\nb\n0\n"},
      // 0xFF is an ordinary byte, not an end of file.
      {"\xFF\n2\n3\n4\n5\xFF\n6\n", "\xFF\n2\n3\n4\n5\xFF\n0\n"},
      // A carriage return is an ordinary byte.
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", "1\r\n2\r\n3\r\n4\r\n5\r\n0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group(c.bytes), c.printed) << c.bytes;
  }
}

TEST(PrintbugTest, LongLinesAndManyRecordsCrossBlocks) {
  std::string first(300 * 1024, 's');
  std::string bytes = first + "\n" + lines(5) + records(5000);
  EXPECT_EQ(group(bytes), first + "\nl1\nl2\nl3\nl4\n5000\n");
  std::string nul = std::string(200 * 1024, 'n') + '\0' + "\n\n\n\n\n";
  EXPECT_EQ(group(nul), std::string(200 * 1024, 'n') + "\n1\n");
}

TEST(PrintbugTest, CountUsesUnsigned32BitArithmetic) {
  EXPECT_EQ(commentCount(0), 0u);
  EXPECT_EQ(commentCount(1), 0u);
  EXPECT_EQ(commentCount(5), 1u);
  EXPECT_EQ(commentCount(4294967296u), 1073741823u);
}

TEST(PrintbugTest, ReadErrorPrintsNothing) {
  // Reading a directory fails with EISDIR, after the open has succeeded.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FILE* printed = tmpfile();
  {
    Output out(fileno(printed));
    EXPECT_FALSE(printbug(dir, out));
  }
  fseek(printed, 0, SEEK_END);
  EXPECT_EQ(ftell(printed), 0);
  fclose(printed);
  ::close(dir);
}

TEST(RecentfeedRequestTest, OnlyAWellFormedBeforeCounts) {
  EXPECT_EQ(parseRequest("").before, std::nullopt);
  EXPECT_EQ(parseRequest("before=30").before, 30);
  EXPECT_EQ(parseRequest("before=30&x").before, std::nullopt);
  EXPECT_EQ(parseRequest("before=0").before, std::nullopt);
}

}  // namespace
}  // namespace vrel::recentfeed
