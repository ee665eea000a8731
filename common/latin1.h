// SPDX-License-Identifier: MIT
// UTF-8 text, the usual encoding of a terminal, turned into the ISO-8859-1 bytes that bug files
// hold, and characters turned into UTF-8 for the readers that show them.
#ifndef VREL_COMMON_LATIN1_H_
#define VREL_COMMON_LATIN1_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {

// Text turned into ISO-8859-1, or where and why it could not be.
struct Latin1 {
  enum class Fault {
    kNone,
    // A character above U+00FF.
    kNotLatin1,
    // Bytes that are not UTF-8.
    kNotUtf8,
  };
  // The ISO-8859-1 bytes, one per character; empty when refused.
  std::string text;
  Fault fault = Fault::kNone;
  // The first bad character: `U+20AC "€"` (kNotLatin1), or `the byte 0xE9` (kNotUtf8).
  std::string shown;
  // Its place, counted in characters from 1, and its byte offset in the text given.
  std::size_t character = 0;
  std::size_t offset = 0;
  // One clause naming the bad character and its place: `U+20AC "€" at character 6 is not in
  // ISO-8859-1`, or `the byte 0xE9 at character 4 is not UTF-8`. Empty when the text was taken.
  std::string error;
};

// Returns utf8 as ISO-8859-1: each character from U+0000 to U+00FF becomes the byte of that
// value. A character above U+00FF, or bytes that are not UTF-8 (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a value above U+10FFFF), refuse the whole
// text.
Latin1 latin1FromUtf8(std::string_view utf8);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate) to out.
void appendUtf8(std::string& out, char32_t code);

}  // namespace vrel

#endif  // VREL_COMMON_LATIN1_H_
