// SPDX-License-Identifier: MIT
// HTTP dates and validators (RFC 9110): the Last-Modified and If-Modified-Since dates, and the
// entity tags of ETag and If-None-Match, for the answers that carry validators.
#ifndef VREL_COMMON_HTTPDATE_H_
#define VREL_COMMON_HTTPDATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// Returns seconds since 1970 as an HTTP date, "Tue, 22 Dec 2026 19:56:06 GMT".
std::string httpDate(std::int64_t seconds);

// Returns the seconds of an HTTP date in that form; nothing for any other text.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// Returns true when an If-None-Match value ("*", or a comma-separated list of entity tags,
// weak or strong) names etag, compared weakly.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// Returns the Cache-Control value of an answer that a shared cache may keep maxAge seconds and
// then hand out stale for as long again while it asks anew.
std::string cacheControl(std::int64_t maxAge);

// The Cache-Control value of an answer that no cache may keep.
inline constexpr std::string_view kNoStore = "no-store";

}  // namespace vrel

#endif  // VREL_COMMON_HTTPDATE_H_
