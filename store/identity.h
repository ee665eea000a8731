// SPDX-License-Identifier: MIT
// Record identity: which comment record is which, whatever rewrites moved it and whatever its
// bytes. Every record of a bug has a serial, unique within the bug and never given twice (its
// place in the bug's whole append history, as the archive's positions were), and the time it
// was stored (none for records older than this file). Two records of the same bytes are two
// records with a serial and a time each; nothing is ever told apart by its bytes.
//
// FILES. The bug file keeps its format. Beside it, in the folder records/ of the data directory
// (never served, so dates are not published in bulk and nothing there names a sender):
//
//   records/<id>        the sidecar: "vrel-records 1 <next>\n", then one line per live record
//                       of the bug, in file order: "<serial> <stored> <end> <key>\n". stored is
//                       seconds since 1970 or "-"; end is the length of the bug's record bytes
//                       (everything after the six header lines) up to and including this record;
//                       key is the record's FNV-1a 64 in 16 hexadecimal digits (recordKey).
//                       next is at least one above every serial ever given in the bug, hidden
//                       and forgotten records included.
//   archive/<id>        the moderation archive, version 2: "vrel-archive 2\n", then per hidden
//                       record "<serial> <stored UTC or -> <hidden UTC> <length>\n" and its bytes.
//                       Version 1 ("<position> <hidden UTC> <length>") is still read: its
//                       position is the serial, it has no stored time.
//   records/<id>.plan   only while a rewrite runs (or after one was killed): what it puts in
//                       place, in order (see REWRITES).
//   <file>.next         the new bytes of each file a planned rewrite replaces, beside it.
//
// The live records are the bug file's records; for a bug hidden with hide-bug (stand-in header
// with status "removed" and archive/<id>.bug present) those of archive/<id>.bug followed by any
// of the stand-in. end counts record bytes only, so a header change (set) and the move of the
// records between bug file and copy (hide-bug, restore-bug) leave the sidecar true.
//
// READING (mergeHistory). Line i of the sidecar describes live record i when its end and key
// are those of record i; the lines are taken as far as they all match. Records after that (an
// append killed between its record and its line, or records appended while a killed rewrite's
// plan was left, or a file mended by hand) take the next serials in file order, counting from
// max(next, every serial in the sidecar and the archive + 1), with no time. An appender gives
// its record exactly that serial, so a line that never reached the disk only loses the time.
// A last line without its line feed (an append killed mid-write) is ignored. A bug without a
// sidecar (older than this file) gives its records the lowest serials that the archive does not
// hold, in order: with no archive 0..n-1, with a version-1 archive each record's old place. An
// archived serial that the file's records hold too is a copy and is dropped (the file's stands);
// bytes alone never make a copy.
//
// APPENDING (appendIdentity), under the bug file's lock, after the record is durable: one write
// of the record's line to the sidecar opened with O_APPEND, then fdatasync. The serial is found
// from the sidecar's first and last line and the bug bytes after the last line's end, so the
// cost does not grow with the bug. A cut-short last line is cut off first. No line is written
// while a plan is left (the record then takes its serial by the rule above). A bug without a
// sidecar gets one, whole, with lines for all its records (once per bug).
//
// REWRITES (rewriteBug: hide, restore, purge, hide-bug, restore-bug, set), under the rewriters'
// lock and then the bug file's lock, after recoverBug:
//   1. Each file that changes gets its new bytes in <file>.next, synced; their folders synced.
//   2. The plan is written to records/<id>.plan.new, synced, renamed to records/<id>.plan,
//      records/ synced. It lists the length and key of the bug file's record bytes as read, and
//      per file "put <file> <length> <key>" (rename <file>.next over it) or "drop <file>".
//   3. Each step in order: the rename (or unlink), then its folder synced. Records that leave
//      the bug file are put in the archive first; records that come back are put in the bug
//      file before the archive loses them, so a reader without the plan sees each record at
//      least once.
//   4. The plan is removed and records/ synced.
// A change of one file only skips the plan: step 1 and 3 for it make one atomic replacement.
//
// CRASH REASONING. Before the plan's rename reaches the disk nothing is in place: stray
// .next files are ignored and overwritten by the next rewrite. Once the plan is on disk every
// .next file it names is whole and synced (their folders were synced first), so the state can
// always be rolled forward: a step whose .next file is still there has not happened (rename is
// atomic and its folder is synced before the next step), one whose .next is gone has. Rolling
// forward (recoverBug) repeats the steps not made, checking each .next file and each file in
// place against its length and key from the plan; the only file that can have changed since is
// the bug file, by appends made after the rewriter died: when its .next is still there, the
// bytes beyond the plan's old record bytes are copied onto the end of the .next before its
// rename; when it is gone, they stand after the new records already. Either way they are
// records after the sidecar's lines and take fresh serials, no time. A rewrite killed again
// during recovery leaves the plan, and recovery starts over. Anything that matches neither the
// old nor the new state is outside interference: recovery stops and says which file; nothing
// is guessed.
//
// Readers take no lock: readHistory reads the bug file, the copy, the sidecar and the archive,
// and while a plan is there the state it puts in place (each .next still there instead of its
// file, and the comments appended since after the new bug file's), which recovery will make
// the same. It takes what it read as one state when no file was renamed meanwhile, trying a
// few times. The pages and feeds read the bug file through openBugForReaders, which gives them
// the same planned bug file, so that no record is hidden by the admin's listing (which follows
// the plan) and missing from the page (which would not): a restore's plan puts the record back
// before its bug file is renamed.
#ifndef VREL_STORE_IDENTITY_H_
#define VREL_STORE_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/archive.h"
#include "store/locked.h"

namespace vrel::store {

// The folder of the sidecars and plans in the data directory (never served).
inline constexpr std::string_view kRecordsName = "records";
// The suffix of a planned rewrite's new bytes beside the file they replace.
inline constexpr std::string_view kNextSuffix = ".next";
inline constexpr std::string_view kPlanSuffix = ".plan";

// Paths of bug id's sidecar and plan in the data directory dir.
std::string sidecarPath(std::string_view dir, std::string_view id);
std::string planPath(std::string_view dir, std::string_view id);

// Returns the FNV-1a 64 of bytes (the number whose text recordKey gives).
std::uint64_t recordHash(std::string_view bytes);

// ---- The sidecar's text.

struct IdentityLine {
  std::uint64_t serial = 0;
  std::optional<std::int64_t> stored;
  std::uint64_t end = 0;
  std::uint64_t key = 0;
  bool operator==(const IdentityLine&) const = default;
};

struct Sidecar {
  std::uint64_t next = 0;
  std::vector<IdentityLine> lines;
  bool operator==(const Sidecar&) const = default;
};

// Returns one line of a sidecar, with its line feed.
std::string identityLineText(const IdentityLine& line);
// Returns the first line of a sidecar, with its line feed.
std::string sidecarHead(std::uint64_t next);
// Returns the whole sidecar.
std::string sidecarText(const Sidecar& sidecar);

// What a sidecar's text holds: the lines up to the first that is malformed or out of order
// (error then names it, with its line number), and whether it ends in a line cut short.
struct ParsedSidecar {
  Sidecar sidecar;
  bool tornTail = false;
  std::size_t wholeBytes = 0;  // bytes up to the last line feed
  std::string error;
};
ParsedSidecar parseSidecar(std::string_view text);

// ---- The archive's text, version 2 (and version 1 read).

struct HiddenRecord {
  std::uint64_t serial = 0;
  std::optional<std::int64_t> stored;
  std::int64_t hiddenAt = 0;
  std::string bytes;
  bool operator==(const HiddenRecord&) const = default;
};

// Returns the archive text (version 2) of records, sorted by serial.
std::string archiveTextV2(const std::vector<HiddenRecord>& records);

// The records of an archive of either version, or why it cannot be read (with the line).
struct ParsedHidden {
  int version = 2;
  std::vector<HiddenRecord> records;
  std::string error;
};
ParsedHidden parseAnyArchive(std::string_view text);

// ---- A bug's whole history in memory.

struct Entry {
  std::uint64_t serial = 0;
  std::optional<std::int64_t> stored;
  bool hidden = false;
  std::int64_t hiddenAt = 0;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};

// Every record of a bug, live or hidden, by serial; next is above every serial ever given.
struct History {
  std::vector<Entry> entries;
  std::uint64_t next = 0;
  bool operator==(const History&) const = default;
};

// What a merge found that is not the regular state (check reports it).
struct MergeNotes {
  std::size_t matchedLines = 0;   // sidecar lines that describe their record
  std::size_t strayLines = 0;     // sidecar lines after those: they name no record as it is
  std::size_t unlined = 0;        // live records after the matched lines (fresh serials)
  std::uint64_t doubles = 0;      // archived serials that the live records hold too (dropped)
  std::uint64_t sameBytesAt = 0;  // version-1 archived records whose bytes the live record
                                  // after them has too: a copy or an identical comment, kept
};

// Returns the history of the live records, their sidecar (nothing when there is none) and the
// archive's records, by the reading rules above.
History mergeHistory(const std::vector<std::string>& live, const std::optional<Sidecar>& sidecar,
                     const ParsedHidden& archive, MergeNotes* notes = nullptr);

// Returns the serials of the entries that hidden (or live) ones are numbered n (from 1) among,
// as vrelctl numbers them; nothing when a number is 0 or above their count.
std::optional<std::vector<std::uint64_t>> serialsByNumber(
    const History& history, bool hidden, const std::vector<std::uint64_t>& numbers);

// Hide or restore the entries of the given serials (others, and those already so, are left).
// Return how many changed.
std::size_t hideSerials(History& history, const std::vector<std::uint64_t>& serials,
                        std::int64_t now);
std::size_t restoreSerials(History& history, const std::vector<std::uint64_t>& serials);

// Hides every live entry whose mark (as the digest gave it) is mark, or with forget drops every
// entry of that mark, hidden or not (next stays, so no serial is given again). Returns how many.
std::size_t purgeMark(History& history, std::string_view mark, std::int64_t now, bool forget);

// The files that stand for a history: the records file (the bug file, or archive/<id>.bug when
// removed, with header), the sidecar, and the archive.
struct BugFilesText {
  std::string records;  // header and live records
  std::string sidecar;
  std::string archive;
  std::size_t hidden = 0;  // records in the archive
};
BugFilesText layoutFiles(const History& history, std::string_view header);

// ---- The files of one bug, read under its lock.

struct LoadedBug {
  std::string id;
  std::string bugBytes;  // the bug file as read
  BugText file;          // split
  bool removed = false;  // stand-in and copy: the live records start in the copy
  bool copyExisted = false;
  std::string copyBytes;
  std::string header;  // the bug's real header
  std::vector<std::string> live;
  bool sidecarExisted = false;
  std::string sidecarBytes;
  ParsedSidecar sidecar;
  bool archiveExisted = false;
  std::string archiveBytes;
  ParsedHidden archive;
  History history;
  MergeNotes notes;
};

// Reads bug id's files (the bug file through the held lock). Returns an error line, empty on
// success; a bug file that is not whole records is such an error (vrelctl check finds it), and
// so is a plan left by a killed rewrite (call recoverBug first).
std::string loadBug(std::string_view dir, std::string_view id, const LockedFile& bug,
                    LoadedBug& loaded);

// What a durable step did: the paths it replaced, made or removed, in order, and on failure one
// line naming the file and the reason (changed then says what is in place already).
struct Durable {
  std::vector<std::string> changed;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Completes the rewrite that a killed rewriter left planned for bug id, whose file is held
// (locked) by bug, and removes the plan; does nothing without a plan. The caller holds the
// rewriters' lock. When it replaced the bug file, bug holds the new file afterwards (opened
// O_RDWR, locked within kLockWait), so that loadBug reads what stands. steps, when given, stops
// after that many steps of the plan (the crash tests use it).
Durable recoverBug(std::string_view dir, std::string_view id, LockedFile& bug,
                   std::optional<std::size_t> steps = std::nullopt);

// Puts the history `after` (with header; removed: as hide-bug leaves it, the records in
// archive/<id>.bug and a stand-in header in the bug file) in place of `before` (read by loadBug
// after recoverBug, the locks still held) through the plan. Files whose bytes stay are not
// written. With steps given, stops after writing the plan and that many steps (crash tests).
Durable rewriteBug(std::string_view dir, const LoadedBug& before, const LockedFile& bug,
                   const History& after, std::string_view header, bool removed,
                   std::optional<std::size_t> steps = std::nullopt);

// What the append of a record's line did.
struct AppendedIdentity {
  enum class Kind {
    kWritten,  // the line is durable
    kSkipped,  // no line: problem says why; the record has its serial by the reading rules
    kFailed,   // the line may be missing: problem names the file and the reason
  };
  Kind kind = Kind::kWritten;
  std::uint64_t serial = 0;  // the record's serial (also when skipped or failed)
  std::string problem;
};

// Writes the line of the record that has just been appended to bug id's file and made durable,
// under the lock that bug holds, with the time storedAt. Never needs the record taken out
// again: without the line the record still has the same serial, only no time.
AppendedIdentity appendIdentity(std::string_view dir, std::string_view id, const LockedFile& bug,
                                std::string_view record, std::int64_t storedAt);

// What readHistory read of the bug file itself, the file that the pages are sent: its six
// header lines (for a removed bug the stand-in's) and how many whole records it holds, which
// are the last that many live entries of the history, in file order.
struct ReadBugFile {
  std::string header;
  std::size_t records = 0;
  bool removed = false;
};

// Reads bug id's history without a lock, as pages and feeds do, and with file set what it read
// of the bug file. Returns false with error set when the bug file cannot be read or is no bug
// file.
bool readHistory(std::string_view dir, std::string_view id, History& history, std::string& error,
                 ReadBugFile* file = nullptr);

// Returns the serial of a record of history that is record, stored at sent, when there is one:
// one whose stored time is sent, or one without a time after every record with a time (its
// line lost to a crash between the record's sync and the line's). An approval cut short by a
// crash leaves such a record while its post still waits; approving again must not append it
// twice. Older records of the same bytes without a time are others' and never match.
std::optional<std::uint64_t> storedCopyOf(const History& history, std::string_view record,
                                          std::int64_t sent);

// Opens bug id's file for a reader that takes no lock, read-only: the file itself, or while a
// plan is left, a file in memory with the bug file as the plan leaves it (as readHistory reads
// it), its modification time the later of the bug file's and its .next's. Returns the
// descriptor, or -1 with errno set (ENOENT for a bug without a file).
int openBugForReaders(std::string_view dir, std::string_view id);

// Whether plans may be left, as one look saw it, for a reader of many bugs (the bug list, the
// site feed): one stat of records/planned per request instead of one open per bug. A rewrite
// makes that marker (its folder synced when it is new) before it puts a plan in place, holding
// records/ locked shared until the plan stands, and a rewrite that removed its plan removes the
// marker when it can lock records/ exclusively and sees no plan left there. So a plan never
// stands without the marker; a marker without a plan (a rewrite killed between, or one that
// could not take the lock) costs the readers only the opens it would save them. A plan put in
// place after the look is one the reader came too early for, as it would be had it looked for
// each bug: the bug file it reads is still the old one or already the new one.
class LeftPlans {
 public:
  static LeftPlans look(std::string_view dir);
  // False when the look saw that no plan is left.
  bool mayHave(std::string_view id) const;
  bool none() const { return none_; }

 private:
  bool none_ = false;
};

// Path of the marker that plans may be left, in the data directory dir.
std::string plannedPath(std::string_view dir);
inline constexpr std::string_view kPlannedName = "planned";

// openBugForReaders for a reader that looked for the plans once: a bug without one is opened
// without looking again.
int openBugForReaders(std::string_view dir, std::string_view id, const LeftPlans& plans);

// Appends to out one line per problem of bug id's identity files: a plan left by a killed
// rewrite, .next files left by one that never started, a sidecar that cannot be read, lines
// that name no record, archived copies; each says what to do.
void checkIdentity(std::string_view dir, std::string_view id, std::string& out);

// Appends to out the problems of the records/ folder as a whole: names that are no bug's
// sidecar, plan or new bytes, and sidecars of bugs that have no file; then checkIdentity of
// each bug that has a sidecar, a plan or an archive.
void checkRecords(std::string_view dir, std::string& out);

}  // namespace vrel::store

#endif  // VREL_STORE_IDENTITY_H_
