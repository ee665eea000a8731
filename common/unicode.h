// SPDX-License-Identifier: MIT
// The format characters of Unicode (general category Cf, as of Unicode 15): characters that
// draw nothing themselves but change how the text around them is shown, such as the bidi
// overrides and isolates that make a comment read backwards, the zero-width joiners and spaces,
// and the tag characters. The display rule shows a reference to one of them as its text rather
// than as the character (common/entities.h: shownText).
//
// The pages' script keeps a copy of the table (site/pages/assets/common.js: FORMAT_CONTROLS);
// tests/format_controls_test.cc checks that the two are equal, and tests/browser/common.test.mjs
// that the script's equals the category Cf of the Unicode data that Node carries.
#ifndef VREL_COMMON_UNICODE_H_
#define VREL_COMMON_UNICODE_H_

#include <array>

namespace vrel {

// A range of code points, both ends included.
struct CodeRange {
  char32_t first;
  char32_t last;
};

inline constexpr std::array<CodeRange, 21> kFormatControls = {{
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right, right-to-left marks
    {0x202A, 0x202E},    // bidi embeddings and overrides, and their pop
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // bidi isolates and their pop, deprecated format characters
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beams, ties, slurs and phrases
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
}};

// Returns true for a format character (see above).
constexpr bool isFormatControl(char32_t c) {
  for (const CodeRange& range : kFormatControls) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace vrel

#endif  // VREL_COMMON_UNICODE_H_
