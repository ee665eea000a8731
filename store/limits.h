// SPDX-License-Identifier: MIT
// The per-address limit counters and the count of captchas waiting for an answer.
//
// The counters live in one file of fixed size (kTableBytes, under 1 MiB whatever the number of
// addresses): for each kind of event, two rows of 16-bit counters indexed by two hashes of the
// client's limit key, keyed with a random seed made with the table so that nobody can choose
// addresses that land on another's counters. An address's count is the smaller of its two
// counters; addresses that share a counter can only raise each other's count, never lower it.
// Windows are fixed: each kind's counters belong to one window (the time divided by its
// length), and the first event of the next window clears them all. The table is no one's data:
// it is not synced, and a table that is missing, of another size or damaged is made anew.
//
// Every use takes the file's exclusive lock for a few reads and writes. When the table cannot
// be opened, locked, read or written, the calls report it (failed()) and limit nothing: the
// limits guard the site's resources, and refusing every visitor because of a file fault would
// turn it into an outage, while the one-try rule of the captcha still holds.
#ifndef VREL_STORE_LIMITS_H_
#define VREL_STORE_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "store/address.h"
#include "store/settings.h"

namespace vrel::store {

// The kinds of event that are counted per address.
enum class LimitKind : std::uint8_t {
  kCaptchas = 0,  // a captcha made, or its audio fetched
  kWrongAnswers,  // an answer checked (refunded when it was right)
  kComments,      // a comment stored
  kBugs,          // a bug filed from the web
};
inline constexpr std::size_t kLimitKinds = 4;

// Counters per row of one kind, and the rows.
inline constexpr std::size_t kCounterSlots = 60000;
inline constexpr std::size_t kCounterRows = 2;
inline constexpr std::size_t kTableHeaderBytes = 128;
inline constexpr std::size_t kTableBytes =
    kTableHeaderBytes + kLimitKinds * kCounterRows * kCounterSlots * sizeof(std::uint16_t);
static_assert(kTableBytes <= 1024 * 1024);

// One event of a kind under its limit.
struct Charge {
  LimitKind kind;
  Limit limit;
};

class CounterTable {
 public:
  // Opens the table at path and takes its lock (waiting at most kLockWait). With create, a
  // missing table is made; without it, a missing table counts as a failure. Check failed()
  // before relying on what the table says.
  CounterTable(const std::string& path, bool create);
  CounterTable(const CounterTable&) = delete;
  CounterTable& operator=(const CounterTable&) = delete;
  // Releases the lock.
  ~CounterTable();

  // Whether a charge may go on, and if not, for how long the client must wait.
  struct Verdict {
    bool allowed = true;
    std::int64_t retryAfter = 0;  // seconds to the end of the window that refused
  };

  // Counts one event of each charge for the client key at time now (seconds since 1970), all
  // or none: when any kind has reached its limit in its current window, nothing is counted and
  // the verdict says how long until the latest of those windows ends. Allows everything once
  // the table has failed.
  Verdict charge(const Address& key, std::span<const Charge> charges, std::int64_t now);
  Verdict charge(const Address& key, std::initializer_list<Charge> charges, std::int64_t now) {
    return charge(key, std::span<const Charge>(charges.begin(), charges.size()), now);
  }

  // Takes back one counted event of charge for the key, when its window is still the current
  // one (a new window has cleared it already).
  void refund(const Address& key, const Charge& charge, std::int64_t now);

  // The count of captchas waiting for an answer.
  std::uint64_t outstanding();
  // Counts one more waiting captcha unless most are waiting already. Returns false then.
  bool reserveOutstanding(std::uint64_t most);
  // Counts one waiting captcha less (never below 0).
  void releaseOutstanding();
  // Sets the count, as a sweep that has counted the captchas does.
  void setOutstanding(std::uint64_t count);

  // True once opening, locking, reading or writing the table has failed; error() then holds a
  // line for the error log.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Header;
  bool readHeader(Header& header);
  bool writeHeader(const Header& header);
  bool startWindow(Header& header, LimitKind kind, const Limit& limit, std::int64_t now);
  std::size_t slotOffset(const Header& header, LimitKind kind, std::size_t row,
                         const Address& key) const;
  bool readSlot(std::size_t offset, std::uint16_t& value);
  bool writeSlot(std::size_t offset, std::uint16_t value);
  void fail(const std::string& what);

  int fd_ = -1;
  std::string path_;
  std::string error_;
};

}  // namespace vrel::store

#endif  // VREL_STORE_LIMITS_H_
