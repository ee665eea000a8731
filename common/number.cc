// SPDX-License-Identifier: MIT
// Reading and writing of decimal numbers.
#include "common/number.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "common/io.h"
#include "common/text.h"

namespace vrel {
namespace {

// Reads decimal numbers in pieces and writes them as text. A DecimalScan gathers sign, magnitude
// and overflow through feed, and asInt64 or asUint64 turns them into a value at the end. The scan
// functions feed it one text, the read functions blocks of a file. parsePositive does not use it
// and takes the whole text or nothing.
template <typename T>
std::string toText(T value) {
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return std::string(digits.data(), result.ptr);
}

}  // namespace

// Returns the count of bytes used, without the one that ends the number: 2 for "12ab". State lasts
// between calls, so "1" and then "2" read as 12.
std::size_t DecimalScan::feed(std::string_view bytes) {
  std::size_t i = 0;
  for (; i < bytes.size() && state_ != State::kDone; ++i) {
    char c = bytes[i];
    switch (state_) {
      case State::kSpace:
        if (isSpace(c)) break;
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          state_ = State::kSign;
          break;
        }
        [[fallthrough]];
      case State::kSign:
      case State::kDigits:
        if (!isDigit(c)) {
          state_ = State::kDone;
          return i;
        }
        digits_ = true;
        state_ = State::kDigits;
        if (!overflow_) {
          auto digit = static_cast<std::uint64_t>(c - '0');
          constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
          // Tested before multiplying, which could wrap: 1844674407370955161 still takes a 5 but
          // not a 6. After an overflow, further digits are used up without changing the magnitude.
          if (magnitude_ > (kMax - digit) / 10) {
            overflow_ = true;
          } else {
            magnitude_ = magnitude_ * 10 + digit;
          }
        }
        break;
      case State::kDone:
        break;
    }
  }
  return i;
}

std::optional<std::int64_t> DecimalScan::asInt64() const {
  if (!digits_) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative_) {
    // The negative side reaches one further than the positive; anything beyond is clamped.
    if (overflow_ || magnitude_ > kMax + 1) return std::numeric_limits<std::int64_t>::min();
    // Negating while unsigned avoids signed overflow for the lowest value.
    return static_cast<std::int64_t>(0 - magnitude_);
  }
  if (overflow_ || magnitude_ > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude_);
}

std::optional<std::uint64_t> DecimalScan::asUint64() const {
  if (!digits_) return std::nullopt;
  if (overflow_) return std::numeric_limits<std::uint64_t>::max();
  // A minus sign wraps around, so "-1" gives 18446744073709551615.
  return negative_ ? 0 - magnitude_ : magnitude_;
}

std::optional<std::int64_t> scanInt64(std::string_view text, std::size_t* end) {
  DecimalScan scan;
  std::size_t used = scan.feed(text);
  if (end != nullptr) *end = used;
  return scan.asInt64();
}

std::optional<std::uint64_t> scanUint64(std::string_view text) {
  DecimalScan scan;
  scan.feed(text);
  return scan.asUint64();
}

namespace {

// Feeds the start of the open file fd to a scan until the number has ended or the file has.
DecimalScan scanFile(int fd) {
  DecimalScan scan;
  std::array<char, 512> block{};
  while (!scan.settled()) {
    ssize_t n = readSome(fd, block.data(), block.size());
    // A read error ends the scan as the end of the file does, so the digits read before it still
    // count.
    if (n <= 0) break;
    scan.feed(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return scan;
}

}  // namespace

std::optional<std::int64_t> readInt64(int fd) { return scanFile(fd).asInt64(); }

std::optional<std::uint64_t> readUint64(int fd) { return scanFile(fd).asUint64(); }

std::string decimal(std::int64_t value) { return toText(value); }
std::string decimal(std::uint64_t value) { return toText(value); }

std::optional<std::int64_t> parsePositive(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large gives nothing here, where scanInt64 would clamp it; 0 is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace vrel
