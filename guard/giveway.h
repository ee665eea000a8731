// SPDX-License-Identifier: MIT
// How the hold queue gives way, so that a flood of held posts never shuts people out. Posts held
// only for haste or the honeypot (guard/moderate.h) go to a bin of their own of at most
// moderation.max_doubtful, which gives way by age (its oldest post goes) and never takes room
// from the other holds; the others count against moderation.max_held. At max_held a new post
// takes the place of the oldest post of the address that had the most posts held in the last
// hour (IPv4 whole, IPv6 by its /64), ties to the one whose oldest post is oldest; a post of that
// very address is refused (429), and one that finds no address to give way (every post of the
// queue without one, or each one taken by a moderator right now) meets the full queue (503).
//
// The posts held per address are counted as the limit counters count events, in a table of its
// own beside the folder, held.counts: kHoldSlots slots of 16 bytes (a keyed hash of the address,
// the hour it was last held in, and the counts of that hour and the one before), 64 KiB whatever
// the traffic, read and written whole under held.lock. An address is looked up in kHoldProbes
// slots from its hash; when none is its own or free the stalest of them is taken, so a flood of
// new addresses can only forget old counts (those then give way later), never raise another's.
// Like the counters it is no one's data: not synced, and made anew when missing or damaged.
#ifndef VREL_GUARD_GIVEWAY_H_
#define VREL_GUARD_GIVEWAY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/address.h"

namespace vrel::guard {

inline constexpr std::size_t kHoldSlots = 4096;
inline constexpr std::size_t kHoldProbes = 16;
inline constexpr std::int64_t kHoldHour = 3600;

struct QueueBounds {
  std::uint64_t maxHeld = 0;      // moderation.max_held
  std::uint64_t maxDoubtful = 0;  // moderation.max_doubtful
};

// One post of the queue as the bins see it.
struct Queued {
  std::string id;
  std::int64_t sent = 0;
  bool doubtful = false;              // held only for haste or the honeypot
  std::optional<store::Address> key;  // its address's key (store::limitKey); none without one
};

// What a new post makes of the queue.
struct Room {
  enum class Kind : std::uint8_t { kRoom, kFull, kFlooding };
  Kind kind = Kind::kRoom;
  std::vector<std::string> evicted;  // with kRoom: the ids that give way, oldest first
};

// Returns the room that a new post (doubtful or not, of key) finds in queue (oldest first)
// under bounds. heldLastHour gives an address key's count of posts held in the last hour;
// taken says of an id that a moderator holds it now, so it cannot give way.
Room roomFor(const std::vector<Queued>& queue, bool doubtful,
             const std::optional<store::Address>& key, const QueueBounds& bounds,
             const std::function<std::uint64_t(const store::Address&)>& heldLastHour,
             const std::function<bool(const std::string&)>& taken);

// The table of posts held per address.
class HoldCounts {
 public:
  // Reads the table at path under the caller's lock: a missing or damaged table is a new one.
  // Returns false with error set when it is there but cannot be read.
  bool read(const std::string& path, std::string& error);
  // Returns key's count of posts held over the hour of now and the one before.
  std::uint64_t count(const store::Address& key, std::int64_t now) const;
  // Counts one post held for key at now.
  void add(const store::Address& key, std::int64_t now);
  // Writes the table back whole. Returns false with error set when it could not.
  bool write(const std::string& path, std::string& error) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: free
    std::uint32_t hour = 0;
    std::uint16_t current = 0;
    std::uint16_t previous = 0;
  };
  std::uint64_t hashOf(const store::Address& key) const;
  std::uint64_t seed_ = 0;
  std::vector<Slot> slots_;
};

// Returns the path of the table beside the folder dir: its path without its slash, ".counts".
std::string holdCountsPath(std::string_view dir);

}  // namespace vrel::guard

#endif  // VREL_GUARD_GIVEWAY_H_
