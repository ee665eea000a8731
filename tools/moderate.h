// SPDX-License-Identifier: MIT
// The admin tool's moderation commands (comments, hide, restore, hide-bug, restore-bug, ban,
// unban, bans, purge, set), and what init, sweep and check do for the settings, the bans, the
// logs and the moderation archive.
//
// Every rewrite of a bug file happens under the bug file's lock (store/locked.h): the archive
// first and then the bug file when records leave it, the bug file first and then the archive
// when they come back (store/archive.h), so that a comment that notepost appends meanwhile is
// never lost and a rewrite killed half-way leaves a comment in both places, never in neither.
#ifndef VREL_TOOLS_MODERATE_H_
#define VREL_TOOLS_MODERATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/admin.h"

namespace vrel::admin {

// The lock that rewrites of the bans file take, in the data directory.
inline constexpr std::string_view kBansLockName = "bans.lock";

// The lock that every vrelctl rewrite of a bug takes before the bug file's own, so that the
// archive is written by one rewriter at a time (notepost never takes it).
inline constexpr std::string_view kRewriteLockName = "archive.lock";

// How long vrelctl waits for a lock that notepost or another vrelctl holds.
inline constexpr int kAdminLockWaitMs = 20000;

// Returns the help text of the moderation commands, for vrelctl --help.
std::string_view moderationHelp();

// Returns true for the name of a moderation command.
bool isModerationCommand(std::string_view command);

// Runs moderation command on the data directory dir with the arguments after DIR.
Outcome runModeration(std::string_view command, std::string_view dir,
                      const std::vector<std::string_view>& args, std::int64_t now);

// The ISO-8859-1 bytes of a header line that set is given, or why it is refused (said of the
// value: "holds a line feed"), by the rules of new (lineFromValue in tools/bugtext.h): UTF-8
// turned into ISO-8859-1, or with latin1 the bytes as they are.
struct HeaderValue {
  std::string line;
  std::string error;
};
HeaderValue headerValue(std::string_view value, bool latin1);

// Adds the settings file with every default to dir when it has none (never overwrites).
Outcome addSettings(std::string_view dir);

// Removes old captchas (admin::sweep) with their ties and audio, recounts the captchas waiting
// for an answer, and trims the post log and the moderation log to postlog.max_age. olderThan
// missing: captcha.max_age of the settings (its default when the file or the line is missing).
Outcome sweepAll(std::string_view dir, std::optional<std::int64_t> olderThan, std::int64_t now);

// Checks the settings (a missing file is a warning, not a problem), the bans, both logs and the
// moderation archive: one line per problem, as check prints them.
Outcome checkModeration(std::string_view dir);

// Returns check's outcome with checkModeration's lines and status joined to it.
Outcome joinOutcomes(Outcome first, const Outcome& second);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_MODERATE_H_
