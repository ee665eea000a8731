// SPDX-License-Identifier: MIT
// The inner workings of the user-id digest: its mixing steps and its final pass.
//
// The main form (common/digest.h) and the digest probe's trace and comparison variants run this
// one mixing loop; the variants hook into it to print each step and, for the trace, to change the
// text as it is read. Only digest.cc and the probe's variants include this header.
#ifndef VREL_COMMON_DIGEST_MIX_H_
#define VREL_COMMON_DIGEST_MIX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vrel::digest {

inline constexpr std::size_t kSlots = 20;

// The 20 bytes of a digest before its final pass.
using Slots = std::array<std::uint8_t, kSlots>;

// Returns text up to its first zero byte: the digest reads an id as a zero-terminated string.
inline std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// Returns the number of mixing steps for text: 20 times its first byte taken as signed 8-bit,
// from -2560 to 2540; 0 for the empty text, whose first byte is its terminator. A count of 0 or
// less means no step at all.
inline std::int32_t stepCount(std::string_view text) {
  if (text.empty()) return 0;
  return 20 * static_cast<std::int32_t>(static_cast<std::int8_t>(text.front()));
}

// Remainders by one fixed divisor, with two multiplications instead of a division per step
// (Lemire's method, exact for every 32-bit dividend and divisor).
class Remainder {
 public:
  // A divisor beyond 32 bits leaves every 32-bit dividend as it is. A divisor of 0 gives 0 for
  // every dividend; the digest never asks for it, as a text of length 0 takes no step.
  explicit Remainder(std::size_t divisor)
      : wide_(divisor > std::numeric_limits<std::uint32_t>::max()),
        divisor_(static_cast<std::uint32_t>(divisor)),
        factor_(wide_ || divisor == 0 ? 0
                                      : std::numeric_limits<std::uint64_t>::max() / divisor_ + 1) {}

  std::uint32_t of(std::uint32_t dividend) const {
    if (wide_) return dividend;
    std::uint64_t fraction = factor_ * dividend;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * divisor_) >> 64);
  }

 private:
  bool wide_;
  std::uint32_t divisor_;
  std::uint64_t factor_;
};

// Hooks that do nothing: the main form's.
struct Quiet {
  void before(std::int32_t /*step*/, std::int32_t /*hashp*/, std::uint32_t /*strp*/,
              std::int32_t /*tloop*/) {}
  void mixed(std::size_t /*index*/) {}
};

// Runs the mixing steps over the n bytes at text (n is at least 1 whenever there is a step) and
// returns the slots. hooks.before(i, hashp, strp, tloop) is called at the start of every step, and
// hooks.mixed(index) right after the slot took the byte at index; a hook that changes that byte
// changes what later steps read, while this step goes on with the byte as it read it.
template <typename Hooks>
Slots mix(const char* text, std::size_t n, std::int32_t tloop, Hooks& hooks) {
  Slots slots{};
  std::int32_t hashp = 0;  // at most 2560 * 128 in size: never overflows
  std::uint32_t strp = 0;
  const Remainder byLength(n);
  for (std::int32_t i = 0; i < tloop; ++i) {
    hooks.before(i, hashp, strp, tloop);
    std::size_t index = byLength.of(strp);
    char b = text[index];
    std::uint8_t& slot = slots[static_cast<std::uint32_t>(hashp) % kSlots];
    slot = static_cast<std::uint8_t>(slot + static_cast<std::uint8_t>(b));
    hooks.mixed(index);
    hashp += static_cast<std::int8_t>(b);
    auto square = static_cast<std::uint32_t>(hashp);
    strp += square * square;
  }
  return slots;
}

// Returns the 20 digest characters of the slots: each slot byte taken as signed 8-bit, widened to
// 32 bits with its sign and read as unsigned, modulo 92, plus 32.
std::string characterize(const Slots& slots);

}  // namespace vrel::digest

#endif  // VREL_COMMON_DIGEST_MIX_H_
