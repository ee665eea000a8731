// SPDX-License-Identifier: MIT
// The user-id digest's main form and the final pass that every form shares.
#include "common/digest.h"

#include "common/digest_mix.h"

namespace vrel {

std::string digest::characterize(const Slots& slots) {
  std::string result(kSlots, ' ');
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto widened =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(slots[i])));
    result[i] = static_cast<char>(widened % 92 + 32);
  }
  return result;
}

std::string useridhash(std::string_view id) {
  id = digest::untilZero(id);
  digest::Quiet quiet;
  return digest::characterize(digest::mix(id.data(), id.size(), digest::stepCount(id), quiet));
}

}  // namespace vrel
