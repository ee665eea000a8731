// SPDX-License-Identifier: MIT
// The post log and the moderation log: one line per accepted post and per admin action.
//
// The post log (`postlog`) records who sent each accepted comment or web-filed bug, which the
// bug file does not: "<time>\t<address>\t<bug>\t<mark>\t<key>\t<serial>\n", the time in UTC
// as "2026-12-22T19:56:06Z", the client's address ("-" when there was none), the bug id, the mark
// as the digest gave it ("-" for a bug filed from the web), the record's key: 16 lower-case
// hexadecimal digits of FNV-1a (64 bits) over the record's bytes exactly as they were appended,
// and the record's serial in its bug (store/identity.h), which finds the record again in the bug
// file or an archive whatever rewrites moved it, and tells two records of the same bytes apart.
// Lines written before serials (five fields) are still read: they find a record by its key.
// The moderation log (`modlog`) holds "<time>\t<command>\t<bug or ->\t<count>\n", and for a
// command aimed at a sender (ban, unban, purge) a fifth field, the target, that stands last and
// runs to the line's end: "mark <mark>" (the mark exactly, as the digest gave it: codes 32 to
// 123, spaces included, never a tab or a line feed) or "address <range>" (as "192.0.2.0/24",
// "2001:db8::/32", or one address). Lines of four fields, as written before targets were
// logged, are read as they are, with no target. An action of the desk (triage) adds a sixth
// field, "by <moderator>", after the target or "-" when it has none.
//
// Both logs are appended to under their lock and are not synced: a crash may lose the last
// lines, never a comment. vrelctl sweep drops lines older than postlog.max_age. A log is made
// with kLogMode (less the umask), so other local users do not read the addresses in it, and a
// trim keeps the mode the log has.
#ifndef VREL_STORE_POSTLOG_H_
#define VREL_STORE_POSTLOG_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::store {

// The mode a log is made with: its owner writes, the owner's group may read, nobody else.
inline constexpr mode_t kLogMode = 0640;

// Returns the record key of bytes: FNV-1a 64 as 16 lower-case hexadecimal digits.
std::string recordKey(std::string_view bytes);

struct PostLogEntry {
  std::int64_t time = 0;
  std::string address;  // as written; "-" when unknown
  std::string bug;      // the id's decimal text
  std::string mark;     // as the digest gave it; "-" for a web-filed bug
  std::string key;
  std::optional<std::uint64_t> serial = std::nullopt;  // missing in older lines, web-filed bugs
  bool operator==(const PostLogEntry&) const = default;
};

// Returns the entry's line, with its line feed. No field may hold a tab or a line feed (none
// does: addresses and ids are printable, digests have codes 32 to 123).
std::string postLogLine(const PostLogEntry& entry);

// Returns the entry of one line (without its line feed); nothing when it is malformed.
std::optional<PostLogEntry> parsePostLogLine(std::string_view line);

// Returns the time at the start of a log line of either log; nothing when it has none.
std::optional<std::int64_t> logLineTime(std::string_view line);

// Returns one moderation-log line, with its line feed; the target field only when target is not
// empty ("mark ..." or "address ...", which must hold no tab or line feed).
std::string modLogLine(std::int64_t time, std::string_view command, std::string_view bug,
                       std::uint64_t count, std::string_view target = "",
                       std::string_view moderator = "");

// The start of the field that names the moderator of a desk's action.
inline constexpr std::string_view kModeratorField = "by ";

// Returns the target field of a moderation-log line that names a mark or an address range.
std::string markTarget(std::string_view mark);
std::string addressTarget(std::string_view range);

struct ModLogEntry {
  std::int64_t time = 0;
  std::string command;
  std::string bug;  // "-" when the command names no bug
  std::uint64_t count = 0;
  std::string target;                     // empty on lines without one
  std::string moderator = std::string();  // the desk's moderator; empty on vrelctl's lines
  bool operator==(const ModLogEntry&) const = default;
};

// Returns the entry of one moderation-log line (without its line feed), old or new; nothing
// when it is malformed (a target that is neither "mark " and 20 characters nor "address " and
// text).
std::optional<ModLogEntry> parseModLogLine(std::string_view line);

// Appends line (one or more whole lines) to the log at path, creating it, under its lock
// (waiting at most kLockWait). Returns false with error set to one line for the error log.
bool appendLogLine(const std::string& path, std::string_view line, std::string& error);

// Rewrites the log at path without the lines older than maxAge seconds before now (lines
// without a time are kept). Returns false with error set when it could not; removed counts the
// dropped lines. A missing log is left missing.
bool trimLog(const std::string& path, std::int64_t now, std::int64_t maxAge, std::uint64_t& removed,
             std::string& error);

}  // namespace vrel::store

#endif  // VREL_STORE_POSTLOG_H_
