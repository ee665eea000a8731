// SPDX-License-Identifier: MIT
// The captchas waiting for an answer, each with the client it was made for, so that a full
// store makes room without looking at the captcha folder.
//
// One file beside the counters holds a fixed table of 2 × cap + 1 entries of kWaitingEntryBytes
// (the picture's number, when it was made, a hash of its client's limit key) after a header
// with their count, placed by the picture's number (open addressing), so that an answer finds
// its entry in one or two reads. At the cap, a new picture takes the place of an expired one
// (the oldest), else of the oldest picture of the client that holds the most: a client holding
// fewer than its share (cap divided by the clients that fill it) keeps its pictures until they
// expire. Every use takes the file's own exclusive lock, never while another lock is held.
// Like the counters the file is no one's data: it is not synced, and one of another size or
// damaged is made anew (the pictures it named are then no one's, and a sweep removes them as
// they expire).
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

inline constexpr std::size_t kWaitingEntryBytes = 24;
inline constexpr std::size_t kWaitingHeaderBytes = 64;

// Returns the size of the file for cap waiting captchas.
std::uint64_t waitingFileBytes(std::uint64_t cap);

// Returns the owner of a client's pictures: a hash of its limit key (0 for no client).
std::uint64_t ownerOf(const std::optional<store::Address>& client);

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
  // above; an entry older than maxAge, when pictures expire, before any other). Returns the
  // number of the picture that gave way, whose files the caller removes; nothing when none
  // had to, or the list failed.
  std::optional<std::uint32_t> enter(std::uint32_t number, std::uint64_t owner, std::int64_t now,
                                     std::optional<std::int64_t> maxAge);
  // Removes the entry of picture number, if there is one.
  void remove(std::uint32_t number);
  // Returns the number of entries.
  std::uint64_t count();
  // Removes every entry for which gone(number) is true, as a sweep does for pictures that no
  // longer exist.
  void removeIf(const std::function<bool(std::uint32_t number)>& gone);

  bool busy() const { return busy_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Entry {
    std::uint64_t owner;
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
  std::optional<std::uint32_t> giveWay(std::int64_t now, std::optional<std::int64_t> maxAge);
  void fail(const std::string& what);

  int fd_ = -1;
  std::uint64_t slots_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t sequence_ = 0;
  std::string path_;
  std::string error_;
  bool busy_ = false;
  bool absent_ = false;
};

}  // namespace vrel::guard

#endif  // VREL_GUARD_WAITING_H_
