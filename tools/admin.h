// SPDX-License-Identifier: MIT
// The steps behind vrelctl's commands that work on the data directory as a whole: make it, file
// a new bug, expire old captchas and trim the logs, check what the programs rely on. The command
// table of each family is in tools/command.h; these are what its commands run, and what the tests
// call directly.
#ifndef VREL_TOOLS_ADMIN_H_
#define VREL_TOOLS_ADMIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "guard/held.h"
#include "tools/command.h"

namespace vrel::admin {

// Makes the data directory dir with bugs/, captchas/, bugs/lastbug holding 0, and the two word
// lists with the given bytes. What already exists is kept as it is: no file is overwritten.
// Prints nothing when all went well (tools/init.cc).
Outcome init(std::string_view dir, std::string_view adjectives, std::string_view nouns);

// Files a new bug with the six-line header given through store::fileBug (store/newbug.h), which
// takes the next id and puts the bug file and bugs/lastbug in place durably. Prints the new id
// and a line feed (tools/init.cc).
Outcome newBug(std::string_view dir, std::string_view header);

// Adds the settings file with every default to dir when it has none (never overwrites)
// (tools/settings.cc).
Outcome addSettings(std::string_view dir);

// Returns one line per problem of dir's settings file ("path:line: what"); a missing file is a
// warning line ("warning: ...") (tools/settings.cc).
std::string checkSettings(std::string_view dir);

// Removes the captcha pictures (*.png), answer files (*.txt) and temporary answer files (left by
// captcha runs that ended early) in captchas/ that were last changed more than olderThan seconds
// before now (seconds since 1970). Other files, directories and symbolic links are left alone,
// and so is a file that is already gone. Prints nothing when all went well (tools/sweep.cc).
// removed, when given, counts the files removed.
Outcome sweep(std::string_view dir, std::int64_t olderThan, std::int64_t now,
              std::uint64_t* removed = nullptr);

// Removes old captchas (sweep) with their ties and audio, recounts the captchas waiting for an
// answer, and trims the post log and the moderation log to postlog.max_age. olderThan missing:
// captcha.max_age of the settings (its default when the file or the line is missing). A sweep
// with a failed step ends with a line of what its other steps did, or that nothing changed.
Outcome sweepAll(std::string_view dir, std::optional<std::int64_t> olderThan, std::int64_t now);

// Drops the held posts sent more than maxAge seconds before now, as rejected but untaught, and
// says how many (tools/moderation.cc); dropped, when given, counts them.
Outcome sweepHeld(std::string_view dir, std::int64_t maxAge, std::int64_t now,
                  std::uint64_t* dropped = nullptr);

// Checks the word lists against the six rules of the captcha generator, that captchas/ is there,
// bugs/lastbug, every bug file from 1 up to it (checkBugText in tools/bugtext.h) and the names
// in bugs/; prints one line per problem ("file:line: what", or "file: what" for the whole
// file). Status kOk only when there is none (tools/check.cc).
Outcome check(std::string_view dir);

// Checks the search index of dir when it has an index/ folder: a damaged or incomplete index,
// or one behind the bug files that no queued change explains, fails; changes waiting for the
// next search are a note (tools/index.cc).
Outcome checkSearchIndex(std::string_view dir);

// Checks the settings, the bans, both logs and the moderation archive: one line per problem, as
// check prints them. Status kOk when there is none or only warnings (tools/check.cc).
Outcome checkModeration(std::string_view dir);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_ADMIN_H_
