// SPDX-License-Identifier: MIT
// The counter table: its header, the pages of each kind with their two windows, the cells.
#include "guard/limits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

constexpr std::array<char, 8> kMagic = {'v', 'r', 'e', 'l', 'c', 'n', 't', '2'};
constexpr std::uint16_t kMostCount = 0xffff;

// Where a key's counts of one kind lie: the page's offset in the file and its cells.
struct Place {
  std::size_t offset;
  std::array<std::size_t, kCellsPerKey> cells;
};

Place placeOf(std::uint64_t seed, LimitKind kind, const store::Address& key) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, key.bytes.data(), 8);
  std::memcpy(&second, key.bytes.data() + 8, 8);
  std::uint64_t h = store::mixBits(seed ^ static_cast<std::uint64_t>(kind));
  h = store::mixBits(h ^ first);
  h = store::mixBits(h ^ second);
  const std::uint64_t g = store::mixBits(h ^ 0x9e3779b97f4a7c15ULL);
  Place place{};
  place.offset = kTableHeaderBytes +
                 (static_cast<std::size_t>(kind) * kCounterPages + h % kCounterPages) * kPageBytes;
  // Steps of a stride that is not 0 modulo the prime number of cells never meet again.
  std::size_t cell = static_cast<std::size_t>(g % kPageCells);
  const std::size_t stride = 1 + static_cast<std::size_t>((g >> 32) % (kPageCells - 1));
  for (std::size_t& c : place.cells) {
    c = cell;
    cell = (cell + stride) % kPageCells;
  }
  return place;
}

// The key that a charge counts for: the client's own, or its block's.
store::Address keyOf(const store::Address& key, const Charge& charge) {
  return charge.block == 0 ? key : store::blockKey(key, charge.block);
}

}  // namespace

struct CounterTable::Header {
  std::array<char, 8> magic;
  std::uint64_t seed;
};

struct CounterTable::Page {
  std::int64_t window;  // the time divided by seconds of the current counts
  std::uint32_t seconds;
  std::uint32_t unused;
  struct Cell {
    std::uint16_t previous;
    std::uint16_t current;
  };
  std::array<Cell, kPageCells> cells;

  // Makes the current window the one that number names, when it is a later one of the same
  // length: the counts of the window before it stay as the previous ones.
  void turnTo(std::int64_t number, std::uint32_t length) {
    if (window == number && seconds == length) return;
    if (seconds == length && number < window) return;  // a late request: the page stays
    const bool next = seconds == length && number == window + 1;
    for (Cell& cell : cells) cell = {next ? cell.current : std::uint16_t{0}, 0};
    window = number;
    seconds = length;
  }
};

CounterTable::CounterTable(const std::string& path, bool create, std::chrono::milliseconds wait)
    : path_(path) {
  static_assert(sizeof(Header) <= kTableHeaderBytes && sizeof(Page) <= kPageBytes);
  store::LockedTable table = store::openLockedTable(path, create, wait);
  fd_ = table.fd;
  if (table.absent || table.failure) {
    busy_ = table.busy;
    if (busy_) {
      error_ = store::lockFailureText(path_, store::LockedFile::Opened::kBusy);
    } else {
      fail(std::string(table.failure.value_or("cannot be opened")));
    }
    return;
  }
  Header header{};
  bool whole = table.size == kTableBytes && readHeader(header) && header.magic == kMagic;
  if (whole) seed_ = header.seed;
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
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(kTableBytes)) != 0) {
    fail("cannot be made");
    return;
  }
  if (writeHeader(header)) seed_ = header.seed;
}

void CounterTable::unlock() {
  if (fd_ < 0 || failed()) return;
  ::flock(fd_, LOCK_UN);
  // Another request may make the table anew while it is not held: its seed is read again.
  seed_.reset();
}

bool CounterTable::relock(std::chrono::milliseconds wait) {
  if (fd_ < 0 || failed()) return false;
  if (store::lockWithin(fd_, wait)) return true;
  busy_ = errno == EWOULDBLOCK;
  if (!busy_) {
    fail("cannot be locked");
  } else if (error_.empty()) {
    error_ = store::lockFailureText(path_, store::LockedFile::Opened::kBusy);
  }
  return false;
}

CounterTable::~CounterTable() {
  if (fd_ >= 0) ::close(fd_);
}

void CounterTable::fail(const std::string& what) {
  if (error_.empty()) error_ = path_ + ": " + what + ": " + std::strerror(errno);
}

bool CounterTable::readHeader(Header& header) {
  if (readExactAt(fd_, &header, sizeof header, 0)) return true;
  fail("cannot be read");
  return false;
}

bool CounterTable::readSeed() {
  if (seed_) return true;
  Header header{};
  if (!readHeader(header)) return false;
  seed_ = header.seed;
  return true;
}

bool CounterTable::writeHeader(const Header& header) {
  if (writeExactAt(fd_, &header, sizeof header, 0)) return true;
  fail("cannot be written");
  return false;
}

bool CounterTable::readPage(std::size_t offset, Page& page) {
  if (readExactAt(fd_, &page, sizeof page, offset)) return true;
  fail("cannot be read");
  return false;
}

bool CounterTable::writePage(std::size_t offset, const Page& page) {
  if (writeExactAt(fd_, &page, sizeof page, offset)) return true;
  fail("cannot be written");
  return false;
}

CounterTable::Verdict CounterTable::charge(const store::Address& key,
                                           std::span<const Charge> charges, std::int64_t now) {
  Verdict verdict;
  if (failed() || !readSeed()) return verdict;
  // A key and its blocks may land on one page: it is read once and written once, so that
  // neither charge's counts overwrite the other's.
  std::vector<Place> places(charges.size());
  std::vector<std::size_t> pageOf(charges.size());
  std::vector<std::size_t> offsets;
  std::vector<Page> pages;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    const Charge& c = charges[i];
    places[i] = placeOf(*seed_, c.kind, keyOf(key, c));
    const auto seen = std::find(offsets.begin(), offsets.end(), places[i].offset);
    pageOf[i] = static_cast<std::size_t>(seen - offsets.begin());
    if (seen == offsets.end()) {
      offsets.push_back(places[i].offset);
      pages.emplace_back();
      if (!readPage(places[i].offset, pages.back())) return Verdict{};
    }
    Page& page = pages[pageOf[i]];
    const std::int64_t number = now / c.limit.seconds;
    page.turnTo(number, c.limit.seconds);
    std::uint32_t previous = kMostCount;
    std::uint32_t current = kMostCount;
    for (std::size_t cell : places[i].cells) {
      previous = std::min<std::uint32_t>(previous, page.cells[cell].previous);
      current = std::min<std::uint32_t>(current, page.cells[cell].current);
    }
    if (previous + current >= c.limit.count) {
      // The previous window's events stop counting when this one ends; the current ones when
      // the next one ends.
      const std::int64_t windows = current >= c.limit.count ? 2 : 1;
      const std::int64_t end = (page.window + windows) * c.limit.seconds;
      verdict.allowed = false;
      verdict.retryAfter = std::max(verdict.retryAfter, std::max<std::int64_t>(end - now, 1));
    }
  }
  if (!verdict.allowed) return verdict;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    Page& page = pages[pageOf[i]];
    // A late request (its window before the page's) counts in the page's previous window when
    // that is its own, else in the current one: it never counts for less.
    const bool previous = now / charges[i].limit.seconds + 1 == page.window;
    for (std::size_t cell : places[i].cells) {
      std::uint16_t& count = previous ? page.cells[cell].previous : page.cells[cell].current;
      // A saturated counter no longer knows how many it holds: it stays full.
      if (count < kMostCount) ++count;
    }
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (!writePage(offsets[p], pages[p])) return Verdict{};
  }
  chargedSeed_ = seed_;
  return verdict;
}

void CounterTable::refund(const store::Address& key, const Charge& charge, std::int64_t now) {
  if (failed() || !readSeed()) return;
  // A table made anew since the charge holds none of its counts.
  if (chargedSeed_ && *chargedSeed_ != *seed_) return;
  const Place place = placeOf(*seed_, charge.kind, keyOf(key, charge));
  Page page{};
  if (!readPage(place.offset, page)) return;
  const std::int64_t number = now / charge.limit.seconds;
  if (page.seconds != charge.limit.seconds) return;
  // The charge counted in the current counts when the page's window was its own, in the
  // previous ones when it was the next (see charge()); the page may have turned once since.
  std::uint16_t Page::Cell::*counts = nullptr;
  if (page.window == number) {
    counts = &Page::Cell::current;
  } else if (page.window == number + 1) {
    counts = &Page::Cell::previous;
  } else {
    return;
  }
  for (std::size_t cell : place.cells) {
    std::uint16_t& count = page.cells[cell].*counts;
    if (count > 0 && count < kMostCount) --count;
  }
  writePage(place.offset, page);
}
}  // namespace vrel::guard
