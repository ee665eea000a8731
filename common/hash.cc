// SPDX-License-Identifier: MIT
// The djb2 word hash.
#include "common/hash.h"

namespace vrel {

std::uint32_t hash(std::string_view text) {
  std::uint32_t h = 5381;
  for (char c : text) {
    h = (h << 5) + h + static_cast<std::uint8_t>(c);
  }
  return h;
}

}  // namespace vrel
