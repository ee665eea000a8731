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
//   bytes <count>
//   <the comment record, or the bug's six header lines, exactly count bytes>
//
// The file is written under a name that begins with "." and put in place whole by a link, synced
// with its directory, so that a reader never sees half a post.
#ifndef VREL_STORE_HELD_H_
#define VREL_STORE_HELD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::store {

struct HeldPost {
  enum class Kind : std::uint8_t { kComment, kBug };
  Kind kind = Kind::kComment;
  std::string bug;  // the bug id as sent; empty for a bug
  std::int64_t sent = 0;
  std::string address;  // "-" when there is none
  std::string mark;     // "-" when there is none
  std::string reason;   // one line
  std::string bytes;    // the record or the header, as it would be stored
  bool operator==(const HeldPost&) const = default;
};

// Returns the text of a held file for post. The one-line fields must hold no line feed.
std::string heldText(const HeldPost& post);

// Returns the post that the text of a held file holds; nothing for a text of any other form.
std::optional<HeldPost> parseHeld(std::string_view text);

// Keeps post in the directory dir (ending in a slash; made with mode 0700 when missing), whole
// and synced. Returns the file's name, or nothing with error set (one line) when it could not;
// no part of the post is left under its name then.
std::optional<std::string> holdPost(std::string_view dir, const HeldPost& post, std::string& error);

}  // namespace vrel::store

#endif  // VREL_STORE_HELD_H_
