// SPDX-License-Identifier: MIT
// The waiting captchas' table: its header, the entries placed by number, making room at the cap.
#include "guard/waiting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/io.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

// Keeps a hash table with linear probing in one file and changes it in place. The constructor
// takes the count and sequence from the file's header, or lays out an empty table; after that an
// insertion or removal writes entries first and the header last. Entering at the cap first picks
// an entry to drop and erases it, then inserts the new one. The first error is kept in the object,
// and from then on entering, removing and sweeping leave the file alone.
constexpr std::array<char, 8> kMagic = {'v', 'r', 'e', 'l', 'w', 'a', 'i', '2'};

struct Header {
  std::array<char, 8> magic;
  std::uint64_t slots;
  std::uint64_t count;
  std::uint64_t sequence;
};

// Whether entry a was made before b.
template <typename Entry>
bool older(const Entry& a, const Entry& b) {
  // Entries made in the same second are told apart by their order of entry.
  return a.made != b.made ? a.made < b.made : a.used < b.used;
}

// A cap of 5 gives 11 slots, so a list at its cap still has free slots, which end the searches in
// slotOf and erase.
std::uint64_t slotsFor(std::uint64_t cap) { return 2 * cap + 1; }

}  // namespace

std::uint64_t waitingFileBytes(std::uint64_t cap) {
  return kWaitingHeaderBytes + slotsFor(cap) * kWaitingEntryBytes;
}

namespace {

// The first half is mixed before the second is XORed in, so swapping the halves does not simply
// give the same hash.
std::uint64_t hashOf(const store::Address& key) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, key.bytes.data(), 8);
  std::memcpy(&second, key.bytes.data() + 8, 8);
  return store::mixBits(store::mixBits(first) ^ second) | 1;  // never 0, the owner of console runs
}

}  // namespace

Owner ownerOf(const std::optional<store::Address>& client) {
  if (!client) return {};
  const store::Address key = store::limitKey(*client);
  const std::uint64_t own = hashOf(key);
  // With three equal grains, an IPv4 address weighs in giveWay as a whole /48 does.
  if (client->isV4()) return {own, own, own};
  return {own, hashOf(store::blockKey(key, 56)), hashOf(store::blockKey(key, 48))};
}

WaitingList::WaitingList(const std::string& path, std::uint64_t cap, std::chrono::milliseconds wait,
                         bool create)
    : slots_(slotsFor(cap)), path_(path) {
  // Entries go to the file as raw memory, so their layout is the file format: 24 bytes of owner, 8
  // of time and two fields of 4 make 40.
  static_assert(sizeof(Entry) == kWaitingEntryBytes && sizeof(Header) <= kWaitingHeaderBytes);
  store::LockedTable table = store::openLockedTable(path, create, wait);
  fd_ = table.fd;
  if (table.absent) {
    absent_ = true;
    return;
  }
  if (table.failure) {
    busy_ = table.busy;
    if (busy_) {
      error_ = store::lockFailureText(path_, store::LockedFile::Opened::kBusy);
    } else {
      fail(std::string(*table.failure));
    }
    return;
  }
  Header header{};
  // A file made for a cap of 500 has 64 + 1001 x 40 = 40,104 bytes, while a cap of 20 expects
  // 1,704, so it is not taken over.
  if (table.size == waitingFileBytes(cap) && readExactAt(fd_, &header, sizeof header, 0) &&
      header.magic == kMagic && header.slots == slots_ && header.count <= cap) {
    count_ = header.count;
    sequence_ = header.sequence;
    return;
  }
  // Missing, of another cap or damaged: an empty one.
  header = Header{kMagic, slots_, 0, 0};
  // Cutting the file to nothing drops the old entries, and growing it again fills it with zeros. A
  // slot whose used is 0 is free, so only the header needs writing.
  if (::ftruncate(fd_, 0) != 0 ||
      ::ftruncate(fd_, static_cast<off_t>(waitingFileBytes(cap))) != 0 ||
      !writeExactAt(fd_, &header, sizeof header, 0)) {
    fail("cannot be made");
  }
}

WaitingList::~WaitingList() {
  if (fd_ >= 0) ::close(fd_);
}

void WaitingList::fail(const std::string& what) {
  if (error_.empty()) error_ = path_ + ": " + what + ": " + std::strerror(errno);
}

bool WaitingList::readEntry(std::uint64_t slot, Entry& entry) {
  if (readExactAt(fd_, &entry, sizeof entry, kWaitingHeaderBytes + slot * kWaitingEntryBytes)) {
    return true;
  }
  fail("cannot be read");
  return false;
}

bool WaitingList::writeEntry(std::uint64_t slot, const Entry& entry) {
  if (writeExactAt(fd_, &entry, sizeof entry, kWaitingHeaderBytes + slot * kWaitingEntryBytes)) {
    return true;
  }
  fail("cannot be written");
  return false;
}

bool WaitingList::writeCount() {
  Header header{kMagic, slots_, count_, sequence_};
  if (writeExactAt(fd_, &header, sizeof header, 0)) return true;
  fail("cannot be written");
  return false;
}

// Probes from the number's home slot, wrapping at the end. Meeting a free slot proves the number
// absent only because erase leaves no gap between an entry and its home.
std::optional<std::uint64_t> WaitingList::slotOf(std::uint32_t number, bool& found) {
  found = false;
  // At most half the slots are used, so a free one comes soon.
  for (std::uint64_t i = 0, slot = store::mixBits(number) % slots_; i < slots_; ++i) {
    Entry entry{};
    if (!readEntry(slot, entry)) return std::nullopt;
    if (entry.used == 0) return slot;
    if (entry.number == number) {
      found = true;
      return slot;
    }
    slot = (slot + 1) % slots_;
  }
  return std::nullopt;
}

// A number already in the table is overwritten in its slot and not counted again.
bool WaitingList::insert(const Entry& entry) {
  bool found = false;
  std::optional<std::uint64_t> slot = slotOf(entry.number, found);
  if (!slot || !writeEntry(*slot, entry)) return false;
  if (!found) ++count_;
  return writeCount();
}

// Frees slot and moves the entries after it that belong before it back, so that every entry
// stays reachable from its home slot without marks of removal.
bool WaitingList::erase(std::uint64_t slot) {
  std::uint64_t hole = slot;
  for (std::uint64_t next = (slot + 1) % slots_;; next = (next + 1) % slots_) {
    Entry entry{};
    if (!readEntry(next, entry)) return false;
    if (entry.used == 0) break;
    // With 11 slots, a hole at 9 and next wrapped round to 1, an entry whose home is 10 stays,
    // since a search for it starts after the hole. One whose home is 9 moves into the hole, and
    // slot 1 becomes the new hole.
    const std::uint64_t home = store::mixBits(entry.number) % slots_;
    // The entry may fill the hole when its home does not lie after the hole, up to it.
    const bool between =
        hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (between) continue;
    if (!writeEntry(hole, entry)) return false;
    hole = next;
  }
  if (!writeEntry(hole, Entry{})) return false;
  if (count_ > 0) --count_;
  return writeCount();
}

// Reads the table once and passes over it up to twice: first to count what each holder has and
// find the oldest entry, then, if that one has not expired, to choose by holder. An empty result
// with full_ set means that all were too young; without it, there was no entry or an error.
std::optional<std::uint32_t> WaitingList::giveWay(std::int64_t now,
                                                  std::optional<std::int64_t> maxAge,
                                                  std::int64_t minLife) {
  std::vector<Entry> entries(slots_);
  if (!readExactAt(fd_, entries.data(), entries.size() * sizeof(Entry), kWaitingHeaderBytes)) {
    fail("cannot be read");
    return std::nullopt;
  }
  std::unordered_map<std::uint64_t, std::uint64_t> own;
  std::unordered_map<std::uint64_t, std::uint64_t> block56;
  std::unordered_map<std::uint64_t, std::uint64_t> block48;
  own.reserve(count_);
  const Entry* oldest = nullptr;
  for (const Entry& e : entries) {
    if (e.used == 0) continue;
    ++own[e.owner.own];
    ++block56[e.owner.block56];
    ++block48[e.owner.block48];
    if (oldest == nullptr || older(e, *oldest)) oldest = &e;
  }
  if (oldest == nullptr) return std::nullopt;
  // An entry expires once its age exceeds maxAge: made at 1 with a maxAge of 3600, it goes at
  // 3602. An expired entry goes whatever minLife is.
  if (!maxAge || now - oldest->made <= *maxAge) {
    // Of the pictures old enough to go, the oldest of the holder that holds the most, grain by
    // grain from the /48 down.
    using Held = std::array<std::uint64_t, 3>;
    Held most{};
    oldest = nullptr;
    for (const Entry& e : entries) {
      if (e.used == 0 || now - e.made < minLife) continue;
      // Arrays compare from the first element on, so the /56 and own counts only break ties. Three
      // /64s in one /56 hold {3, 3, 1} each and go before an IPv4 client with {2, 2, 2}.
      const Held held = {block48[e.owner.block48], block56[e.owner.block56], own[e.owner.own]};
      if (oldest == nullptr || held > most || (held == most && older(e, *oldest))) {
        oldest = &e;
        most = held;
      }
    }
    if (oldest == nullptr) {
      full_ = true;
      return std::nullopt;
    }
  }
  const std::uint32_t number = oldest->number;
  // The read began at slot 0, so the index in the vector is the slot in the file.
  const auto slot = static_cast<std::uint64_t>(oldest - entries.data());
  if (!erase(slot)) return std::nullopt;
  return number;
}

std::optional<std::uint32_t> WaitingList::enter(std::uint32_t number, const Owner& owner,
                                                std::int64_t now,
                                                std::optional<std::int64_t> maxAge,
                                                std::int64_t minLife) {
  full_ = false;
  if (failed() || absent_) return std::nullopt;
  std::optional<std::uint32_t> gone;
  // As slots_ is 2 * cap + 1, this holds from count_ equal to the cap: with a cap of 5, 2 * 5 + 1
  // reaches 11.
  if (2 * count_ + 1 >= slots_) gone = giveWay(now, maxAge, minLife);
  if (full_) return std::nullopt;
  // The order wraps after 4 billion entries; within one second it never does.
  sequence_ = sequence_ % 0xffffffffU + 1;
  // The sequence runs from 1 to 0xffffffff, so used never becomes 0, the mark of a free slot. If
  // the insert fails, gone is still returned, because that entry has already left the table.
  if (!failed()) insert(Entry{owner, now, number, static_cast<std::uint32_t>(sequence_)});
  return gone;
}

void WaitingList::remove(std::uint32_t number) {
  if (failed() || absent_ || count_ == 0) return;
  bool found = false;
  std::optional<std::uint64_t> slot = slotOf(number, found);
  // Without found, the slot is merely the free one where the number would go, so nothing is
  // erased.
  if (slot && found) erase(*slot);
}

std::uint64_t WaitingList::count() { return failed() ? 0 : count_; }

void WaitingList::removeIf(const std::function<bool(std::uint32_t number)>& gone) {
  if (failed() || absent_) return;
  // The whole list in one read: the sweep looks at every entry.
  std::vector<Entry> entries(slots_);
  if (!readExactAt(fd_, entries.data(), entries.size() * sizeof(Entry), kWaitingHeaderBytes)) {
    fail("cannot be read");
    return;
  }
  // The numbers are collected before anything is removed, because erase moves entries to other
  // slots; each one is then looked up afresh.
  std::vector<std::uint32_t> numbers;
  for (const Entry& entry : entries) {
    if (entry.used != 0 && gone(entry.number)) numbers.push_back(entry.number);
  }
  for (std::uint32_t number : numbers) remove(number);
}

}  // namespace vrel::guard
