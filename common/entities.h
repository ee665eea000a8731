// SPDX-License-Identifier: MIT
// The entity codec of stored text: how a mark and a text are written into a bug file, their
// exact inverses, and how stored text is shown.
//
// Bug files are ISO-8859-1 text that is served as HTML and read by admins in a terminal. A mark
// (the user-id digest of a record) is stored with the five markup characters & < > " ' as
// "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", the same five that HTML and XML character data
// escape. A text (a name, a comment, a header line filed from the web) also stores a backslash
// as "&#92;" and a line feed as the two characters backslash and n (the line-feed marker), so
// that the page can tell the marker from a typed backslash, and drops the control bytes that
// would drive a terminal (isDroppedControl).
//
// A page sends a character outside ISO-8859-1 as the text "&#N;", which a text stores as
// "&amp;#N;". Shown, such a reference with N decimal, above 255 and a Unicode scalar value is
// that character, unless it is a format character (common/unicode.h: a bidi override, a
// zero-width joiner, ...); anything else shows as typed. The stored bytes never change.
#ifndef VREL_COMMON_ENTITIES_H_
#define VREL_COMMON_ENTITIES_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vrel {

// One entity of stored text and the character it stands for.
struct Entity {
  std::string_view text;
  char character;
};

// The entities of stored text: a mark takes the first kMarkEntities, the five markup characters
// that HTML and XML character data escape; a text takes all. The pages' script decodes the same
// table (site/pages/assets/common.js: unescapeStored), and a test holds the two equal.
inline constexpr std::array<Entity, 6> kEntities = {{{"&amp;", '&'},
                                                     {"&lt;", '<'},
                                                     {"&gt;", '>'},
                                                     {"&quot;", '"'},
                                                     {"&#39;", '\''},
                                                     {"&#92;", '\\'}}};
inline constexpr std::size_t kMarkEntities = 5;

// Returns the entity of c when it is one of the five markup characters, else empty: how markup
// (the pages, the feed's XML) escapes a character.
constexpr std::string_view markupEntity(char32_t c) {
  for (std::size_t i = 0; i < kMarkEntities; ++i) {
    if (static_cast<unsigned char>(kEntities[i].character) == c) return kEntities[i].text;
  }
  return {};
}

// Returns true for the bytes that a stored text drops: C0 controls but TAB, DEL, C1 controls.
constexpr bool isDroppedControl(unsigned char c) { return isControlByte(static_cast<char>(c)); }

// Returns raw (a digest, or any text to put in markup) with & < > " ' as their five entities.
std::string escapeMark(std::string_view raw);

// Returns a stored mark with its five entities decoded, other bytes as they are: the inverse of
// escapeMark.
std::string unescapeMark(std::string_view stored);

// Returns decoded text (a form value as sent) in its stored form: the five entities, "&#92;" for
// a backslash, the line-feed marker for a line feed, the other dropped controls left out. The
// result holds no line feed.
std::string escapeText(std::string_view decoded);

// Returns stored text with its six entities decoded and the line-feed marker as a line feed,
// other bytes as they are: the inverse of escapeText (for a text without the dropped controls).
std::string unescapeText(std::string_view stored);

// Returns stored text with its six entities decoded but the line-feed marker kept as the two
// characters backslash and n, for views that show a text on one line.
std::string unescapeTextEntities(std::string_view stored);

// Returns the characters that stored text shows, as Unicode code points: unescapeText's, each
// byte as the ISO-8859-1 character of that value, and "&amp;#N;" (N of one to seven decimal
// digits, above 255 and no surrogate, at most U+10FFFF, no format character) as U+N.
std::u32string shownText(std::string_view stored);

}  // namespace vrel

#endif  // VREL_COMMON_ENTITIES_H_
