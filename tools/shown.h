// SPDX-License-Identifier: MIT
// How vrelctl shows stored comments on a terminal, with what the post log knows of each: the
// lines that comments and restore print (and that a listing of held comments can print too).
#ifndef VREL_TOOLS_SHOWN_H_
#define VREL_TOOLS_SHOWN_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "store/identity.h"
#include "store/postlog.h"

namespace vrel::admin {

// Returns text as a terminal shows it: ISO-8859-1 as UTF-8, control bytes as "?" and tabs as
// spaces, so that a line keeps its columns.
std::string terminalText(std::string_view text);

// Returns stored text as a terminal shows it, in UTF-8: the characters the pages show (common/
// entities.h: shownText, so a stored "&amp;#8217;" is U+2019), a line break as the two
// characters backslash and n, control codes as "?" and tabs as spaces.
std::string shown(std::string_view stored);

// The post-log entries of one bug: by serial, and by record key for lines written before serials.
struct BugPostLog {
  std::map<std::uint64_t, store::PostLogEntry> bySerial;
  std::map<std::string, store::PostLogEntry> byKey;
};

// Returns the post-log entries of one bug; none when the log cannot be read.
BugPostLog postLogOf(std::string_view dir, std::string_view bug);

// Returns one line of comments or restore, without its line feed: the number, the name, the
// mark, the comment's first line (cut at 80 bytes), the time it was sent (from log, else the
// time the record identity keeps) and the address from log ("-" where unknown), tab-separated.
// An entry finds its post-log line by its serial, or by its key in a line without one.
std::string recordLine(std::size_t number, const store::Entry& entry, const BugPostLog& log);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_SHOWN_H_
