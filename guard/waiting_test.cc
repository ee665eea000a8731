// SPDX-License-Identifier: MIT
// Tests of the waiting captchas' list: entries found by number, removal that keeps the others
// reachable, who gives way at the cap, and the survival of a light client under a flood.
#include "guard/waiting.h"

#include <filesystem>
#include <random>
#include <set>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

constexpr std::chrono::milliseconds kWait{1000};

std::uint64_t client(std::uint32_t n) {
  store::Address a = *store::parseAddress("10.0.0.0");
  a.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  a.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(n);
  return ownerOf(a);
}

TEST(WaitingList, EntriesComeAndGoByNumber) {
  TempDir dir;
  const std::string path = dir.at("waiting");
  std::mt19937 random(7);
  std::set<std::uint32_t> in;
  {
    WaitingList list(path, 500, kWait);
    ASSERT_FALSE(list.failed()) << list.error();
    // Many numbers that crowd few home slots, entered and removed in turns.
    for (int round = 0; round < 4000; ++round) {
      std::uint32_t n = static_cast<std::uint32_t>(random() % 2000);
      if (in.contains(n) || in.size() == 500) {
        list.remove(n);
        in.erase(n);
      } else {
        EXPECT_EQ(list.enter(n, client(1), 100, {}), std::nullopt);
        in.insert(n);
      }
      ASSERT_EQ(list.count(), in.size());
    }
  }
  EXPECT_EQ(std::filesystem::file_size(path), waitingFileBytes(500));
  WaitingList list(path, 500, kWait);
  std::set<std::uint32_t> gone;
  list.removeIf([&](std::uint32_t n) {
    EXPECT_TRUE(in.contains(n)) << n;
    gone.insert(n);
    return true;
  });
  EXPECT_EQ(gone, in);
  EXPECT_EQ(list.count(), 0u);
  // Another cap: a new list.
  list.enter(1, client(1), 100, {});
  WaitingList other(path, 20, kWait);
  EXPECT_EQ(other.count(), 0u);
}

// 100 clients each fetching a picture every 20 seconds keep a store of 1,000 full (the figures
// of 1,000 clients and 10,000 pictures, scaled down tenfold); a client holding 9 keeps them
// until they expire.
TEST(WaitingList, ALightClientOutlastsAFlood) {
  TempDir dir;
  constexpr std::uint64_t kCap = 1000;
  constexpr std::int64_t kMaxAge = 3600;
  WaitingList list(dir.at("waiting"), kCap, kWait);
  const std::uint64_t light = client(5000);
  std::uint32_t number = 0;
  std::set<std::uint32_t> mine;
  for (std::int64_t now = 0; now < kMaxAge; now += 20) {
    if (now < 180) {
      mine.insert(++number);
      list.enter(number, light, now, kMaxAge);
    }
    for (std::uint32_t c = 0; c < 100; ++c) {
      std::optional<std::uint32_t> gone = list.enter(++number, client(c), now, kMaxAge);
      ASSERT_TRUE(gone || list.count() <= kCap);
      if (gone) {
        ASSERT_FALSE(mine.contains(*gone)) << "at " << now;
      }
    }
  }
  EXPECT_EQ(list.count(), kCap);
  EXPECT_FALSE(list.failed()) << list.error();
}

}  // namespace
}  // namespace vrel::guard
