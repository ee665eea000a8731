// SPDX-License-Identifier: MIT
// How vrelctl changes a bug: the bug opened under its lock with its archives, the new sequence of
// its records written back in the order that keeps every comment somewhere, and the line of the
// moderation log that each change appends.
//
// Every rewrite of a bug file happens under the bug file's lock (store/locked.h): the archive
// first and then the bug file when records leave it, the bug file first and then the archive
// when they come back (store/archive.h), so that a comment that notepost appends meanwhile is
// never lost and a rewrite killed half-way leaves a comment in both places, never in neither.
#ifndef VREL_TOOLS_REWRITE_H_
#define VREL_TOOLS_REWRITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/archive.h"
#include "store/locked.h"
#include "tools/command.h"

namespace vrel::admin {

// A bug opened for a rewrite: its file under its lock, its archives, and the whole sequence of
// its records. For a bug hidden with hide-bug the records are those of archive/<id>.bug and
// any that were appended to the stand-in header since.
struct OpenBug {
  std::string id;
  std::string path;
  // Taken before the bug file's lock: a rewrite that puts records back renames the bug file
  // before it writes the archive, and the new file is not locked yet.
  store::LockedFile rewriters;
  store::LockedFile file;
  std::string bytes;
  store::BugText stored;  // the file as it is
  bool removed = false;   // the file is the stand-in of hide-bug, and the copy is there
  std::string bugCopyPath;
  std::string bugCopy;
  std::string header;  // the bug's real header
  std::string archivePath;
  bool archiveExisted = false;
  std::string archiveBytes;
  store::Sequence sequence;
};

// Reads a file that may be missing. Returns false with error set when it is there but cannot
// be read.
bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error);

// Opens bug id of dir, under its lock when forWrite. Returns an error line, empty on success.
std::string openBug(std::string_view dir, const std::string& id, bool forWrite, OpenBug& bug);

// Makes the archive folder of dir unless it is there. Returns an error line, empty on success.
std::string makeArchiveDir(std::string_view dir);

// Writes the bug's new sequence. When records leave the bug (recordsLeave) the archive is
// written first, the bug's records after; when they come back, the other way round; so that a
// record is always in one place at least. A removed bug's records live in its copy, which takes
// the place of the bug file in that order, and its stand-in, which may have had comments
// appended, is written last. Returns an error line, empty on success.
std::string commitBug(std::string_view dir, OpenBug& bug,
                      const std::vector<store::SequenceItem>& items, bool recordsLeave);

// Returns the bug ids of dir that have a bug file, in order; none, with error set, when bugs/
// cannot be listed.
std::vector<std::int64_t> bugIds(std::string_view dir, std::string& error);

// Appends the line of a change to the moderation log, with the target (store::markTarget or
// store::addressTarget) of a command aimed at a sender. Returns false, with outcome failed and
// its reason added, when it could not: the change itself is made.
bool appendModLog(std::string_view dir, std::int64_t now, std::string_view command,
                  std::string_view bug, std::uint64_t count, Outcome& outcome,
                  std::string_view target = "");

}  // namespace vrel::admin

#endif  // VREL_TOOLS_REWRITE_H_
