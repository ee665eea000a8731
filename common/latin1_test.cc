// SPDX-License-Identifier: MIT
// Tests of UTF-8 text turned into ISO-8859-1: what is taken, and the first bad character named.
#include "common/latin1.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

using Fault = Latin1::Fault;

// The characters from U+0080 to U+00FF take two bytes in UTF-8 and shrink to one here, as C3 A9
// becomes E9. The last case passes its length, since a string built from the bare literal would
// end at the zero byte.
TEST(Latin1Test, TakesEveryCharacterUpToU00FF) {
  struct Case {
    std::string utf8;
    std::string latin1;
  } cases[] = {
      {"", ""},
      {"plain ASCII ~", "plain ASCII ~"},
      {"Caf\xC3\xA9", "Caf\xE9"},
      {"\xC2\xA0\xC2\xBF\xC3\x80\xC3\xBF", "\xA0\xBF\xC0\xFF"},
      // The C1 controls are in ISO-8859-1; what may stand in a file is for the caller to say.
      {"\xC2\x80\xC2\x9F", "\x80\x9F"},
      {std::string("a\0b\x7F", 4), std::string("a\0b\x7F", 4)},
  };
  for (const Case& c : cases) {
    Latin1 got = latin1FromUtf8(c.utf8);
    // A text that was taken must show neither an error clause nor a fault, as the two are filled
    // in together.
    EXPECT_EQ(got.error, "") << c.utf8;
    EXPECT_EQ(got.fault, Fault::kNone) << c.utf8;
    EXPECT_EQ(got.text, c.latin1) << c.utf8;
  }
}

// Only the first fault is reported: in E9 't' E9 the lead byte E9 wants two continuation bytes,
// meets 't', and the second E9 is not reached.
TEST(Latin1Test, NamesTheFirstBadCharacterAndItsPlace) {
  struct Case {
    std::string utf8;
    Fault fault;
    // Counted in bytes from 0, while the place inside error counts characters from 1. In C3 A9 A9
    // the stray byte is character 2 at offset 2, because the character before it takes two bytes.
    std::size_t offset;
    std::string error;
  } cases[] = {
      {"Caf\xC3\xA9 \xE2\x82\xAC", Fault::kNotLatin1, 6,
       "U+20AC \"\xE2\x82\xAC\" at character 6 is not in ISO-8859-1"},
      {"\xC4\x80", Fault::kNotLatin1, 0, "U+0100 \"\xC4\x80\" at character 1 is not in ISO-8859-1"},
      {"x\xF0\x9F\x90\x9B", Fault::kNotLatin1, 1,
       "U+1F41B \"\xF0\x9F\x90\x9B\" at character 2 is not in ISO-8859-1"},
      {"\xF4\x8F\xBF\xBF", Fault::kNotLatin1, 0,
       "U+10FFFF \"\xF4\x8F\xBF\xBF\" at character 1 is not in ISO-8859-1"},
      // ISO-8859-1 bytes given as they are.
      {"caf\xE9", Fault::kNotUtf8, 3, "the byte 0xE9 at character 4 is not UTF-8"},
      {"\xE9t\xE9", Fault::kNotUtf8, 0, "the byte 0xE9 at character 1 is not UTF-8"},
      // A stray continuation byte, sequences cut short or broken by another byte.
      {"\xC3\xA9\xA9", Fault::kNotUtf8, 2, "the byte 0xA9 at character 2 is not UTF-8"},
      {"ab\xC3", Fault::kNotUtf8, 2, "the byte 0xC3 at character 3 is not UTF-8"},
      {"\xE2\x82", Fault::kNotUtf8, 0, "the byte 0xE2 at character 1 is not UTF-8"},
      {"\xE2\x82x", Fault::kNotUtf8, 0, "the byte 0xE2 at character 1 is not UTF-8"},
      // Overlong forms, surrogates, beyond U+10FFFF, bytes that never start a character.
      {"\xC0\xAF", Fault::kNotUtf8, 0, "the byte 0xC0 at character 1 is not UTF-8"},
      {"\xC1\xBF", Fault::kNotUtf8, 0, "the byte 0xC1 at character 1 is not UTF-8"},
      {"\xE0\x9F\xBF", Fault::kNotUtf8, 0, "the byte 0xE0 at character 1 is not UTF-8"},
      {"\xF0\x8F\xBF\xBF", Fault::kNotUtf8, 0, "the byte 0xF0 at character 1 is not UTF-8"},
      {"\xED\xA0\x80", Fault::kNotUtf8, 0, "the byte 0xED at character 1 is not UTF-8"},
      {"\xF4\x90\x80\x80", Fault::kNotUtf8, 0, "the byte 0xF4 at character 1 is not UTF-8"},
      {"\xF5\x80\x80\x80", Fault::kNotUtf8, 0, "the byte 0xF5 at character 1 is not UTF-8"},
      {"\xFF", Fault::kNotUtf8, 0, "the byte 0xFF at character 1 is not UTF-8"},
  };
  for (const Case& c : cases) {
    Latin1 got = latin1FromUtf8(c.utf8);
    EXPECT_EQ(got.error, c.error) << c.utf8;
    EXPECT_EQ(got.fault, c.fault) << c.utf8;
    EXPECT_EQ(got.offset, c.offset) << c.utf8;
    // The good characters before the fault are dropped too: "caf" is not handed back.
    EXPECT_EQ(got.text, "") << c.utf8;
  }
}

// Several codes sit where the length changes: 0x7F is the last of one byte, 0x7FF of two, 0xFFFF
// of three, and 0x10FFFF the highest there is.
TEST(Latin1Test, CodePointsBecomeUtf8AndBackAgain) {
  struct Case {
    char32_t code;
    std::string_view utf8;
  } cases[] = {{U'a', "a"},
               {0x7F, "\x7F"},
               {0xE9, "\xC3\xA9"},
               {0x7FF, "\xDF\xBF"},
               {0x2019, "\xE2\x80\x99"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x1F600, "\xF0\x9F\x98\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Case& c : cases) {
    // Must start empty on each turn, because appendUtf8 adds to what is there.
    std::string out;
    appendUtf8(out, c.code);
    // C++20 streams do not print a char32_t, so a failing code is shown as a number.
    EXPECT_EQ(out, c.utf8) << static_cast<std::uint32_t>(c.code);
    // The way back exists only up to U+00FF; 0x7FF, for one, would be refused as kNotLatin1.
    if (c.code <= 0xFF) {
      EXPECT_EQ(latin1FromUtf8(out).text, std::string(1, static_cast<char>(c.code)));
    }
  }
}

}  // namespace
}  // namespace vrel
