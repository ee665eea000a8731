// SPDX-License-Identifier: MIT
// How vrelctl changes a bug: the bug held under the rewriters' lock and its file's lock, a plan
// that a killed rewrite left completed first, its whole history read through the record identity
// (store/identity.h), the new history put in place by a planned rewrite, and the line of the
// moderation log that each change appends.
//
// Records are told apart by their serials, never by their bytes: two identical comments stay two
// comments through any hide, restore and purge, and a rewrite killed half-way is completed by the
// next one from its plan.
#ifndef VREL_TOOLS_REWRITE_H_
#define VREL_TOOLS_REWRITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/identity.h"
#include "store/locked.h"
#include "tools/command.h"

namespace vrel::admin {

// A bug held for a rewrite: the rewriters' lock, the bug file's lock and what was read under
// them; recovered names the files that completing a left plan changed.
struct HeldBug {
  std::string id;
  store::LockedFile rewriters;
  store::LockedFile file;
  store::LoadedBug loaded;
  std::vector<std::string> recovered;
  // Why the bug could not be queued for the search index; empty when it was.
  std::string unqueued;
};

// Takes the locks of bug id of dir, completes a rewrite that a killed vrelctl left planned and
// reads the bug. Returns an error line, empty on success; on failure after a recovery that
// changed files, the line says which.
std::string holdBug(std::string_view dir, const std::string& id, HeldBug& bug);

// Puts the history after (header: the bug's real header; removed: as hide-bug leaves it) in place
// of what bug holds. Returns an error line, empty on success; it says which files were changed
// already, or that nothing was. changed gets the files replaced, made or removed.
std::string putHistory(std::string_view dir, const HeldBug& bug, const store::History& after,
                       std::string_view header, bool removed, std::vector<std::string>& changed);

// Returns the line that says which files a step changed: "; changed: A, B", or "" for none.
std::string changedText(const std::vector<std::string>& changed);

// Returns the notes, each with its line feed, that holdBug leaves: a warning when the bug could
// not be queued for the search index, and a note on a plan of a killed rewrite that it
// completed; "" when there was neither.
std::string recoveredNote(const HeldBug& bug);

// Reads a file that may be missing. Returns false with error set when it is there but cannot
// be read.
bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error);

// Returns the bug ids of dir that have a bug file, in order; none, with error set, when bugs/
// cannot be listed (or its listing fails part-way).
std::vector<std::int64_t> bugIds(std::string_view dir, std::string& error);

// Appends the line of a change to the moderation log, with the target (store::markTarget or
// store::addressTarget) of a command aimed at a sender. Returns false, with outcome failed and
// its reason added, when it could not: the change itself is made.
bool appendModLog(std::string_view dir, std::int64_t now, std::string_view command,
                  std::string_view bug, std::uint64_t count, Outcome& outcome,
                  std::string_view target = "");

}  // namespace vrel::admin

#endif  // VREL_TOOLS_REWRITE_H_
