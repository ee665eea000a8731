// SPDX-License-Identifier: MIT
// The trace and comparison variants of the user-id digest, over the shared mixing steps.
#include "digestprobe/variants.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "common/digest.h"
#include "common/digest_mix.h"

namespace vrel::digestprobe {
namespace {

// Runs the user-id digest in two printing forms. The trace hands hooks to the shared mixing, which
// print each step's counters and then alter the text being mixed, so its digest can differ from
// the main form's. The comparison leaves its text alone and prints what useridhash returns.
template <typename Number>
void putNumber(Output& out, Number value) {
  // The longest 32-bit value, -2147483648, takes 11 characters, so to_chars has room and its error
  // code needs no check.
  std::array<char, 16> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

// Prints each step and raises every byte once a step has read it.
struct TraceHooks {
  // A view of the caller's bytes, the same memory that mix reads, so a raised byte shows in later
  // steps.
  std::span<char> text;
  Output& out;

  void before(std::int32_t i, std::int32_t hashp, std::uint32_t strp, std::int32_t tloop) {
    out.put("i:");
    putNumber(out, i);
    out.put(" hashp:");
    putNumber(out, static_cast<std::uint32_t>(hashp));
    out.put(" strp:");
    putNumber(out, strp);
    out.put(" tloop:");
    putNumber(out, tloop);
    out.put('\n');
  }
  void mixed(std::size_t index) {
    // Adding in unsigned form and narrowing back makes 255 wrap to 0.
    text[index] = static_cast<char>(static_cast<std::uint8_t>(text[index]) + 1);
  }
};

}  // namespace

std::string traceDigest(std::span<char> text, Output& out) {
  std::string_view id = digest::untilZero(std::string_view(text.data(), text.size()));
  TraceHooks hooks{text.first(id.size()), out};
  // The step count is computed before mixing starts, so raised bytes do not change it.
  digest::Slots slots = digest::mix(id.data(), id.size(), digest::stepCount(id), hooks);
  out.put("Before characterizeing the hash, it was: ");
  for (std::uint8_t slot : slots) {
    // Ends only the printing; characterize below still gets all the slots.
    if (slot == 0) break;
    out.put(static_cast<char>(slot));
  }
  out.put('\n');
  std::string result = digest::characterize(slots);
  out.put("Resulting hash was:");
  out.put(result);
  out.put('\n');
  return result;
}

void compareDigest(std::string_view text, Output& out) {
  out.put("Resulting hash was:");
  out.put(useridhash(text));
  out.put('\n');
}

}  // namespace vrel::digestprobe
