// SPDX-License-Identifier: MIT
// The moderation archive: comments and bugs that an admin has hidden, kept whole so that they
// can be put back, in a folder of the data directory that is never served.
//
// archive/<id> holds the hidden comment records of bug <id>: a first line "vrel-archive 1",
// then per record a line "<position> <hidden UTC time> <length>" and the record's bytes exactly
// (length bytes, ending in a line feed). Position is the record's place, counted from 0, in the
// bug's whole sequence: the records of the bug file and of its archive merged in their original
// order. Appends only add at the sequence's end and a move between file and archive leaves the
// sequence as it was, so the positions stay right and a restored record goes back where it was.
// archive/<id>.bug holds the whole file of a bug hidden with `vrelctl hide-bug`.
//
// Both are written whole (temporary file, fsync, rename, directory fsync) while the bug file's
// lock is held. A hide writes the archive first and then the bug file, a restore the bug file
// first and then the archive, so a rewriter killed in between leaves a record in both, never in
// neither. Such a double is found by its place: the file's record that stands where the archived
// record would go has the same bytes. Two records of equal bytes in a row cannot be told from a
// double; taking one of them for it drops only a copy that the file still holds.
#ifndef VREL_STORE_ARCHIVE_H_
#define VREL_STORE_ARCHIVE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entities.h"
#include "store/bugfile.h"

namespace vrel::store {

struct ArchivedRecord {
  std::uint64_t position = 0;
  std::int64_t hidden = 0;  // seconds since 1970
  std::string bytes;
  bool operator==(const ArchivedRecord&) const = default;
};

// Returns the archive text of records (sorted by position).
std::string archiveText(const std::vector<ArchivedRecord>& records);

// The records of an archive's text, or why it cannot be read (with the line).
struct ParsedArchive {
  std::vector<ArchivedRecord> records;
  std::string error;  // empty when the text was whole
};
ParsedArchive parseArchive(std::string_view text);

// One record of a bug's whole sequence.
struct SequenceItem {
  bool hidden = false;
  std::int64_t hiddenAt = 0;
  std::string bytes;
};

// A bug's whole sequence, and how many archived records were doubles of file records (dropped
// from the sequence: the file's copy stands in it).
struct Sequence {
  std::vector<SequenceItem> items;
  std::uint64_t doubles = 0;
};

// Returns the merge of the file's records and the archive's.
Sequence mergeSequence(const std::vector<std::string>& records,
                       const std::vector<ArchivedRecord>& archived);

// Returns the file records (not hidden, in order) and the archive records (hidden, with their
// positions in items) of a sequence.
std::vector<std::string> visibleRecords(const std::vector<SequenceItem>& items);
std::vector<ArchivedRecord> hiddenRecords(const std::vector<SequenceItem>& items);

// Paths of bug id's archive files in the data directory dir.
std::string archivePath(std::string_view dir, std::string_view id);
std::string archivedBugPath(std::string_view dir, std::string_view id);

// archive/<id>.torn keeps, appended whole one after another, the unfinished last records that
// notepost cut off bug id's file before it appended (a crash before their sync left them; none
// was ever acknowledged), for the admin to look at.
inline constexpr std::string_view kTornSuffix = ".torn";
std::string tornPath(std::string_view dir, std::string_view id);

}  // namespace vrel::store

#endif  // VREL_STORE_ARCHIVE_H_
