// SPDX-License-Identifier: MIT
// The text rules of stored records: how a visitor's form value and mark are written into a bug
// file, the same for a comment and a bug filed from the web.
//
// A bug file is ISO-8859-1 text that is served as HTML and read by admins in a terminal. A value
// is stored decoded, without the control bytes that would drive a terminal (below 0x20 but TAB,
// 0x7F, and 0x80 to 0x9F, the C1 controls of ISO-8859-1), with the five markup characters
// & < > " ' as entities, a sent backslash as "&#92;" and a sent line feed as the two characters
// backslash and n, so that the page can tell the marker from a typed backslash.
#ifndef VREL_COMMON_RECORD_H_
#define VREL_COMMON_RECORD_H_

#include <string>
#include <string_view>

namespace vrel {

// Returns true for the bytes that stored text drops: C0 controls but TAB, DEL, C1 controls.
constexpr bool isDroppedControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

// Returns text with & < > " ' as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
std::string escapeMarkup(std::string_view text);

// Returns a url-encoded form value as a record stores it (the rules above). The result holds
// no line feed.
std::string recordText(std::string_view value);

// Returns a user-id digest as a record stores it: with the five entities of escapeMarkup.
std::string recordMark(std::string_view digest);

}  // namespace vrel

#endif  // VREL_COMMON_RECORD_H_
