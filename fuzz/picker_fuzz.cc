// SPDX-License-Identifier: MIT
// Fuzz target: the word picker over arbitrary list bytes and draws, against a model of the pick,
// with the words buffer in a block of its own so that a write past its 30 bytes is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "puzzlemint/words.h"
#include "store/store.h"

namespace {

// The line after the first line feed at or after byte 7 * draw, its first byte taken whatever it
// is; nothing when the list ends before the line feed of the skip or of the word.
std::optional<std::string> line(std::string_view list, std::uint32_t draw) {
  std::uint64_t offset = std::uint64_t{vrel::store::kDrawStride} * draw;
  if (offset >= list.size()) return std::nullopt;
  std::size_t skip = list.find('\n', offset);
  if (skip == std::string_view::npos || skip + 1 >= list.size()) return std::nullopt;
  std::size_t start = skip + 1;
  std::size_t end = list.find('\n', start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(list.substr(start, end - start));
}

std::uint32_t take32(const std::uint8_t*& data, std::size_t& size) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) value = value << 8 | *data;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: adjective draw, noun draw (4 bytes each), the adjective list's length (2 bytes), then
  // the two lists. Small draws are made likely so that picks land inside short lists.
  std::uint32_t adjectiveDraw = take32(data, size);
  std::uint32_t nounDraw = take32(data, size);
  if (adjectiveDraw & 0x80000000u) adjectiveDraw &= 0xFF;
  if (nounDraw & 0x80000000u) nounDraw &= 0xFF;
  std::size_t split = 0;
  for (int i = 0; i < 2 && size > 0; ++i, ++data, --size) split = split << 8 | *data;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  split = std::min(split, rest.size());
  std::string_view adjectives = rest.substr(0, split);
  std::string_view nouns = rest.substr(split);

  auto words = std::make_unique<vrel::puzzlemint::Words>();
  vrel::puzzlemint::MemoryList adjectiveList(adjectives);
  vrel::puzzlemint::MemoryList nounList(nouns);
  vrel::puzzlemint::Pick pick =
      vrel::puzzlemint::pickWords(adjectiveDraw, nounDraw, adjectiveList, nounList, *words);

  std::optional<std::string> adjective = line(adjectives, adjectiveDraw);
  std::optional<std::string> noun = line(nouns, nounDraw);
  bool fits = adjective && noun && adjective->size() + noun->size() + 2 <= words->size();
  bool plain = adjective && noun &&
               adjective->find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
               noun->find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  if (pick == vrel::puzzlemint::Pick::kPicked) {
    if (!fits) abort();
    std::string expected = *adjective + " " + *noun;
    std::string_view got = vrel::puzzlemint::captchaWords(*words);
    // A zero byte inside a word ends the captcha words there.
    if (got != std::string_view(expected).substr(0, got.size())) abort();
    if (expected.find('\0') == std::string::npos && got != expected) abort();
  } else {
    if (vrel::puzzlemint::captchaWords(*words) != "") abort();
    if (fits && plain) abort();
  }
  return 0;
}
