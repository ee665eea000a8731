// SPDX-License-Identifier: MIT
// The rules that a pair of word lists must meet for the word picker to serve them well.
//
// The picker checks only what keeps it within its bounds; these rules say what makes every
// captcha it draws readable, safe to name a file after, and answerable:
//   1. every line ends with a line feed, the last line included, and holds no carriage return;
//   2. no line is empty;
//   3. the longest adjective and the longest noun hold at most 28 bytes together, so that the
//      captcha words fit the 30-byte words buffer;
//   4. the last line of the adjective list begins at byte 1394 or later and that of the noun
//      list at byte 10662 or later, so that a line feed and a whole line follow every offset
//      that the picker can draw;
//   5. no line holds a double quote, a backslash, a dollar sign, a backquote or a slash;
//   6. every pair of words that the picker can pick, sent as a browser sends a form value (the
//      space as a plus sign, a byte other than a letter, a digit or one of "*-._" as a
//      three-character percent escape), fits the 24 characters that a comment's answer takes.
#ifndef VREL_STORE_WORDLISTS_H_
#define VREL_STORE_WORDLISTS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::store {

// Most characters of a captcha answer as the comment form sends it.
inline constexpr std::size_t kAnswerCharacters = 24;

// Returns the problems found in the adjective list and the noun list, given as their whole
// bytes; empty when both meet all six rules. Each problem is one text of the form
// "<file>:<line>: <reason>", with <file> "adj.txt" or "nouns.txt" and <line> counted from 1,
// and holds no line feed. Problems come adjectives first, then by line; a problem that concerns
// both lists (rules 3 and 6) is told at the adjective's line and names the noun's. A line with
// several problems gives one text for each. An empty list is one problem at line 1. No input
// is an error: any bytes are checked.
std::vector<std::string> checkWordLists(std::string_view adjectives, std::string_view nouns);

// Returns the number of characters that bytes take when a browser sends them as a form value:
// 1 for a letter, a digit, "*", "-", ".", "_" or a space (sent as "+"), 3 for any other byte.
std::size_t sentLength(std::string_view bytes);

}  // namespace vrel::store

#endif  // VREL_STORE_WORDLISTS_H_
