// SPDX-License-Identifier: MIT
// The captchas waiting for an answer, each with the client it was made for, so that a full
// store makes room without looking at the captcha folder.
//
// One file beside the counters holds a fixed table of 2 × cap + 1 entries of kWaitingEntryBytes
// (the picture's number, when it was made, hashes of its client's limit key and, for IPv6, of
// the /56 and /48 around it) after a header with their count, placed by the picture's number
// (open addressing), so that an answer finds its entry in one or two reads. At the cap, a new
// picture takes the place of an expired one (the oldest), else of the oldest picture, at least
// minLife seconds old, of the /48 (or IPv4 address) that holds the most, within it of the /56
// that holds the most, within that of the /64 that holds the most: a client holding fewer than
// its share (cap divided by the clients that fill it) keeps its pictures until they expire, and
// no picture goes before a person had minLife seconds to answer it; when every picture is
// younger, the new one is refused (full()). Every use takes the file's own exclusive lock, never
// while another lock is held. Like the counters the file is no one's data: it is not synced, and
// one of another size or damaged is made anew (the pictures it named are then no one's, and a sweep
// removes them as they expire).
#ifndef VREL_GUARD_WAITING_H_
#define VREL_GUARD_WAITING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/address.h"

namespace vrel::guard {

inline constexpr std::size_t kWaitingEntryBytes = 40;
inline constexpr std::size_t kWaitingHeaderBytes = 64;

// Returns the size of the file for cap waiting captchas.
std::uint64_t waitingFileBytes(std::uint64_t cap);

// The holder of a picture at each grain: hashes of the client's limit key, of its /56 and of its
// /48 (an IPv4 client's three are its address's); all 0 for no client (a console run).
struct Owner {
  std::uint64_t own = 0;
  std::uint64_t block56 = 0;
  std::uint64_t block48 = 0;

  bool operator==(const Owner&) const = default;
};

// Returns the owner of a client's pictures.
Owner ownerOf(const std::optional<store::Address>& client);

class WaitingList {
 public:
  // Opens the list at path for cap waiting captchas and takes its lock (waiting at most wait).
  // With create a missing one is made; without it a missing one is an empty list that nothing
  // changes. Check busy() and failed() before relying on it.
  WaitingList(const std::string& path, std::uint64_t cap, std::chrono::milliseconds wait,
              bool create = true);
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;
  ~WaitingList();

  // Enters picture number of owner, made at now. At the cap another entry gives way first (see
  // above; an entry older than maxAge, when pictures expire, before any other, then one at
  // least minLife old). Returns the number of the picture that gave way, whose files the caller
  // removes; nothing when none had to, none could (full() is then true and nothing is
  // entered), or the list failed.
  std::optional<std::uint32_t> enter(std::uint32_t number, const Owner& owner, std::int64_t now,
                                     std::optional<std::int64_t> maxAge, std::int64_t minLife = 0);
  // Removes the entry of picture number, if there is one.
  void remove(std::uint32_t number);
  // Returns the number of entries.
  std::uint64_t count();
  // Removes every entry for which gone(number) is true, as a sweep does for pictures that no
  // longer exist.
  void removeIf(const std::function<bool(std::uint32_t number)>& gone);

  // True when the last enter() found the list full of pictures younger than its minLife.
  bool full() const { return full_; }
  bool busy() const { return busy_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Entry {
    Owner owner;
    std::int64_t made;
    std::uint32_t number;
    std::uint32_t used;  // 0 for a free slot, else the order of entry (oldest first in a second)
  };
  bool readEntry(std::uint64_t slot, Entry& entry);
  bool writeEntry(std::uint64_t slot, const Entry& entry);
  bool writeCount();
  // The slot of number's entry, or of the free slot where it would go.
  std::optional<std::uint64_t> slotOf(std::uint32_t number, bool& found);
  bool insert(const Entry& entry);
  bool erase(std::uint64_t slot);
  std::optional<std::uint32_t> giveWay(std::int64_t now, std::optional<std::int64_t> maxAge,
                                       std::int64_t minLife);
  void fail(const std::string& what);

  int fd_ = -1;
  std::uint64_t slots_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t sequence_ = 0;
  std::string path_;
  std::string error_;
  bool busy_ = false;
  bool full_ = false;
  bool absent_ = false;
};

}  // namespace vrel::guard

#endif  // VREL_GUARD_WAITING_H_
