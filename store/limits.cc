// SPDX-License-Identifier: MIT
// The counter table: its header, the two hashed rows per kind, and the fixed windows.
#include "store/limits.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "store/locked.h"

namespace vrel::store {
namespace {

// Keeps small approximate counters in one file that processes share under an exclusive lock. The
// constructor opens, locks and, where needed, rebuilds the table; the descriptor then stays open
// until destruction. Each public operation reads the header afresh and gives up early once a
// failure is recorded, so the first error decides how later calls answer. Charging passes through
// the window check, then the hashed slots of both rows, and finally the header if it changed.
constexpr std::array<char, 8> kMagic = {'v', 'r', 'e', 'l', 'c', 'n', 't', '1'};
constexpr std::uint16_t kMostCount = 0xffff;
// 2 rows of 60000 two-byte counters: 240000 bytes for each kind.
constexpr std::size_t kRegionBytes = kCounterRows * kCounterSlots * sizeof(std::uint16_t);

// The finaliser of splitmix64: every input bit moves every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// Written to the file as raw bytes, so the field order and sizes are the file format: a change
// here needs another kMagic, or tables already on disk would be read with the wrong meaning.
struct CounterTable::Header {
  std::array<char, 8> magic;
  std::uint64_t seed;
  std::uint64_t outstanding;
  struct Window {
    std::int64_t number;  // the time divided by seconds when the counters were last cleared
    std::uint32_t seconds;
    // Fills the space up to the struct's alignment, so that charge can compare whole headers with
    // memcmp without meeting undefined padding.
    std::uint32_t unused;
  };
  std::array<Window, kLimitKinds> windows;
};

CounterTable::CounterTable(const std::string& path, bool create) : path_(path) {
  // The counters begin at kTableHeaderBytes; a larger header would overwrite the first of them.
  static_assert(sizeof(Header) <= kTableHeaderBytes);
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd_ < 0) {
    fail("cannot be opened");
    return;
  }
  if (!lockWithin(fd_, kLockWait)) {
    fail("cannot be locked");
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail("cannot be read");
    return;
  }
  Header header{};
  // The size is tested first: a file just created is empty, and readHeader would record its short
  // read as a failure, which would prevent the rebuild below.
  bool whole = static_cast<std::size_t>(st.st_size) == kTableBytes && readHeader(header) &&
               header.magic == kMagic;
  // A header that could not be read is no proof of a damaged table, so a read fault leaves the
  // file as it is.
  if (whole || failed()) return;
  // Missing, cut short, grown or not a table at all: a new one, with a new seed.
  header = Header{};
  header.magic = kMagic;
  while (::getrandom(&header.seed, sizeof header.seed, 0) < 0) {
    if (errno != EINTR) {
      fail("cannot be made (no entropy)");
      return;
    }
  }
  // Cutting to 0 first drops old counters even when the size was right; growing again fills the
  // file with zeros. The magic goes in last, so a table whose making was interrupted is not taken
  // for a whole one.
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(kTableBytes)) != 0) {
    fail("cannot be made");
    return;
  }
  writeHeader(header);
}

CounterTable::~CounterTable() {
  if (fd_ >= 0) ::close(fd_);
}

void CounterTable::fail(const std::string& what) {
  // Keeps the first failure only. The text comes from errno, so callers set it themselves after a
  // short transfer, which leaves it unset.
  if (error_.empty()) error_ = path_ + ": " + what + ": " + std::strerror(errno);
}

bool CounterTable::readHeader(Header& header) {
  ssize_t n;
  do {
    n = ::pread(fd_, &header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof header)) return true;
  if (n >= 0) errno = EIO;
  fail("cannot be read");
  return false;
}

bool CounterTable::writeHeader(const Header& header) {
  ssize_t n;
  do {
    n = ::pwrite(fd_, &header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof header)) return true;
  if (n >= 0) errno = ENOSPC;
  fail("cannot be written");
  return false;
}

bool CounterTable::readSlot(std::size_t offset, std::uint16_t& value) {
  ssize_t n;
  do {
    n = ::pread(fd_, &value, sizeof value, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof value)) return true;
  if (n >= 0) errno = EIO;
  fail("cannot be read");
  return false;
}

bool CounterTable::writeSlot(std::size_t offset, std::uint16_t value) {
  ssize_t n;
  do {
    n = ::pwrite(fd_, &value, sizeof value, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof value)) return true;
  if (n >= 0) errno = ENOSPC;
  fail("cannot be written");
  return false;
}

// Gives the byte offset of the key's counter in one row. Kind and row enter the hash with the
// seed, so two keys that collide in one row will rarely collide in the other. For kind 1, row 1
// and index 5 it is 128 + 240000 + (60000 + 5) * 2 = 360138.
std::size_t CounterTable::slotOffset(const Header& header, LimitKind kind, std::size_t row,
                                     const Address& key) const {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, key.bytes.data(), 8);
  std::memcpy(&second, key.bytes.data() + 8, 8);
  std::uint64_t h = mix(header.seed ^ (static_cast<std::uint64_t>(kind) << 8 | row));
  h = mix(h ^ first);
  h = mix(h ^ second);
  auto index = static_cast<std::size_t>(h % kCounterSlots);
  return kTableHeaderBytes + static_cast<std::size_t>(kind) * kRegionBytes +
         (row * kCounterSlots + index) * sizeof(std::uint16_t);
}

// Makes the kind's counters those of the window that now falls in, clearing them when that is
// a new window (or the window's length changed). Returns false on a write failure.
bool CounterTable::startWindow(Header& header, LimitKind kind, const Limit& limit,
                               std::int64_t now) {
  Header::Window& window = header.windows[static_cast<std::size_t>(kind)];
  // The length must not be 0. With 300 seconds, times 900 to 1199 all give window 3.
  std::int64_t number = now / limit.seconds;
  if (window.number == number && window.seconds == limit.seconds) return true;
  static const std::array<char, 65536> zeros{};
  std::size_t start = kTableHeaderBytes + static_cast<std::size_t>(kind) * kRegionBytes;
  // A region takes four full-length writes: three of 65536 bytes and one of 43392. A short write
  // just continues from where it stopped.
  for (std::size_t done = 0; done < kRegionBytes;) {
    std::size_t size = std::min(zeros.size(), kRegionBytes - done);
    ssize_t n = ::pwrite(fd_, zeros.data(), size, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      fail("cannot be written");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Changed in memory only, after the zeros are written; charge saves it. If the process dies in
  // between, the next charge clears the region again instead of counting old events in the new
  // window.
  window.number = number;
  window.seconds = limit.seconds;
  return true;
}

CounterTable::Verdict CounterTable::charge(const Address& key, std::span<const Charge> charges,
                                           std::int64_t now) {
  Verdict verdict;
  Header header{};
  if (failed() || !readHeader(header)) return verdict;
  Header before = header;
  for (const Charge& c : charges) {
    if (!startWindow(header, c.kind, c.limit, now)) return verdict;
    std::uint16_t least = kMostCount;
    for (std::size_t row = 0; row < kCounterRows; ++row) {
      std::uint16_t value = 0;
      // A fresh verdict allows the event, dropping any refusal found for an earlier charge.
      if (!readSlot(slotOffset(header, c.kind, row, key), value)) return Verdict{};
      least = std::min(least, value);
    }
    if (least >= c.limit.count) {
      // The start of the next window: at time 1000 with 300 seconds, (3 + 1) * 300 = 1200, a wait
      // of 200 seconds.
      std::int64_t end = (now / c.limit.seconds + 1) * c.limit.seconds;
      verdict.allowed = false;
      verdict.retryAfter = std::max(verdict.retryAfter, end - now);
    }
  }
  // Counting waits until every charge has passed, hence the second loop over the same slots.
  if (verdict.allowed) {
    for (const Charge& c : charges) {
      for (std::size_t row = 0; row < kCounterRows; ++row) {
        std::size_t offset = slotOffset(header, c.kind, row, key);
        std::uint16_t value = 0;
        if (!readSlot(offset, value)) return Verdict{};
        // A counter at 65535 stays there; adding one would wrap it to 0 and lift the limit.
        if (value < kMostCount && !writeSlot(offset, static_cast<std::uint16_t>(value + 1))) {
          return Verdict{};
        }
      }
    }
  }
  // Reached after a refusal too, since a window may have been started and its counters cleared by
  // then.
  if (std::memcmp(&before, &header, sizeof header) != 0 && !writeHeader(header)) return Verdict{};
  return verdict;
}

void CounterTable::refund(const Address& key, const Charge& charge, std::int64_t now) {
  Header header{};
  if (failed() || !readHeader(header)) return;
  const Header::Window& window = header.windows[static_cast<std::size_t>(charge.kind)];
  // The header may still name an older window, as only charge starts a new one. Those counts are
  // left for the next charge to clear.
  if (window.number != now / charge.limit.seconds || window.seconds != charge.limit.seconds) {
    return;
  }
  for (std::size_t row = 0; row < kCounterRows; ++row) {
    std::size_t offset = slotOffset(header, charge.kind, row, key);
    std::uint16_t value = 0;
    if (!readSlot(offset, value)) return;
    // A saturated counter no longer knows how many it holds: it stays full.
    if (value > 0 && value < kMostCount &&
        !writeSlot(offset, static_cast<std::uint16_t>(value - 1))) {
      return;
    }
  }
}

std::uint64_t CounterTable::outstanding() {
  Header header{};
  if (failed() || !readHeader(header)) return 0;
  return header.outstanding;
}

bool CounterTable::reserveOutstanding(std::uint64_t most) {
  Header header{};
  // A failed table reserves nothing yet answers true, so the caller goes on.
  if (failed() || !readHeader(header)) return true;
  // The lock held since construction keeps this test and the increment together, so two processes
  // cannot both take the last place. With most at 0 every call is refused.
  if (header.outstanding >= most) return false;
  ++header.outstanding;
  writeHeader(header);
  return true;
}

void CounterTable::releaseOutstanding() {
  Header header{};
  // The count is unsigned: without the test for 0, a surplus release would wrap it to a huge
  // number and make reserveOutstanding refuse.
  if (failed() || !readHeader(header) || header.outstanding == 0) return;
  --header.outstanding;
  writeHeader(header);
}

// Replaces the stored number outright, which also corrects the 0 that a rebuilt table starts from.
void CounterTable::setOutstanding(std::uint64_t count) {
  Header header{};
  if (failed() || !readHeader(header)) return;
  header.outstanding = count;
  writeHeader(header);
}

}  // namespace vrel::store
