// SPDX-License-Identifier: MIT
// The per-address limit counters.
//
// The counters live in one file of fixed size (kTableBytes, about 40 MiB whatever the number of
// addresses, sparse until traffic touches it): a header page, then for each kind of event
// kCounterPages pages of 4 KiB. A client's limit key picks, by a hash keyed with a random seed
// made with the table (so that nobody can choose addresses that land on another's counters), one
// page of its kind and kCellsPerKey distinct cells in it. Each cell holds two 16-bit counts, of
// the page's current window and of the one before, and every event raises the current count of
// all the key's cells by one, so that a cell holds at least the sum of the events of the keys that
// share it: addresses that share cells can only raise each other's count, never lower it, and a
// refund lowers exactly the cells its own charge raised. A key's count is the least previous
// count of its cells plus the least current count.
//
// Windows: a limit N/S allows an event while the key's count over the current window (the time
// divided by S) and the whole previous one is below N, so no S seconds anywhere hold more than N
// events, at a window's edge too; a visitor who spent N waits until the window after the next
// one at most (2 S). Each page carries its window's number and length and turns over when first
// touched in a later window (the current counts become the previous ones), so no request ever
// clears more than the pages it touches. The table is no one's data: it is not synced, and a
// table that is missing, of another size or damaged is made anew.
//
// Every use takes the file's exclusive lock for one read of the header page and one read and
// at most one write of each page charged; a guard keeps the file open between its charge and its
// refund, without the lock. When the lock is not had within the wait, busy() says so and
// the caller refuses for now; when the table cannot be opened, read or written, the calls report
// it (failed()) and count nothing, and the caller refuses too (see guard/guard.h).
#ifndef VREL_GUARD_LIMITS_H_
#define VREL_GUARD_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "store/address.h"
#include "store/settings.h"

namespace vrel::guard {

// The kinds of event that are counted per address.
enum class LimitKind : std::uint8_t {
  kCaptchas = 0,  // a captcha made, or its audio fetched
  kWrongAnswers,  // an answer checked (refunded when it was right)
  kComments,      // a comment stored
  kBugs,          // a bug filed from the web
  kSearches,      // a search of the bugs
};
inline constexpr std::size_t kLimitKinds = 5;

// The table's shape: pages of kPageBytes, the header page first, then kCounterPages pages per
// kind; each page holds its window's stamp (16 bytes) and kPageCells cells of two counts (a
// prime number of cells, so that a key's cells are distinct steps of one stride).
inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t kCounterPages = 2048;
inline constexpr std::size_t kPageCells = 1019;
inline constexpr std::size_t kCellsPerKey = 5;
inline constexpr std::size_t kTableHeaderBytes = kPageBytes;
inline constexpr std::size_t kTableBytes =
    kTableHeaderBytes + kLimitKinds * kCounterPages * kPageBytes;
static_assert(16 + kPageCells * 2 * sizeof(std::uint16_t) <= kPageBytes);

// One event of a kind under its limit, counted for the client's key or, with block 56 or 48,
// for the IPv6 block of that many bits around it (store::blockKey()), in the same pages.
struct Charge {
  LimitKind kind;
  store::Limit limit;
  std::uint8_t block = 0;

  bool operator==(const Charge&) const = default;
};

// How long a request waits for the table's lock before it is refused for now: every holder
// does a few page reads and writes, so a longer wait means contention that someone made.
inline constexpr std::chrono::milliseconds kCounterLockWait{1000};

class CounterTable {
 public:
  // Opens the table at path and takes its lock (waiting at most wait). With create, a missing
  // table is made; without it, a missing table counts as a failure. Check busy() and failed()
  // before relying on what the table says.
  CounterTable(const std::string& path, bool create,
               std::chrono::milliseconds wait = kCounterLockWait);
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
  // or none: when any kind has reached its limit over its current and previous window, nothing
  // is counted and the verdict says how long until the key's count of every such kind falls
  // below its limit. Allows everything once the table has failed.
  Verdict charge(const store::Address& key, std::span<const Charge> charges, std::int64_t now);
  Verdict charge(const store::Address& key, std::initializer_list<Charge> charges,
                 std::int64_t now) {
    return charge(key, std::span<const Charge>(charges.begin(), charges.size()), now);
  }

  // Takes back the event that charge counted for the key at now: lowers the cells that charge
  // raised, while its window is still the current or the previous one of their page (later
  // it counts no more anyway), and not when the table was made anew since this object charged.
  void refund(const store::Address& key, const Charge& charge, std::int64_t now);

  // Lets go of the lock and keeps the file open, so that a later use in the same request (a
  // refund) need not open it again; relock() takes the lock back, waiting at most wait. Returns
  // false when it was not had (busy() then says whether the wait ran out; failed() is true).
  void unlock();
  bool relock(std::chrono::milliseconds wait = kCounterLockWait);

  // True when the lock was not had within the wait (failed() is true then too).
  bool busy() const { return busy_; }
  // True once opening, locking, reading or writing the table has failed; error() then holds a
  // line for the error log.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Header;
  struct Page;
  bool readHeader(Header& header);
  // Reads the header's seed unless this lock's hold has read it already. Returns false on a fault.
  bool readSeed();
  bool writeHeader(const Header& header);
  bool readPage(std::size_t offset, Page& page);
  bool writePage(std::size_t offset, const Page& page);
  void fail(const std::string& what);

  int fd_ = -1;
  bool busy_ = false;
  std::optional<std::uint64_t> seed_;         // the header's, read under the lock held now
  std::optional<std::uint64_t> chargedSeed_;  // the seed of this object's last charge
  std::string path_;
  std::string error_;
};

}  // namespace vrel::guard

#endif  // VREL_GUARD_LIMITS_H_
