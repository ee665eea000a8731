// SPDX-License-Identifier: MIT
// How vrelctl shows stored comments on a terminal, with what the post log knows of each: the
// lines that comments and restore print (and that a listing of held comments can print too).
#ifndef VREL_TOOLS_SHOWN_H_
#define VREL_TOOLS_SHOWN_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "store/postlog.h"

namespace vrel::admin {

// Returns text as a terminal shows it: ISO-8859-1 as UTF-8, control bytes as "?" and tabs as
// spaces, so that a line keeps its columns.
std::string terminalText(std::string_view text);

// Returns stored text (with entities) as a terminal shows it.
std::string shown(std::string_view stored);

// Returns the post-log entries of one bug by record key; none when the log cannot be read.
std::map<std::string, store::PostLogEntry> postLogOf(std::string_view dir, std::string_view bug);

// Returns one line of comments or restore, without its line feed: the number, the name, the
// mark, the comment's first line (cut at 80 bytes) and from log the time and the address ("-"
// where unknown), tab-separated.
std::string recordLine(std::size_t number, std::string_view record,
                       const std::map<std::string, store::PostLogEntry>& log);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_SHOWN_H_
