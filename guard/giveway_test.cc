// SPDX-License-Identifier: MIT
// Tests of who gives way in the hold queue, and of the table that counts posts held per address.
#include "guard/giveway.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

// Checks who must leave a full queue and how holds are counted by the hour. The first test runs a
// table of queues through roomFor with a fixed count lookup and compares the outcome and the
// evicted ids. The second takes HoldCounts through a write, a read and later hours. Both build
// addresses with key(), which cuts an IPv6 address to its /64 and needs text that parses.
store::Address key(std::string_view text) { return store::limitKey(*store::parseAddress(text)); }

TEST(GiveWayTest, WhoGivesWay) {
  const Queued a1{"a1", 1, false, key("192.0.2.1")};
  const Queued b1{"b1", 2, false, key("192.0.2.2")};
  const Queued a2{"a2", 3, false, key("192.0.2.1")};
  const Queued b2{"b2", 4, false, key("2001:db8::1")};  // its /64 is b3's
  const Queued b3{"b3", 5, false, key("2001:db8::2")};
  const Queued d1{"d1", 6, true, key("192.0.2.9")};
  const Queued d2{"d2", 7, true, key("192.0.2.9")};
  // Has the lowest number, so it would go first by age, yet without an address it cannot be picked
  // by count and the queue stays full.
  const Queued none{"n1", 0, false, std::nullopt};
  // Posts held in the last hour, by address.
  const std::map<std::string, std::uint64_t> held = {
      {"192.0.2.1", 5}, {"192.0.2.2", 1}, {"2001:db8::", 5}, {"198.51.100.7", 9}};
  auto heldLastHour = [&held](const store::Address& address) -> std::uint64_t {
    auto it = held.find(store::addressText(address));
    // An address missing from the map counts as 0, so a case lists only the addresses whose counts
    // matter.
    return it == held.end() ? 0 : it->second;
  };
  struct Case {
    std::string name;
    std::vector<Queued> queue;
    bool doubtful;
    std::optional<std::string> from;
    // The first bound is for ordinary posts, the second for doubtful ones. Eviction leaves a place
    // for the newcomer: three ordinary posts under a bound of 2 lose two, and one stays beside the
    // new post.
    QueueBounds bounds;
    // Ids that the callback reports as taken. They cannot be evicted but still fill the queue: d1
    // taken under a doubtful bound of 1 gives kFull.
    std::vector<std::string> taken;
    Room::Kind kind;
    // Compared as a vector, so the order of eviction counts too.
    std::vector<std::string> evicted;
  } cases[] = {
      {"room", {a1, b1}, false, "192.0.2.3", {3, 1}, {}, Room::Kind::kRoom, {}},
      {"doubtful posts take no room",
       {a1, d1, d2},
       false,
       "192.0.2.3",
       {2, 2},
       {},
       Room::Kind::kRoom,
       {}},
      {"the doubtful bin gives way by age",
       {a1, d1, d2},
       true,
       "192.0.2.1",
       {1, 2},
       {},
       Room::Kind::kRoom,
       {"d1"}},
      {"a taken doubtful post stays",
       {d1, d2},
       true,
       std::nullopt,
       {1, 2},
       {"d1"},
       Room::Kind::kRoom,
       {"d2"}},
      {"all doubtful taken", {d1}, true, std::nullopt, {1, 1}, {"d1"}, Room::Kind::kFull, {}},
      {"most held gives way, tie to the oldest",
       {a1, b1, a2, b2, b3},
       false,
       "192.0.2.3",
       {5, 1},
       {},
       Room::Kind::kRoom,
       {"a1"}},
      {"an IPv6 /64 counts as one",
       {b1, b2, b3},
       false,
       "192.0.2.3",
       {3, 1},
       {},
       Room::Kind::kRoom,
       {"b2"}},
      {"its own address is refused",
       {a1, b1},
       false,
       "192.0.2.1",
       {2, 1},
       {},
       Room::Kind::kFlooding,
       {}},
      {"counts, not the queue, pick",
       {b1, a1},
       false,
       "198.51.100.7",
       {2, 1},
       {},
       Room::Kind::kRoom,
       {"a1"}},
      {"a taken post stays, another of its address goes",
       {a1, a2, b1},
       false,
       "192.0.2.3",
       {3, 1},
       {"a1"},
       Room::Kind::kRoom,
       {"a2"}},
      {"none with an address", {none}, false, "192.0.2.3", {1, 1}, {}, Room::Kind::kFull, {}},
      {"a lowered bound takes more",
       {a1, a2, b1},
       false,
       "192.0.2.3",
       {2, 1},
       {},
       Room::Kind::kRoom,
       {"a1", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<store::Address> from;
    // Cut to the same key as the queued addresses, or kFlooding could not match an IPv6 sender to
    // its own posts.
    if (c.from) from = key(*c.from);
    Room room =
        roomFor(c.queue, c.doubtful, from, c.bounds, heldLastHour, [&c](const std::string& id) {
          return std::find(c.taken.begin(), c.taken.end(), id) != c.taken.end();
        });
    EXPECT_EQ(room.kind, c.kind);
    EXPECT_EQ(room.evicted, c.evicted);
  }
}

TEST(GiveWayTest, CountsHoldsOverTheHourAndTheOneBefore) {
  testing::TempDir dir;
  const std::string path = dir.at("held.counts");
  std::string error;
  HoldCounts counts;
  ASSERT_TRUE(counts.read(path, error)) << error;
  const store::Address a = key("192.0.2.1");
  const store::Address b = key("2001:db8::1");
  // A whole multiple of kHoldHour, so the small offsets added below stay within one counted hour.
  const std::int64_t hour = 1000 * kHoldHour;
  for (int i = 0; i < 3; ++i) counts.add(a, hour + i);
  counts.add(b, hour);
  ASSERT_TRUE(counts.write(path, error)) << error;
  // A second object, so the counts it gives can only come from the file.
  HoldCounts again;
  ASSERT_TRUE(again.read(path, error)) << error;
  EXPECT_EQ(again.count(a, hour + 10), 3u);
  EXPECT_EQ(again.count(key("2001:db8::ffff"), hour), 1u);  // the same /64
  again.add(a, hour + kHoldHour);
  EXPECT_EQ(again.count(a, hour + kHoldHour), 4u);
  // The three holds of the first hour have dropped out; only the one added an hour later still
  // counts.
  EXPECT_EQ(again.count(a, hour + 2 * kHoldHour), 1u);
  EXPECT_EQ(again.count(a, hour + 3 * kHoldHour), 0u);
  EXPECT_EQ(again.count(key("192.0.2.2"), hour), 0u);
  // A damaged table is a new one.
  dir.put("held.counts", "short");
  HoldCounts fresh;
  // The read still succeeds, and the 3 written for this address earlier now reads as 0.
  ASSERT_TRUE(fresh.read(path, error));
  EXPECT_EQ(fresh.count(a, hour), 0u);
}

}  // namespace
}  // namespace vrel::guard
