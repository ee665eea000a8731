// SPDX-License-Identifier: MIT
// Decimal numbers as the system reads and writes them.
//
// Numbers in the data directory and in requests are read the way the standard formatted
// conversions "%lld" and "%lu" read them: leading white space is skipped, then an optional sign
// and decimal digits are taken up to the first other byte; a number beyond the range is taken
// as the nearest bound. DecimalScan does that reading on text that arrives in pieces.
#ifndef VREL_COMMON_NUMBER_H_
#define VREL_COMMON_NUMBER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// Reads one decimal number from bytes fed to it in order, one piece or many.
class DecimalScan {
 public:
  // Takes the next bytes of the text. Returns the count of bytes used: fewer than given once
  // the number has ended (the byte after it is not used), all of them otherwise.
  std::size_t feed(std::string_view bytes);

  // Returns true once the number has ended or the text was seen to hold none, so that further
  // bytes change nothing.
  bool settled() const { return state_ == State::kDone; }

  // The number read so far, as "%lld" gives it: nothing if the text holds no digits after its
  // white space and sign, otherwise the value clamped to the signed 64-bit range.
  std::optional<std::int64_t> asInt64() const;

  // The number as "%lu" gives it for a 64-bit unsigned long: a minus sign negates modulo 2^64,
  // and a magnitude beyond the range gives the largest value.
  std::optional<std::uint64_t> asUint64() const;

 private:
  enum class State { kSpace, kSign, kDigits, kDone };
  State state_ = State::kSpace;
  bool negative_ = false;
  bool digits_ = false;
  bool overflow_ = false;
  std::uint64_t magnitude_ = 0;
};

// Reads a "%lld" number at the start of text. Returns nothing when there is none. If end is
// given, it receives the offset just past the number.
std::optional<std::int64_t> scanInt64(std::string_view text, std::size_t* end = nullptr);

// Reads a "%lu" number at the start of text (see DecimalScan::asUint64).
std::optional<std::uint64_t> scanUint64(std::string_view text);

// Reads a "%lld" number at the start of the open file fd, reading only as far as the number
// goes. Returns nothing when the file holds none; a read error ends the text there.
std::optional<std::int64_t> readInt64(int fd);

// Reads a "%lu" number at the start of the open file fd in the same way.
std::optional<std::uint64_t> readUint64(int fd);

// Returns the value of a text that is decimal digits only (no sign, no white space), when it is
// from 1 to the largest signed 64-bit value; nothing for any other text. For ids in requests.
std::optional<std::int64_t> parsePositive(std::string_view text);

// Returns the decimal text of a value, as "%lld" and "%u" print it.
std::string decimal(std::int64_t value);
std::string decimal(std::uint64_t value);

}  // namespace vrel

#endif  // VREL_COMMON_NUMBER_H_
