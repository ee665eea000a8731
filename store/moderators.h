// SPDX-License-Identifier: MIT
// The moderators file: who may use the desk (triage). The web server checks the password against
// it; triage checks that the name the server passes is still in it.
//
// DIR/moderators holds one "NAME:HASH\n" line per moderator, as htpasswd writes them: NAME of 1
// to 32 characters from [A-Za-z0-9._-], HASH a bcrypt hash ("$2y$", cost 10 or more). It is made
// with mode 0640 (the web server's group reads it), is never served, and is rewritten whole under
// the lock of moderators.lock by vrelctl alone.
#ifndef VREL_STORE_MODERATORS_H_
#define VREL_STORE_MODERATORS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vrel::store {

inline constexpr std::string_view kModeratorsName = "moderators";
inline constexpr std::string_view kModeratorsLockName = "moderators.lock";
inline constexpr mode_t kModeratorsMode = 0640;
inline constexpr std::size_t kModeratorNameMax = 32;

// Returns true for a moderator's name: 1 to 32 characters from [A-Za-z0-9._-].
bool isModeratorName(std::string_view name);

// Returns true for a hash that the file holds: "$2y$", two decimal digits of cost from 10 to
// 31, "$" and 53 characters of bcrypt's base-64 alphabet.
bool isModeratorHash(std::string_view hash);

struct Moderator {
  std::string name;
  std::string hash;
  bool operator==(const Moderator&) const = default;
};

// The moderators of a file's text, and the numbers (from 1) of the lines that are none.
struct ParsedModerators {
  std::vector<Moderator> moderators;
  std::vector<std::size_t> badLines;
};

// Returns the moderators of text: every line "NAME:HASH" with a name and a hash as above; a
// blank line is passed over, any other line is a bad one. A name given twice counts once (its
// first line), as the web servers take the first.
ParsedModerators parseModerators(std::string_view text);

// Returns the file's text for moderators, one line each, in order.
std::string moderatorsText(const std::vector<Moderator>& moderators);

// Returns true when name is one of the moderators in text.
bool isModerator(std::string_view text, std::string_view name);

}  // namespace vrel::store

#endif  // VREL_STORE_MODERATORS_H_
