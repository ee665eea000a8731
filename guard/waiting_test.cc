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

Owner client(std::uint32_t n) {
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
  const Owner light = client(5000);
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

// Who gives way at the cap: an expired picture first, else of the pictures at least minLife
// old the oldest of the /48 that holds the most, within it of the /56, then of the /64; none
// when all are younger (full()).
TEST(WaitingList, TheBiggestBlockGivesWayAndYoungPicturesStay) {
  auto v6 = [](const char* text) { return ownerOf(store::parseAddress(text)); };
  struct Case {
    std::string what;
    std::vector<std::pair<Owner, std::int64_t>> entries;  // owner, made; numbered from 1
    std::int64_t minLife;
    std::optional<std::uint32_t> gone;
    std::int64_t now = 1000;
  } cases[] = {
      {"the /48 of three /64s before the address of two",
       {{client(1), 10},
        {client(1), 11},
        {v6("2001:db8:0:1::"), 12},
        {v6("2001:db8:0:2::"), 13},
        {v6("2001:db8:0:3::"), 14}},
       0,
       3},
      {"within the /48 the /56 that holds two, its oldest",
       {{v6("2001:db8:0:1::"), 10},
        {v6("2001:db8:0:101::"), 11},
        {v6("2001:db8:0:102::"), 12},
        {client(1), 13},
        {client(2), 14}},
       0,
       2},
      {"an expired one before all",
       {{client(1), 500}, {client(1), 501}, {client(2), 1}, {client(1), 502}, {client(3), 503}},
       0,
       3,
       3602},
      {"the young stay: the biggest holder's old one",
       {{client(1), 990}, {client(1), 991}, {client(2), 600}, {client(3), 601}, {client(1), 992}},
       300,
       3},
      {"all young",
       {{client(1), 990}, {client(1), 991}, {client(2), 900}, {client(3), 901}, {client(1), 992}},
       300,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WaitingList list(dir.at("waiting"), 5, kWait);
    std::uint32_t number = 0;
    for (const auto& [owner, made] : c.entries) list.enter(++number, owner, made, 3600);
    ASSERT_EQ(list.count(), 5u) << c.what;
    EXPECT_EQ(list.enter(99, client(9), c.now, 3600, c.minLife), c.gone) << c.what;
    EXPECT_EQ(list.full(), !c.gone) << c.what;
    EXPECT_EQ(list.count(), 5u) << c.what;
  }
}

}  // namespace
}  // namespace vrel::guard
