// SPDX-License-Identifier: MIT
#include "common/fold.h"

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(SearchFold, CaseAndAccentsGoFormatControlsAreDropped) {
  struct Case {
    std::u32string text;
    std::u32string folded;
  } cases[] = {
      {U"Caf\u00e9 CAF\u00c9", U"cafe cafe"},
      {U"\u00c6\u00d8\u00c5 \u00df \u00d7\u00f7 \u00ff", U"\u00e6oa \u00df \u00d7\u00f7 y"},
      {U"\u0141\u00f3d\u017a \u0130\u0131 \u0152uvre \u017f", U"lodz ii \u0153uvre s"},
      {U"\u0391\u03a9 \u0416\u0401", U"\u03b1\u03c9 \u0436\u0451"},
      // Soft hyphen, zero-width space and joiner, a bidirectional mark, the byte order mark, a
      // tag character, a combining acute accent.
      {U"in\u00advis\u200bi\u200db\u202ele\ufeff\U000e0041", U"invisible"},
      {U"e\u0301te\u0301", U"ete"},
      // Other characters stay: digits, punctuation, CJK, emoji, a Cyrillic small letter.
      {U"#1 \u4e2d\U0001f600 \u0436", U"#1 \u4e2d\U0001f600 \u0436"},
  };
  for (const Case& c : cases) EXPECT_EQ(searchFolded(c.text), c.folded);
}

TEST(SearchFold, Latin1BytesFoldAsTheirCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    char32_t folded = searchFold(static_cast<char32_t>(byte));
    auto expected = byte == 0xAD ? 0xAD : folded;
    EXPECT_EQ(foldLatin1Byte(static_cast<unsigned char>(byte)), expected) << byte;
  }
}

}  // namespace
}  // namespace vrel
