// SPDX-License-Identifier: MIT
// Tests of the counter table: counting up to a limit over two windows, all-or-none charges,
// refunds, its fixed size, collisions that never under-count, racing processes, a damaged,
// unusable or busy file.
#include "guard/limits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // a multiple of 600 and of 3600

store::Address v4(std::uint32_t n) {
  store::Address a = *store::parseAddress("0.0.0.0");
  a.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  a.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  a.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(n);
  return a;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/counters";
  }

  testing::TempDir temp_;
  std::string dir_, path_;
  const store::Address alice_ = *store::parseAddress("192.0.2.1");
  const store::Address bob_ = *store::parseAddress("192.0.2.2");
  const Charge captcha_{LimitKind::kCaptchas, store::Limit{3, 600}};
  const Charge comment_{LimitKind::kComments, store::Limit{2, 3600}};
};

TEST_F(LimitsTest, CountsUpToTheLimitInEachWindow) {
  CounterTable table(path_, true);
  ASSERT_FALSE(table.failed()) << table.error();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.charge(alice_, {captcha_}, kNow + i).allowed);
  CounterTable::Verdict over = table.charge(alice_, {captcha_}, kNow + 100);
  EXPECT_FALSE(over.allowed);
  // The window runs from kNow to kNow + 600, and its events count through the next one too.
  EXPECT_EQ(over.retryAfter, 1100);
  // Another address, and another kind for the same address, count apart.
  EXPECT_TRUE(table.charge(bob_, {captcha_}, kNow + 100).allowed);
  EXPECT_TRUE(table.charge(alice_, {comment_}, kNow + 100).allowed);
  EXPECT_FALSE(table.charge(alice_, {captcha_}, kNow + 599).allowed);
  EXPECT_FALSE(table.charge(alice_, {captcha_}, kNow + 600).allowed);
  EXPECT_TRUE(table.charge(alice_, {captcha_}, kNow + 1200).allowed);
}

// A limit N/S at a window's edge: N events just before it leave nothing just after it, and
// the events of the window before count while the next lasts, so no S seconds hold more than N.
TEST_F(LimitsTest, AWindowsEdgeDoesNotDoubleTheLimit) {
  CounterTable table(path_, true);
  const Charge two{LimitKind::kComments, store::Limit{2, 3600}};
  EXPECT_TRUE(table.charge(alice_, {two}, kNow + 3599).allowed);
  EXPECT_TRUE(table.charge(alice_, {two}, kNow + 3599).allowed);
  CounterTable::Verdict edge = table.charge(alice_, {two}, kNow + 3600);
  EXPECT_FALSE(edge.allowed);
  EXPECT_EQ(edge.retryAfter, 3600);
  EXPECT_FALSE(table.charge(alice_, {two}, kNow + 7199).allowed);
  EXPECT_TRUE(table.charge(alice_, {two}, kNow + 7200).allowed);
  // One event in the window before leaves one for this window.
  EXPECT_TRUE(table.charge(bob_, {two}, kNow + 3000).allowed);
  EXPECT_TRUE(table.charge(bob_, {two}, kNow + 3700).allowed);
  CounterTable::Verdict full = table.charge(bob_, {two}, kNow + 3800);
  EXPECT_FALSE(full.allowed);
  EXPECT_EQ(full.retryAfter, 3400);  // the first event stops counting at kNow + 7200
}

TEST_F(LimitsTest, ChargesAreAllOrNoneAndRefundsGiveBack) {
  CounterTable table(path_, true);
  EXPECT_TRUE(table.charge(alice_, {comment_}, kNow).allowed);
  EXPECT_TRUE(table.charge(alice_, {comment_}, kNow).allowed);
  // Comments are at their limit: the captcha of the same charge is not counted either.
  CounterTable::Verdict refused = table.charge(alice_, {captcha_, comment_}, kNow + 60);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 7140);  // through the next window too
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.charge(alice_, {captcha_}, kNow).allowed);
  EXPECT_FALSE(table.charge(alice_, {captcha_}, kNow).allowed);
  table.refund(alice_, captcha_, kNow);
  EXPECT_TRUE(table.charge(alice_, {captcha_}, kNow).allowed);
  // A refund after its page turned to the next window lowers the previous window's count,
  // and one two windows on lowers nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.charge(bob_, {captcha_}, kNow + 600).allowed);
  EXPECT_FALSE(table.charge(bob_, {captcha_}, kNow + 1200).allowed);
  table.refund(bob_, captcha_, kNow + 600);
  EXPECT_TRUE(table.charge(bob_, {captcha_}, kNow + 1200).allowed);
  EXPECT_FALSE(table.charge(bob_, {captcha_}, kNow + 1200).allowed);
  table.refund(bob_, captcha_, kNow + 600);  // its events count no more at kNow + 1800
  EXPECT_TRUE(table.charge(bob_, {captcha_}, kNow + 1800).allowed);
  EXPECT_TRUE(table.charge(bob_, {captcha_}, kNow + 1800).allowed);
  EXPECT_FALSE(table.charge(bob_, {captcha_}, kNow + 1800).allowed);
}

TEST_F(LimitsTest, AHundredThousandAddressesNeitherGrowTheTableNorEscapeTheirLimit) {
  // The same window length, once with a limit nobody reaches and once with a limit of one.
  const Charge counted{LimitKind::kWrongAnswers, store::Limit{65535, 600}};
  const Charge once{LimitKind::kWrongAnswers, store::Limit{1, 600}};
  constexpr std::uint32_t kAddresses = 100000;
  {
    CounterTable table(path_, true);
    for (std::uint32_t i = 0; i < kAddresses; ++i) {
      ASSERT_TRUE(table.charge(v4(i), {counted}, kNow).allowed) << i;
    }
    EXPECT_FALSE(table.failed()) << table.error();
  }
  EXPECT_EQ(std::filesystem::file_size(path_), kTableBytes);
  EXPECT_LE(kTableBytes, 41u * 1024u * 1024u);  // five kinds of 8 MiB and the header page
  // Refunds lower only what their own charges raised: every other address keeps its event,
  // and shared counters may hold more, never less.
  CounterTable table(path_, true);
  for (std::uint32_t i = 1; i < kAddresses; i += 2) table.refund(v4(i), counted, kNow);
  for (std::uint32_t i = 0; i < kAddresses; i += 2) {
    ASSERT_FALSE(table.charge(v4(i), {once}, kNow).allowed) << i;
  }
}

TEST_F(LimitsTest, RacingProcessesGetNoMoreThanTheLimit) {
  constexpr int kProcesses = 32;
  const Charge five{LimitKind::kWrongAnswers, store::Limit{5, 600}};
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CounterTable table(path_, true);
      _exit(table.failed() ? 2 : table.charge(alice_, {five}, kNow).allowed ? 0 : 1);
    }
    children.push_back(pid);
  }
  int allowed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    allowed += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(allowed, 5);
}

TEST_F(LimitsTest, ADamagedTableIsMadeAnewAndAnUnusableOneLimitsNothing) {
  std::ofstream(path_) << "not a table";
  {
    CounterTable table(path_, true);
    EXPECT_FALSE(table.failed());
    EXPECT_TRUE(table.charge(alice_, {captcha_}, kNow).allowed);
  }
  EXPECT_EQ(std::filesystem::file_size(path_), kTableBytes);

  CounterTable missing(dir_ + "/none", false);
  EXPECT_TRUE(missing.failed());
  EXPECT_EQ(missing.error(), dir_ + "/none: cannot be opened: No such file or directory");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(missing.charge(alice_, {captcha_}, kNow).allowed);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));

  std::filesystem::create_directory(dir_ + "/dir");
  CounterTable directory(dir_ + "/dir", true);
  EXPECT_TRUE(directory.failed());
  EXPECT_TRUE(directory.charge(alice_, {captcha_}, kNow).allowed);
}

TEST_F(LimitsTest, ALockHeldPastTheWaitIsBusy) {
  { CounterTable made(path_, true); }
  int held = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  CounterTable table(path_, true, std::chrono::milliseconds(50));
  EXPECT_TRUE(table.busy());
  EXPECT_TRUE(table.failed());
  ::close(held);
  CounterTable free(path_, true, std::chrono::milliseconds(50));
  EXPECT_FALSE(free.busy() || free.failed());
}

// A guard keeps the table open between its charge and its refund, without the lock: others use
// the table meanwhile, and a table made anew meanwhile keeps the counts its own charges made.
TEST_F(LimitsTest, ATableKeptOpenUnlockedSharesItAndRefundsOnlyItsOwnCharge) {
  CounterTable kept(path_, true);
  ASSERT_TRUE(kept.charge(alice_, {captcha_}, kNow).allowed);
  kept.unlock();
  {
    CounterTable other(path_, true, std::chrono::milliseconds(50));
    ASSERT_FALSE(other.busy() || other.failed()) << other.error();
    EXPECT_TRUE(other.charge(alice_, {captcha_}, kNow).allowed);
  }
  ASSERT_TRUE(kept.relock());
  kept.refund(alice_, captcha_, kNow);
  EXPECT_TRUE(kept.charge(alice_, {captcha_}, kNow).allowed);
  EXPECT_TRUE(kept.charge(alice_, {captcha_}, kNow).allowed);
  EXPECT_FALSE(kept.charge(alice_, {captcha_}, kNow).allowed);
  kept.unlock();

  // Made anew (cut short) by someone else, who then charges twice.
  std::filesystem::resize_file(path_, 100);
  {
    CounterTable remade(path_, true);
    EXPECT_TRUE(remade.charge(alice_, {captcha_}, kNow).allowed);
    EXPECT_TRUE(remade.charge(alice_, {captcha_}, kNow).allowed);
  }
  ASSERT_TRUE(kept.relock());
  kept.refund(alice_, captcha_, kNow);  // its charge was in the table of before
  kept.unlock();
  CounterTable after(path_, true);
  EXPECT_TRUE(after.charge(alice_, {captcha_}, kNow).allowed);
  EXPECT_FALSE(after.charge(alice_, {captcha_}, kNow).allowed);
}

}  // namespace
}  // namespace vrel::guard
