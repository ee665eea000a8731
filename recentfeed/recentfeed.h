// SPDX-License-Identifier: MIT
// The recent bug list: the newest bugs, at most twenty, highest bug id first; with "before=N"
// in the query string, the same list of the bugs below N, for paging back to older bugs.
//
// For each listed id the list holds the bug file's first five lines (the bug summary), the
// number of comment records that follow the header, and the id; a bug file that cannot be
// opened or read gives an error line instead, and the list goes on.
//
// With the setting cache.max_age, for a cache in front, the list also carries Cache-Control, a
// strong ETag made of bugs/lastbug and the stamps of the files it lists, and their newest
// Last-Modified; a request that already holds the list gets 304 before any bug file is read.
// The list is then made whole before its header, which declares its Content-Length. Without
// the setting every answer is as it always was.
#ifndef VREL_RECENTFEED_RECENTFEED_H_
#define VREL_RECENTFEED_RECENTFEED_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/cgi.h"
#include "common/conditional.h"

namespace vrel::recentfeed {

inline constexpr std::string_view kOpenError = "Error opening bug:";
inline constexpr std::string_view kOpenErrorEnd = "\n<br/>";

// What the program takes from its environment.
struct Request {
  // The N of a "before=N" query (decimal digits, from 1 up); missing without one or when the
  // query is anything else, which lists the newest bugs.
  std::optional<std::int64_t> before;
  Conditions conditions;
};

// Returns the request of a query string; nothing set for an unset or malformed one.
Request parseRequest(std::string_view query);

// Reads the request from the process environment.
Request readRequest();

// Returns the comment count shown for a bug whose file has lineFeeds line feeds after the point
// where its summary stopped: one for the end of the sixth header line, then four per record.
// A file with none of them shows 0.
std::uint32_t commentCount(std::uint64_t lineFeeds);

// Prints lines 1 to 6 of a bug's group to out: the bug summary (the bytes up to the fifth line
// feed or the first NUL byte, whichever comes first, without it), a line feed, the comment count
// and a line feed. Reads fd, an open bug file at its start, to its end: a read that returns less
// than was asked for is taken as the end, as it is for a regular file. Returns false after a read
// error, having printed nothing. The caller keeps and closes fd.
bool printbug(int fd, Output& out);

// Writes the whole response to out, reading the settings, bugs/lastbug and the bug files by their
// paths from the working directory; a settings file that cannot be read gives one line to err.
// Returns the exit status: 1 when bugs/lastbug cannot be opened or the output could not be
// written (out is flushed before it returns), else 0.
int serve(const Request& request, Output& out, int err);

}  // namespace vrel::recentfeed

#endif  // VREL_RECENTFEED_RECENTFEED_H_
