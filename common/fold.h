// SPDX-License-Identifier: MIT
// How search compares shown characters: case and accents folded, format controls dropped, the
// same for the text searched (the scan of the bug files and the search index) and the query.
//
// A character folds to one character or to none, never to more, so that a folded text is never
// longer than the text: the letters of ISO-8859-1 and Latin Extended-A lose their case and their
// accents (e -> e, AE -> ae, dotless i -> i; sharp s stays), the capitals of Greek and Cyrillic
// become small, combining accents (U+0300 to U+036F) and the format characters of Unicode
// category Cf (common/unicode.h: soft hyphen, zero-width spaces and joiners, bidirectional
// marks, the byte order mark...) are dropped. Other characters stay as they are. (A stored
// reference to a format character shows as its text, "&#8238;", and is searched as that.)
#ifndef VREL_COMMON_FOLD_H_
#define VREL_COMMON_FOLD_H_

#include <string>
#include <string_view>

namespace vrel {

// Returns true for a character that search drops: a format control or a combining accent.
bool isSearchDropped(char32_t c);

// Returns c folded, or 0 when it is dropped.
char32_t searchFold(char32_t c);

// Returns text with every character folded, the dropped ones left out.
std::u32string searchFolded(std::u32string_view text);

// The byte that a byte of stored ISO-8859-1 text folds to when it stands for itself: the fold
// of its character when that is at most U+00FF, else the byte itself (0xAD, the soft hyphen,
// stays: it is dropped only as a character).
unsigned char foldLatin1Byte(unsigned char byte);

}  // namespace vrel

#endif  // VREL_COMMON_FOLD_H_
