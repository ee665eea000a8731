// SPDX-License-Identifier: MIT
// The desk's form tokens: a POST of triage carries one, so that a page of another site cannot
// make a moderator's browser act (the Origin check is the other half).
//
// A token is 64 lower-case hexadecimal digits of HMAC-SHA256, under the key derived for tokens
// alone from the site's secret, over fixed-length fields: the window (the hour since 1970) as 16
// hexadecimal digits, the name's length as 2, the name padded with NUL bytes to 32. It holds for
// the window it was made in and the one after, so a page loaded just before the hour turns
// still acts.
#ifndef VREL_GUARD_TOKENS_H_
#define VREL_GUARD_TOKENS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "store/secret.h"

namespace vrel::guard {

inline constexpr std::int64_t kTokenWindow = 3600;
inline constexpr std::size_t kTokenLength = 64;

// Returns the token of the moderator name (1 to 32 bytes) at time now.
std::string makeToken(const store::Key& key, std::string_view name, std::int64_t now);

// Returns true when token is name's token of now's window or of the one before, compared in
// constant time.
bool tokenValid(const store::Key& key, std::string_view name, std::string_view token,
                std::int64_t now);

}  // namespace vrel::guard

#endif  // VREL_GUARD_TOKENS_H_
