// SPDX-License-Identifier: MIT
// Tests of the post log's lines, record keys and trimming of the logs.
#include "store/postlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PostLogTest, KeyIsFnv1a64InHex) {
  EXPECT_EQ(recordKey(""), "cbf29ce484222325");
  EXPECT_EQ(recordKey("a"), "af63dc4c8601ec8c");
  EXPECT_NE(recordKey("\nname\nmark\ncomment\n"), recordKey("\nname\nmark\ncomment2\n"));
}

TEST(PostLogTest, LinesRoundTripAndBadOnesAreRefused) {
  PostLogEntry entry{1798055766, "127.0.0.2", "12", "  a mark with spaces", "0123456789abcdef"};
  std::string line = postLogLine(entry);
  EXPECT_EQ(line, "2026-12-23T19:56:06Z\t127.0.0.2\t12\t  a mark with spaces\t0123456789abcdef\n");
  line.pop_back();
  EXPECT_EQ(parsePostLogLine(line), entry);
  for (std::string_view bad : {"2026-12-23T19:56:06Z\t127.0.0.2\t12\tm",
                               "2026-12-23T19:56:06Z\t127.0.0.2\t\tm\t0123456789abcdef",
                               "2026-12-23T19:56:06Z\t127.0.0.2\t12\tm\tshort",
                               "junk\t127.0.0.2\t12\tm\t0123456789abcdef"}) {
    EXPECT_FALSE(parsePostLogLine(bad)) << bad;
  }
  EXPECT_EQ(modLogLine(0, "hide", "7", 2), "1970-01-01T00:00:00Z\thide\t7\t2\n");
  EXPECT_EQ(modLogLine(0, "ban", "", 1), "1970-01-01T00:00:00Z\tban\t-\t1\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/postlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/postlog";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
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
  ASSERT_TRUE(trimLog(path_, 350, 100, removed, error)) << error;
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(readFile(path_), modLogLine(300, "hide", "1", 1) + "no time here\n");
  ::unlink(path_.c_str());
  EXPECT_TRUE(trimLog(path_, 350, 100, removed, error));  // a missing log stays missing
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(LogFileTest, UnwritableLogIsReported) {
  std::string error;
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);  // a folder where the log should be
  EXPECT_FALSE(appendLogLine(path_, "x\n", error));
  EXPECT_NE(error.find(path_), std::string::npos);
  ::rmdir(path_.c_str());
}

}  // namespace
}  // namespace vrel::store
