// SPDX-License-Identifier: MIT
// The hold queue's bins, and the table of posts held per address.
#include "guard/giveway.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/io.h"
#include "store/files.h"

namespace vrel::guard {
namespace {

// Decides which held posts make way for a new one, and keeps the table of recent holds per address
// that can inform that choice. roomFor works only on the queue it is given and returns the ids to
// evict; it removes nothing itself, and learns an address's count through a callback. HoldCounts
// must be read before it is counted in or added to, since reading creates its slots and seed.
// Additions change memory only, until write stores the whole table.
constexpr std::size_t kSlotBytes = 16;
// The seed takes the first 8 bytes and the slots follow, so the file has 8 + 4096 * 16 = 65544
// bytes; read takes any other size for a new table.
constexpr std::size_t kCountsBytes = 8 + kHoldSlots * kSlotBytes;

// The oldest post of queue in the bin that select picks that no moderator holds.
std::optional<std::size_t> oldestOf(const std::vector<Queued>& queue, const std::vector<bool>& gone,
                                    const std::function<bool(const Queued&)>& select,
                                    const std::function<bool(const std::string&)>& taken) {
  // The queue is ordered oldest first, so the first match is the oldest. Posts already picked in
  // this call are skipped through gone, which runs parallel to queue by index.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!gone[i] && select(queue[i]) && !taken(queue[i].id)) return i;
  }
  return std::nullopt;
}

}  // namespace

Room roomFor(const std::vector<Queued>& queue, bool doubtful,
             const std::optional<store::Address>& key, const QueueBounds& bounds,
             const std::function<std::uint64_t(const store::Address&)>& heldLastHour,
             const std::function<bool(const std::string&)>& taken) {
  Room room;
  std::vector<bool> gone(queue.size(), false);
  auto inBin = [doubtful](const Queued& post) { return post.doubtful == doubtful; };
  std::uint64_t count = std::count_if(queue.begin(), queue.end(), inBin);
  const std::uint64_t most = doubtful ? bounds.maxDoubtful : bounds.maxHeld;
  auto take = [&](std::size_t i) {
    gone[i] = true;
    room.evicted.push_back(queue[i].id);
    --count;
  };
  // Runs until one place is free for the new post: with a bound of 10 and 12 posts in the bin,
  // three give way. With a bound of 0 the loop can end only in a refusal. Each refusal returns a
  // fresh Room, so the ids picked in earlier rounds are dropped and nothing is evicted for a post
  // that is turned away.
  while (count >= most) {
    if (doubtful) {
      std::optional<std::size_t> oldest = oldestOf(queue, gone, inBin, taken);
      if (!oldest) return {Room::Kind::kFull, {}};
      take(*oldest);
      continue;
    }
    // The address of the most posts held in the last hour, ties to the oldest post; the first
    // post of each address in the queue is its oldest.
    std::map<store::Address, std::size_t> first;
    // Rebuilt in each round because a pick may have removed an address's first post or its last
    // one. try_emplace keeps the first index seen for an address.
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (!gone[i] && !queue[i].doubtful && queue[i].key) first.try_emplace(*queue[i].key, i);
    }
    std::optional<store::Address> top;
    std::uint64_t topCount = 0;
    std::size_t topFirst = 0;
    for (const auto& [address, index] : first) {
      const std::uint64_t held = heldLastHour(address);
      // The map runs in address order, not queue order, so ties need the index: of two addresses
      // with 5 holds each, whose first posts stand at 2 and 0, the second wins.
      if (!top || held > topCount || (held == topCount && index < topFirst)) {
        top = address;
        topCount = held;
        topFirst = index;
      }
    }
    if (!top) return {Room::Kind::kFull, {}};
    // Tested before anything is picked in this round, so the busiest address cannot push out its
    // own older posts to make room for new ones.
    if (key && *key == *top) return {Room::Kind::kFlooding, {}};
    std::optional<std::size_t> oldest = oldestOf(
        queue, gone,
        [&top](const Queued& post) { return !post.doubtful && post.key && *post.key == *top; },
        taken);
    if (!oldest) return {Room::Kind::kFull, {}};
    take(*oldest);
  }
  return room;
}

// Folds each address byte into the seed, so the same address hashes differently under another
// seed. The value 0 marks a free slot, hence a hash of 0 becomes 1.
std::uint64_t HoldCounts::hashOf(const store::Address& key) const {
  std::uint64_t hash = seed_;
  for (std::uint8_t byte : key.bytes) hash = store::mixBits(hash ^ byte);
  return hash == 0 ? 1 : hash;
}

bool HoldCounts::read(const std::string& path, std::string& error) {
  slots_.assign(kHoldSlots, Slot{});
  seed_ = 0;
  std::string bytes;
  // An absent file leaves bytes empty, which fails the size check below and ends in an empty table
  // with a new seed.
  if (!store::readFile(path, bytes) && errno != ENOENT) {
    error = store::failureText(path, "cannot be read");
    return false;
  }
  if (bytes.size() == kCountsBytes) {
    std::memcpy(&seed_, bytes.data(), sizeof seed_);
    for (std::size_t i = 0; i < kHoldSlots; ++i) {
      const char* at = bytes.data() + 8 + i * kSlotBytes;
      std::memcpy(&slots_[i].hash, at, 8);
      std::memcpy(&slots_[i].hour, at + 8, 4);
      std::memcpy(&slots_[i].current, at + 12, 2);
      std::memcpy(&slots_[i].previous, at + 14, 2);
    }
  }
  // A new table (or one of another size): a fresh seed, so that nobody can pick colliding
  // addresses.
  while (seed_ == 0) {
    // A call interrupted by a signal leaves the seed at 0, and the loop tries again. A seed read
    // from the file is kept, since the stored hashes match only under it.
    if (::getrandom(&seed_, sizeof seed_, 0) < 0 && errno != EINTR) {
      error = "getrandom: " + std::string(std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Follows the same probe sequence as add, wrapping at the table's end. The hour is a whole number
// since the epoch: at 7300 seconds it is 2, so holds from 3600 on count.
std::uint64_t HoldCounts::count(const store::Address& key, std::int64_t now) const {
  const std::uint64_t hash = hashOf(key);
  const auto hour = static_cast<std::uint32_t>(now / kHoldHour);
  for (std::size_t p = 0; p < kHoldProbes; ++p) {
    const Slot& slot = slots_[(hash + p) % kHoldSlots];
    if (slot.hash != hash) continue;
    if (slot.hour == hour) return std::uint64_t{slot.current} + slot.previous;
    // The slot was last held in the hour before, so its current count is now the earlier hour's,
    // and its previous count is too old to matter.
    if (slot.hour + 1 == hour) return slot.current;
    return 0;
  }
  return 0;
}

void HoldCounts::add(const store::Address& key, std::int64_t now) {
  const std::uint64_t hash = hashOf(key);
  const auto hour = static_cast<std::uint32_t>(now / kHoldHour);
  Slot* chosen = nullptr;
  for (std::size_t p = 0; p < kHoldProbes; ++p) {
    Slot& slot = slots_[(hash + p) % kHoldSlots];
    // An address's own slot may lie behind a free or stale one, so all the probes are searched for
    // it before another slot is taken; stopping early could give one address two slots.
    if (slot.hash == hash) {
      chosen = &slot;
      break;
    }
    // Else the stalest: a free slot first, then the one held in the oldest hour.
    const bool freer = chosen != nullptr && slot.hash == 0 && chosen->hash != 0;
    const bool older =
        chosen != nullptr && (slot.hash == 0) == (chosen->hash == 0) && slot.hour < chosen->hour;
    if (chosen == nullptr || freer || older) chosen = &slot;
  }
  // Taking over a slot discards the counts of the address that had it, so the newcomer does not
  // inherit them.
  if (chosen->hash != hash) *chosen = Slot{hash, hour, 0, 0};
  if (chosen->hour != hour) {
    // A slot of hour 5 with current 3 becomes previous 3 in hour 6, but previous 0 in hour 7 or
    // later. This must come before current is cleared and the hour is moved on.
    chosen->previous = chosen->hour + 1 == hour ? chosen->current : 0;
    chosen->current = 0;
    chosen->hour = hour;
  }
  // Stops at 65535, since wrapping to 0 would make the busiest address look idle.
  if (chosen->current < UINT16_MAX) ++chosen->current;
}

bool HoldCounts::write(const std::string& path, std::string& error) const {
  std::string bytes(kCountsBytes, '\0');
  std::memcpy(bytes.data(), &seed_, sizeof seed_);
  for (std::size_t i = 0; i < kHoldSlots; ++i) {
    char* at = bytes.data() + 8 + i * kSlotBytes;
    std::memcpy(at, &slots_[i].hash, 8);
    std::memcpy(at + 8, &slots_[i].hour, 4);
    std::memcpy(at + 12, &slots_[i].current, 2);
    std::memcpy(at + 14, &slots_[i].previous, 2);
  }
  // In place: the caller holds the queue's lock, and a torn table only forgets counts.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // A short write counts as a failure too, as the table is meant to be replaced whole.
  if (!fd.ok() ||
      ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    error = store::failureText(path, "cannot be written");
    return false;
  }
  return true;
}

// Without the trimming, "held/" would give "held/.counts", a file inside the folder, instead of
// "held.counts" beside it. A lone "/" is kept.
std::string holdCountsPath(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string path(dir);
  path += ".counts";
  return path;
}

}  // namespace vrel::guard
