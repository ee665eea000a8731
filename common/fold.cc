// SPDX-License-Identifier: MIT
// Case and accent folding for search, by small tables of the ranges it covers; the format
// characters are common/unicode.h's.
#include "common/fold.h"

#include <string>

#include "common/unicode.h"

namespace vrel {
namespace {

// The combining diacritical marks.
constexpr char32_t kFirstCombining = 0x0300;
constexpr char32_t kLastCombining = 0x036F;

// U+00C0 to U+00FF folded.
constexpr std::u32string_view kLatin1 =
    U"aaaaaa\u00e6ceeeeiiii\u00f0nooooo\u00d7ouuuuy\u00fe\u00df"
    U"aaaaaa\u00e6ceeeeiiii\u00f0nooooo\u00f7ouuuuy\u00fey";

// U+0100 to U+017F folded.
constexpr std::u32string_view kLatinExtendedA =
    U"aaaaaaccccccccdd"
    U"ddeeeeeeeeeegggg"
    U"gggghhhhiiiiiiii"
    U"ii\u0133\u0133jjkk\u0138lllllll"
    U"lllnnnnnnn\u014b\u014boooo"
    U"oo\u0153\u0153rrrrrrssssss"
    U"ssttttttuuuuuuuu"
    U"uuuuwwyyyzzzzzzs";

static_assert(kLatin1.size() == 0x40);
static_assert(kLatinExtendedA.size() == 0x80);

}  // namespace

bool isSearchDropped(char32_t c) {
  return isFormatControl(c) || (c >= kFirstCombining && c <= kLastCombining);
}

char32_t searchFold(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
  if (isSearchDropped(c)) return 0;
  if (c >= 0xC0 && c <= 0xFF) return kLatin1[c - 0xC0];
  if (c >= 0x100 && c <= 0x17F) return kLatinExtendedA[c - 0x100];
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic capitals
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::u32string searchFolded(std::u32string_view text) {
  std::u32string folded;
  folded.reserve(text.size());
  for (char32_t c : text) {
    if (char32_t f = searchFold(c)) folded += f;
  }
  return folded;
}

unsigned char foldLatin1Byte(unsigned char byte) {
  if (byte == 0xAD) return byte;
  char32_t f = searchFold(byte);
  return f <= 0xFF ? static_cast<unsigned char>(f) : byte;
}

}  // namespace vrel
