// SPDX-License-Identifier: MIT
// Tests of the visitor guards in order: settings, the client, bans, limits, and their faults.
#include "store/visitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

// Gives each test its own temporary folder and the three guard paths in it, none of which exists
// until the test makes it. Tests write settings or bans first, then build visitors with
// visitorFrom, since the settings are read at that moment, and pass them to the guards. Time is a
// plain argument, so limits are tested without waiting.
class VisitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/visitor-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    paths_ = {dir_ + "/settings", dir_ + "/bans", dir_ + "/counters"};
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
  Visitor visitorFrom(std::optional<std::string> remote) {
    CgiEnvironment env;
    env.remoteAddr = std::move(remote);
    return readVisitor(env, paths_);
  }
  std::string dir_;
  GuardPaths paths_;
};

TEST_F(VisitorTest, WithoutSettingsNothingIsLimited) {
  Visitor visitor = visitorFrom("127.0.0.2");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(chargeVisitor(visitor, paths_, {LimitKind::kCaptchas}, 1000).allowed);
  }
  EXPECT_NE(::access(paths_.counters.c_str(), F_OK), 0);  // no table made for nothing
  EXPECT_TRUE(visitor.problems.empty());
}

TEST_F(VisitorTest, LimitsCountPerAddressAndConsoleRunsAreFree) {
  write(paths_.settings, "limit.captchas = 2/600\nlimit.comments = 1/600\n");
  Visitor a = visitorFrom("127.0.0.2");
  Visitor b = visitorFrom("127.0.0.3");
  Visitor console = visitorFrom(std::nullopt);
  EXPECT_TRUE(chargeVisitor(a, paths_, {LimitKind::kCaptchas}, 1200).allowed);
  EXPECT_TRUE(chargeVisitor(a, paths_, {LimitKind::kCaptchas}, 1200).allowed);
  // Two captchas were counted at 1200 and the period is 600 seconds, so the third at 1300 must
  // wait 1200 + 600 - 1300 = 500.
  CounterTable::Verdict refused = chargeVisitor(a, paths_, {LimitKind::kCaptchas}, 1300);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 500);
  EXPECT_TRUE(chargeVisitor(b, paths_, {LimitKind::kCaptchas}, 1300).allowed);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(chargeVisitor(console, paths_, {LimitKind::kCaptchas}, 1300).allowed);
  }
  // All or none: a refused comment charge counts no captcha either.
  EXPECT_TRUE(chargeVisitor(b, paths_, {LimitKind::kComments}, 1300).allowed);
  // The comment limit of 1 is already used up, so the pair is refused although b has counted just
  // one captcha of 2.
  EXPECT_FALSE(
      chargeVisitor(b, paths_, {LimitKind::kCaptchas, LimitKind::kComments}, 1300).allowed);
  // This is b's second captcha. Had the refused pair counted one, it would be the third and fail.
  EXPECT_TRUE(chargeVisitor(b, paths_, {LimitKind::kCaptchas}, 1300).allowed);
  // Brings b's comments from 1 back to 0, which makes room for the next one within the same
  // period.
  refundVisitor(b, paths_, LimitKind::kComments, 1300);
  EXPECT_TRUE(chargeVisitor(b, paths_, {LimitKind::kComments}, 1300).allowed);
}

TEST_F(VisitorTest, BansByAddressAndMark) {
  write(paths_.bans, "address - 127.0.0.0/30\nmark - spam mark\n");
  Visitor near = visitorFrom("127.0.0.3");
  Visitor far = visitorFrom("127.0.0.9");
  EXPECT_TRUE(isVisitorBanned(near, paths_, std::nullopt, 0));
  EXPECT_FALSE(isVisitorBanned(far, paths_, std::nullopt, 0));
  EXPECT_TRUE(isVisitorBanned(far, paths_, "spam mark", 0));
}

TEST_F(VisitorTest, FaultsLetThroughWithOneLineEach) {
  // The good first line stays in force after the malformed second: with the limit off, the table
  // would not be opened and its two failures would be missing below.
  write(paths_.settings, "limit.captchas = 1/600\nlimit.captchas = oops\n");
  ASSERT_EQ(::mkdir(paths_.counters.c_str(), 0755), 0);  // the table cannot be opened
  ASSERT_EQ(::mkdir(paths_.bans.c_str(), 0755), 0);      // nor the bans read
  Visitor visitor = visitorFrom("127.0.0.2");
  EXPECT_FALSE(isVisitorBanned(visitor, paths_, "x", 0));
  EXPECT_TRUE(chargeVisitor(visitor, paths_, {LimitKind::kCaptchas}, 0).allowed);
  // Over the limit of 1, but allowed, since nothing could be counted.
  EXPECT_TRUE(chargeVisitor(visitor, paths_, {LimitKind::kCaptchas}, 0).allowed);
  ASSERT_EQ(visitor.problems.size(), 4u);  // the malformed line, bans, two table failures
  // A line feed inside a problem would split it in the log, and the folder's path shows that the
  // line names its file.
  for (const std::string& line : visitor.problems) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(dir_), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vrel::store
