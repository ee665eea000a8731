// SPDX-License-Identifier: MIT
// Stored text as HTML, the way the pages' scripts show it (site/pages/assets/common.js): the
// display rule of common/entities.h (shownText) gives the characters, which go out in UTF-8 with
// the five markup characters escaped. A line of a bug's summary keeps a stored line break as
// the two characters backslash and n; a details text or a comment shows it as a <br>, and its
// web addresses and bug references ("bug 12", "bug #12", "#12") as links.
#ifndef VREL_BUGPAGE_HTML_H_
#define VREL_BUGPAGE_HTML_H_

#include <string>
#include <string_view>

namespace vrel::bugpage {

// Appends raw (ISO-8859-1 bytes taken as characters, as a bug id or a generated text) to out
// with the five markup characters as entities, in UTF-8.
void appendEscaped(std::string& out, std::string_view raw);

// Appends stored text shown on one line (a title, a summary line, a name, a mark) to out.
void appendLine(std::string& out, std::string_view stored);

// Appends stored text shown with its line breaks and links (details, a comment) to out.
void appendText(std::string& out, std::string_view stored);

// Returns the characters of stored text shown on one line.
std::u32string lineChars(std::string_view stored);

// Appends characters to out in UTF-8, the five markup characters as entities. The controls that
// are no HTML text (all but TAB and LF) are left out, and a noncharacter shows as the reference
// that named it ("&#65535;"), as typed.
void appendChars(std::string& out, std::u32string_view chars);

}  // namespace vrel::bugpage

#endif  // VREL_BUGPAGE_HTML_H_
