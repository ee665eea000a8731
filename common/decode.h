// SPDX-License-Identifier: MIT
// The form value decoder: turns one value of a URL-encoded form, as the browser sent it, into the
// text that the system stores or looks up.
//
// A plus sign becomes a space, a percent escape the byte that it names, and a line break the two
// characters backslash and n, so that a decoded value never spans more than one line: a comment
// record keeps one field per line. The decoder keeps no state between calls.
#ifndef VREL_COMMON_DECODE_H_
#define VREL_COMMON_DECODE_H_

#include <string>
#include <string_view>

namespace vrel {

// The text printed after the CGI header when a result cannot be allocated.
inline constexpr std::string_view kAllocationFailed = "Failed to allocate memory!\n";

// Returns the decoded value. The value is read up to its end or its first zero byte, whichever
// comes first, and never past it. Malformed escapes are no error: "%zz" ends the value like "%00",
// "%4g" gives the byte 4. The result holds no line feed and no zero byte, and is never longer than
// the value plus one byte per raw line feed in it. If the result cannot be allocated, this reports
// allocationFailed() and does not return.
std::string replaceHTML(std::string_view value);

// Returns the decoded value as replaceHTML does, except that a line feed, raw or escaped, stays
// one line feed byte; the caller chooses how to mark it.
std::string decodeKeepingLineFeeds(std::string_view value);

// Prints the CGI header and kAllocationFailed to standard output and ends the process at once with
// status 1: nothing buffered elsewhere is flushed and no further file is written.
[[noreturn]] void allocationFailed();

// For tests: makes the next allocation of replaceHTML fail as if memory had run out.
void failNextDecodeAllocation();

}  // namespace vrel

#endif  // VREL_COMMON_DECODE_H_
