// SPDX-License-Identifier: MIT
// Character classes as the C locale sees them, for the parsers of requests and files, and the
// control codes that must not reach a terminal.
#ifndef VREL_COMMON_TEXT_H_
#define VREL_COMMON_TEXT_H_

namespace vrel {

// Returns true for the white space of the C locale's isspace: space, tab, LF, VT, FF and CR.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns true for the decimal digits 0 to 9.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns true for the control codes that a terminal may act on when a file is shown: the bytes
// below 0x20 but TAB, DEL (0x7F), and the C1 controls of ISO-8859-1 (0x80 to 0x9F). The line
// feed is among them: callers that read lines meet it only as the end of a line.
constexpr bool isControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || (byte >= 0x7F && byte <= 0x9F);
}

// Returns the letter in lower case for A to Z, any other byte as it is.
constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace vrel

#endif  // VREL_COMMON_TEXT_H_
