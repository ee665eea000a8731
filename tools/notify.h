// SPDX-License-Identifier: MIT
// vrelctl notify: mails the moderators what happened since its last run, from what is stored
// (the bugs' records and their serials, bugs/lastbug, the held/ queue) against its own mark,
// DIR/notify. The posting programs know nothing of it.
//
// The mark, replaced whole (written beside, synced, renamed, the folder synced) and flocked
// while a run works, so two runs never mail the same thing:
//
//   vrel-notify 1
//   held-mailed <seconds since 1970 of the last mail about held posts, 0: none>
//   held <id>                    one per held post already told of (and still held)
//   bug <id> <next> <mailed> <inode> <size> <mtime ns>
//                                one per bug: every record below serial next is told of;
//                                mailed is the time of its last mail (0: none); the rest is
//                                its file as it was then, so an unchanged bug is not read
//
// A mail moves the mark only after sendmail exited 0, so a failure loses nothing and a crash
// between the two sends at most the last run's mails again.
#ifndef VREL_TOOLS_NOTIFY_H_
#define VREL_TOOLS_NOTIFY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/command.h"

namespace vrel::admin {

// The mark's name in the data directory.
inline constexpr std::string_view kNotifyMarkName = "notify";

// A bug's file as stat gave it.
struct FileKey {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

struct BugMark {
  std::uint64_t next = 0;
  std::int64_t mailed = 0;
  FileKey file;
  bool operator==(const BugMark&) const = default;
};

struct NotifyMark {
  std::int64_t heldMailed = 0;
  std::set<std::string, std::less<>> held;
  std::map<std::int64_t, BugMark> bugs;
  bool operator==(const NotifyMark&) const = default;
};

// Returns the mark's text.
std::string notifyMarkText(const NotifyMark& mark);

// Returns the mark that text holds; nothing with error set to "line N: what" when it is not one.
std::optional<NotifyMark> parseNotifyMark(std::string_view text, std::string& error);

// Runs notify on the data directory dir at the time now (tools/notify.cc).
Outcome notify(std::string_view dir, std::int64_t now);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_NOTIFY_H_
