// SPDX-License-Identifier: MIT
// Character classes as the C locale sees them, for the parsers of requests and files.
#ifndef VREL_COMMON_TEXT_H_
#define VREL_COMMON_TEXT_H_

namespace vrel {

// Returns true for the white space of the C locale's isspace: space, tab, LF, VT, FF and CR.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns true for the decimal digits 0 to 9.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the letter in lower case for A to Z, any other byte as it is.
constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace vrel

#endif  // VREL_COMMON_TEXT_H_
