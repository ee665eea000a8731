// SPDX-License-Identifier: MIT
// UTC times as the data directory writes them: "2026-12-22T19:56:06Z" in the logs and the
// moderation archive, and its first ten characters as the date line of a bug header.
#ifndef VREL_COMMON_UTCTIME_H_
#define VREL_COMMON_UTCTIME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// Length of the date at the start of utcText's form: "YYYY-MM-DD".
inline constexpr std::size_t kUtcDateLength = 10;

// Returns the UTC time of seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ".
std::string utcText(std::int64_t seconds);

// Returns the seconds of a time in utcText's form; nothing for any other text.
std::optional<std::int64_t> parseUtcText(std::string_view text);

}  // namespace vrel

#endif  // VREL_COMMON_UTCTIME_H_
