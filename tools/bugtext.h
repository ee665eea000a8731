// SPDX-License-Identifier: MIT
// Texts of the admin tool that need no file system: bug headers as `vrelctl new` writes them,
// the checks that `vrelctl check` runs over bug files, and the age of a sweep.
//
// A bug header is six lines, each ended by one line feed. Built from options it has the
// documented layout: title, status, reporter, component, the date it was filed (UTC, YYYY-MM-DD)
// and details; the first five lines are what the bug list shows.
#ifndef VREL_TOOLS_BUGTEXT_H_
#define VREL_TOOLS_BUGTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vrel::admin {

// The lines of a bug header made from options. Each value is one line without its line feed.
struct BugFields {
  std::string title;
  std::string status{store::kOpenStatus};
  std::string reporter;
  std::string component;
  std::string details;
};

// Returns the six-line header of fields filed at now (store::bugHeader). Values are taken as
// given: make them with lineFromValue.
std::string headerFromFields(const BugFields& fields, std::int64_t now);

// How new is given its text: UTF-8, the usual encoding of a terminal, turned into ISO-8859-1;
// or ISO-8859-1 bytes, taken as they are (--latin1).
enum class Encoding { kUtf8, kLatin1 };

// A header line or a whole header in ISO-8859-1, or why the text was refused.
struct HeaderText {
  std::string header;
  // Empty when the text was taken; otherwise what is wrong with it, said of it ("holds a line
  // feed", "is empty", ...), to follow "the value of --title" or "the header".
  std::string error;
};

// Returns value as one stored header line (without its line feed) in ISO-8859-1, as notepost and
// newticket store text (common/entities.h: escapeText): & < > " ' and a backslash as their
// entities, except that "\n" as typed stays the line-feed marker, the documented line break.
// Refused: a line feed, a NUL byte, a control character (common/text.h: isControlByte), a
// character outside ISO-8859-1, and, given as UTF-8, bytes that are not UTF-8.
HeaderText lineFromValue(std::string_view value, Encoding encoding);

// Returns text as a six-line header in ISO-8859-1, each line stored as lineFromValue stores it:
// up to six lines, a last line without its line feed given one, a carriage return before a line
// feed dropped, padded with empty lines to six. Refused: a NUL byte, more than six lines, no line
// with any text, and in a line what lineFromValue refuses.
HeaderText headerFromText(std::string_view text, Encoding encoding);

// One problem that a check found: the line it is on (counted from 1; 0 for the file as a whole)
// and what is wrong, as a short sentence without a full stop.
struct Problem {
  std::int64_t line = 0;
  std::string what;

  bool operator==(const Problem&) const = default;
};

// Most problems listed for one file; a last problem says that more were left out.
inline constexpr std::size_t kMaxProblemsPerFile = 20;

// Returns the problems of a bug file's bytes: a header of fewer than six lines, a NUL byte in the
// bug summary (lines 1 to 5), after the header anything but comment records of four line feeds
// each (an empty line, the name, a digest of 20 characters from space to "{", the comment, none
// holding a NUL byte); in any line a control character other than NUL (isControlByte), which a
// terminal showing the file would act on; in a header line bytes that look like UTF-8 (a lead
// byte 0xC2 to 0xF4 and the continuation bytes it calls for), which ISO-8859-1 text is very
// unlikely to hold. One problem of each kind a line. Empty when the file is sound.
std::vector<Problem> checkBugText(std::string_view bytes);

// Returns "path:line: what" (or "path: what" for line 0) with a line feed.
std::string problemLine(std::string_view path, const Problem& problem);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_BUGTEXT_H_
