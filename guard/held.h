// SPDX-License-Identifier: MIT
// Posts held for a moderator: a comment or a bug that passed the captcha but that a cheap signal
// (a filled honeypot field, an answer sent too soon after its picture) makes doubtful. Such a
// post is never shown and never dropped: it is kept whole in held/ of the data directory, one
// file per post, with everything that approving it later takes.
//
// A held file is named "<sent>-<pid>-<n>" (decimal) and holds these lines, then the post's bytes:
//
//   vrel held 1
//   kind comment|bug
//   bug <id as sent>          (empty for a bug: it takes an id only when it is filed)
//   sent <seconds since 1970>
//   address <client address, or ->
//   mark <the user id's mark, or ->
//   reason <why it was held>
//   filing <id>               (a bug only, once an approval began: the last id before it)
//   bytes <count>
//   <the comment record, or the bug's six header lines, exactly count bytes>
//
// The file is written under a name that begins with "." and put in place whole by a link, synced
// with its directory, so that a reader never sees half a post. The name is the post's stable id
// for vrelctl held, approve and reject; names beginning with "." are never posts.
//
// The queue is bounded by moderation.max_held posts, and those held only for haste or the honeypot
// by moderation.max_doubtful apart (guard/giveway.h says who gives way): the count and the write
// are made under the flock of held.lock beside the folder, so racing posts never pass the bound. A
// file holds at most about 27 KB (a bug's header of 4,320 bytes as sent, each byte at most six once
// stored, and some 250 bytes of lines), so the queue holds at most (max_held + max_doubtful) times
// that, about 32 MB by default.
#ifndef VREL_GUARD_HELD_H_
#define VREL_GUARD_HELD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "guard/giveway.h"

namespace vrel::guard {

// The address or mark of a held post that had none.
inline constexpr std::string_view kNoneHeld = "-";

struct HeldPost {
  enum class Kind : std::uint8_t { kComment, kBug };
  Kind kind = Kind::kComment;
  std::string bug;  // the bug id as sent; empty for a bug
  std::int64_t sent = 0;
  std::string address;  // kNoneHeld when there is none
  std::string mark;     // kNoneHeld when there is none
  std::string reason;   // one line
  std::string bytes;    // the record or the header, as it would be stored
  // A bug whose approval began: bugs/lastbug as it was before the bug was filed, so that an
  // approval cut short by a crash finds the bug among the ones above it rather than filing it
  // again.
  std::optional<std::int64_t> filingAfter = std::nullopt;
  bool operator==(const HeldPost&) const = default;
};

// Returns the text of a held file for post. The one-line fields must hold no line feed.
std::string heldText(const HeldPost& post);

// Returns the post that the text of a held file holds; nothing for a text of any other form.
std::optional<HeldPost> parseHeld(std::string_view text);

// Returns the path of the queue's lock file: the folder dir's path without its slash, ".lock".
std::string heldLockPath(std::string_view dir);

// How a hold ended.
enum class Kept : std::uint8_t {
  kKept,      // the post is in the queue, whole and synced
  kFull,      // the queue holds most posts already, none can give way: nothing was written
  kFlooding,  // the queue is full and the post's address is the one that gives way: refused
  kFailed,    // a fault: error says which; nothing of the post is left
};

struct HoldOutcome {
  Kept kept = Kept::kFailed;
  std::string id;                    // with kKept: the file's name
  std::vector<std::string> evicted;  // with kKept: the posts that gave way to it
  std::string error;  // with kKept, a line for the log when the hold counts were not written
};

// Keeps post in the directory dir (ending in a slash; made with mode 0700 when missing), whole
// and synced, in its bin under bounds (guard/giveway.h): older posts give way to it there, or
// it is refused. Returns how it ended.
HoldOutcome holdPost(std::string_view dir, const HeldPost& post, const QueueBounds& bounds);
// The same with both bins of most posts.
HoldOutcome holdPost(std::string_view dir, const HeldPost& post, std::uint64_t most);

// Returns true for a held post's id: "<sent>-<pid>-<n>", three decimal numbers.
bool isHeldId(std::string_view id);

// One post in the queue.
struct HeldItem {
  std::string id;
  HeldPost post;
};

// Gives the posts of the queue in dir, oldest first (by the id's numbers). A file that is no
// held post is named among bad. Returns false with error set when dir cannot be listed or a
// post in it cannot be read (a missing dir is an empty queue).
bool listHeld(std::string_view dir, std::vector<HeldItem>& items, std::vector<std::string>& bad,
              std::string& error);

// Reads the post of id in dir. Returns nothing with error set when there is none or it cannot
// be read.
std::optional<HeldPost> readHeld(std::string_view dir, std::string_view id, std::string& error);

// Replaces the post of id in dir by post, durably (written beside it, synced, renamed over it,
// the folder synced). The new file is flocked before it takes the name, and lock holds it
// locked: a caller that holds the old file's lock keeps the post to itself across the rename.
// Returns false with error set when it could not; the old file stands then.
bool replaceHeld(std::string_view dir, std::string_view id, const HeldPost& post, Fd& lock,
                 std::string& error);

// Takes the post of id out of the queue in dir, durably. Returns false with error set when it
// could not (a post that is gone already is an error too: someone else took it); the line says
// whether the post still waits or is out but not yet durably so.
bool dropHeld(std::string_view dir, std::string_view id, std::string& error);

}  // namespace vrel::guard

#endif  // VREL_GUARD_HELD_H_
