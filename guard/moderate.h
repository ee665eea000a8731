// SPDX-License-Identifier: MIT
// What a moderator's answer to a held post does, by why it was held. Reasons have short names,
// written in held files and taken by vrelctl's --reason; files written before them hold a
// sentence, read as its name. Three answers: approve stores the post, spam takes it out as
// spam, drop takes it out and nothing else. A post held for haste or the honeypot says nothing
// of its words (a bot's copy of a person's comment is held so too), so no answer to it teaches
// the filter; a spam answer still makes its user id suspect, since a moderator said so.
#ifndef VREL_GUARD_MODERATE_H_
#define VREL_GUARD_MODERATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vrel::guard {

enum class Reason : std::uint8_t {
  kHaste,      // answered too soon after the picture
  kHoneypot,   // the hidden field was filled in
  kFilter,     // the spam filter took it for spam, or was unsure of it
  kLinks,      // more links than filter.max_links while the filter cannot judge
  kSuspect,    // its user id sent spam before
  kFirstPost,  // the first comment of its user id (moderation.first_posts)
  kNewLink,    // a link from a user id without standing
};

// Every reason, in the order held --summary lists them.
std::span<const Reason> allReasons();

// Returns the reason's short name: "haste", "honeypot", "filter", "links", "suspect",
// "first-post" or "new-link".
std::string_view reasonName(Reason reason);

// Returns the reason of a held file's reason line: a short name, or the sentence that files
// written before short names hold; nothing for any other text.
std::optional<Reason> reasonOf(std::string_view recorded);

// Returns true for the reasons that tell nothing of a post's words: haste and the honeypot.
bool isDoubtful(Reason reason);

enum class Answer : std::uint8_t { kApprove, kSpam, kDrop };

// What an answer does beyond taking the post out of the queue.
struct Effects {
  bool stored = false;  // the post is stored
  bool taught = false;  // the filter learns it (good with approve, spam with spam)
  bool known = false;   // its mark becomes known and no longer suspect
  bool marked = false;  // its mark becomes suspect
  bool operator==(const Effects&) const = default;
};

// Returns what answer does to a post held for reason; a reason of no known name (an older
// file's) teaches like the filter's.
Effects effectsOf(std::optional<Reason> reason, Answer answer);

}  // namespace vrel::guard

#endif  // VREL_GUARD_MODERATE_H_
