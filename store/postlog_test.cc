// SPDX-License-Identifier: MIT
// Tests of the post log's lines, record keys and trimming of the logs.
#include "store/postlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

// Pins the exact bytes of the log lines, then checks that the parsers read them back and refuse
// malformed ones. Parsers are given a line without its line feed, so the tests strip the one that
// the writers end with. The LogFileTest cases work on a file in a temporary folder: appends build
// it, trimLog cuts it by age, and readFile fetches what is left for comparison with lines made
// anew by modLogLine.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PostLogTest, KeyIsFnv1a64InHex) {
  EXPECT_EQ(recordKey(""), "cbf29ce484222325");
  EXPECT_EQ(recordKey("a"), "af63dc4c8601ec8c");
  // The two texts differ by one character in the last field, which must be enough to change the
  // key.
  EXPECT_NE(recordKey("\nname\nmark\ncomment\n"), recordKey("\nname\nmark\ncomment2\n"));
}

TEST(PostLogTest, LinesRoundTripAndBadOnesAreRefused) {
  PostLogEntry entry{1798055766, "127.0.0.2", "12", "  a mark with spaces", "0123456789abcdef"};
  std::string line = postLogLine(entry);
  EXPECT_EQ(line, "2026-12-23T19:56:06Z\t127.0.0.2\t12\t  a mark with spaces\t0123456789abcdef\n");
  line.pop_back();
  EXPECT_EQ(parsePostLogLine(line), entry);
  // In order: the key is missing, the third field is empty, the key is too short, and the time
  // cannot be read.
  for (std::string_view bad : {"2026-12-23T19:56:06Z\t127.0.0.2\t12\tm",
                               "2026-12-23T19:56:06Z\t127.0.0.2\t\tm\t0123456789abcdef",
                               "2026-12-23T19:56:06Z\t127.0.0.2\t12\tm\tshort",
                               "junk\t127.0.0.2\t12\tm\t0123456789abcdef"}) {
    EXPECT_FALSE(parsePostLogLine(bad)) << bad;
  }
  // A comment's line carries its serial; lines without one (older, or a filed bug's) still read.
  entry.serial = 42;
  line = postLogLine(entry);
  EXPECT_EQ(line,
            "2026-12-23T19:56:06Z\t127.0.0.2\t12\t  a mark with spaces\t0123456789abcdef\t42\n");
  line.pop_back();
  EXPECT_EQ(parsePostLogLine(line), entry);
  // A serial, once its tab is there, must be a plain positive number: empty, zero-padded, negative
  // and followed by a further field are all refused.
  for (std::string_view bad : {"2026-12-23T19:56:06Z\t-\t12\tm\t0123456789abcdef\t",
                               "2026-12-23T19:56:06Z\t-\t12\tm\t0123456789abcdef\t01",
                               "2026-12-23T19:56:06Z\t-\t12\tm\t0123456789abcdef\t-1",
                               "2026-12-23T19:56:06Z\t-\t12\tm\t0123456789abcdef\t1\t2"}) {
    EXPECT_FALSE(parsePostLogLine(bad)) << bad;
  }
  EXPECT_EQ(modLogLine(0, "hide", "7", 2), "1970-01-01T00:00:00Z\thide\t7\t2\n");
  // An empty third argument is written as "-", so that the count after it stays the fourth field.
  EXPECT_EQ(modLogLine(0, "ban", "", 1), "1970-01-01T00:00:00Z\tban\t-\t1\n");
}

// A moderation-log line says what a ban, unban or purge was aimed at, the mark (any of its 92
// characters, spaces and all) last, and lines written before targets were logged still read.
TEST(PostLogTest, ModerationLinesNameTheirTargetAndOldOnesStillRead) {
  const std::string oddMark = " {a b\\ \"<&>'`{  zz{ ";  // 20 characters, first and last a space
  // The length matters: "mark short" is among the refused lines below, so a mark of the wrong size
  // would fail to parse for that reason and not for its odd characters.
  ASSERT_EQ(oddMark.size(), 20U);
  struct Case {
    std::string line;
    ModLogEntry entry;
  } cases[] = {
      {modLogLine(0, "hide", "7", 2), {0, "hide", "7", 2, ""}},
      {modLogLine(60, "ban", "", 1, markTarget(oddMark)), {60, "ban", "-", 1, "mark " + oddMark}},
      {modLogLine(0, "unban", "", 1, addressTarget("2001:db8::/32")),
       {0, "unban", "-", 1, "address 2001:db8::/32"}},
      {modLogLine(0, "purge --forget", "", 3, markTarget(oddMark)),
       {0, "purge --forget", "-", 3, "mark " + oddMark}},
      {"2026-12-22T19:56:06Z\tban\t-\t1\n", {1797969366, "ban", "-", 1, ""}},
      // The desk's lines name their moderator, with or without a target.
      {modLogLine(0, "hide", "7", 1, "", "ann.b-2"), {0, "hide", "7", 1, "", "ann.b-2"}},
      {modLogLine(0, "ban", "", 1, markTarget(oddMark), "ann"),
       {0, "ban", "-", 1, "mark " + oddMark, "ann"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.line.ends_with('\n')) << c.line;
    std::string_view line = c.line;
    if (line.ends_with('\n')) line.remove_suffix(1);
    // A line feed inside the line would split one entry into two when the log is read line by
    // line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 0) << c.line;
    EXPECT_EQ(parseModLogLine(line), c.entry) << c.line;
    EXPECT_EQ(logLineTime(line), c.entry.time) << c.line;
  }
  EXPECT_EQ(modLogLine(60, "ban", "", 1, markTarget(oddMark)),
            "1970-01-01T00:01:00Z\tban\t-\t1\tmark " + oddMark + "\n");
  // Without a target, "-" holds the fifth field so that the moderator stays in the sixth. The
  // refused lines below show that the "-" may not stand there alone, nor the name without its "by
  // ".
  EXPECT_EQ(modLogLine(60, "hide", "7", 1, "", "ann"),
            "1970-01-01T00:01:00Z\thide\t7\t1\t-\tby ann\n");
  for (std::string_view bad :
       {"2026-12-22T19:56:06Z\tban\t-", "hide\t1\t2\t3", "2026-12-22T19:56:06Z\tban\t-\tmany",
        "2026-12-22T19:56:06Z\tban\t-\t1\tmark short", "2026-12-22T19:56:06Z\tban\t-\t1\twho knows",
        "2026-12-22T19:56:06Z\tban\t-\t1\taddress ", "2026-12-22T19:56:06Z\tban\t-\t1\tmark a\tb",
        "2026-12-22T19:56:06Z\thide\t7\t1\t-\tby ", "2026-12-22T19:56:06Z\thide\t7\t1\t-\tby a b",
        "2026-12-22T19:56:06Z\thide\t7\t1\t-\tann", "2026-12-22T19:56:06Z\thide\t7\t1\t-"}) {
    EXPECT_FALSE(parseModLogLine(bad)) << bad;
  }
}

// The fixture only names the log and does not create it, so the first append of a test has to make
// the file.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/postlog";
  }
  testing::TempDir temp_;
  std::string dir_;
  std::string path_;
};

TEST_F(LogFileTest, AppendsAndTrimsByAge) {
  std::string error;
  for (std::int64_t t : {100, 200, 300}) {
    ASSERT_TRUE(appendLogLine(path_, modLogLine(t, "hide", "1", 1), error)) << error;
  }
  ASSERT_TRUE(appendLogLine(path_, "no time here\n", error));
  std::uint64_t removed = 0;
  // At time 350 with an age of 100 the limit is 250: the lines of 100 and 200 go, and the one of
  // 300 stays.
  ASSERT_TRUE(trimLog(path_, 350, 100, removed, error)) << error;
  EXPECT_EQ(removed, 2u);
  // The line without a time has no age to judge, so it is kept and not counted as removed.
  EXPECT_EQ(readFile(path_), modLogLine(300, "hide", "1", 1) + "no time here\n");
  ::unlink(path_.c_str());
  EXPECT_TRUE(trimLog(path_, 350, 100, removed, error));  // a missing log stays missing
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(LogFileTest, UnwritableLogIsReported) {
  std::string error;
  // Opening a folder for writing fails even for root, so the test does not depend on who runs it,
  // as one with file permissions would.
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);  // a folder where the log should be
  EXPECT_FALSE(appendLogLine(path_, "x\n", error));
  EXPECT_NE(error.find(path_), std::string::npos);
  ::rmdir(path_.c_str());
}

}  // namespace
}  // namespace vrel::store
