// SPDX-License-Identifier: MIT
// The bug page: one bug file, sent whole and unchanged after the CGI header.
//
// The bug is named by "id=" and a decimal id at the start of the query string. Ids above the
// highest bug id in bugs/lastbug are refused; the refusals come in a fixed order, each a short
// text after the CGI header.
//
// With the setting cache.max_age, for a cache in front, the page also carries Cache-Control, a
// strong ETag made of bugs/lastbug's id and the bug file's stamp, and the file's Last-Modified;
// a request that already holds the page gets 304 before the bug file is read, and a refusal
// says that no cache may keep it. The page then declares its Content-Length, the file's size
// when it was opened, and sends exactly that many bytes, so that a read that fails after the
// header leaves an answer that every server and cache sees cut short. Without the setting every
// answer is as it always was.
#ifndef VREL_TICKETPAGE_TICKETPAGE_H_
#define VREL_TICKETPAGE_TICKETPAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/conditional.h"

namespace vrel::ticketpage {

inline constexpr std::string_view kNoHighestId = "Error finding file id";
inline constexpr std::string_view kInvalid = "Invalid!";
inline constexpr std::string_view kNoBugFile = "Unable to open bug file!";

// What the program takes from its environment.
struct Request {
  // QUERY_STRING, empty when unset.
  std::string query;
  Conditions conditions;
};

// Reads the request from the process environment.
Request readRequest();

// Returns the bug id that the query asks for: the "%lld" number right after an "id=" at the
// query's very start, clamped to the 64-bit range; 0 when the query has no such number.
std::int64_t requestedId(std::string_view query);

// Writes the whole response for request to the file descriptor out, reading the settings,
// bugs/lastbug and the bug file by their paths from the working directory; a settings file that
// cannot be read gives one line to err, and with cache.max_age so does a bug file that fails
// to read after the header. Returns the exit status: 0 once the bug file (or 304) has been sent, 1
// after a refusal, a read error or a failed write.
int serve(const Request& request, int out, int err);

}  // namespace vrel::ticketpage

#endif  // VREL_TICKETPAGE_TICKETPAGE_H_
