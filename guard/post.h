// SPDX-License-Identifier: MIT
// The post pipeline: a comment or a bug sent from the web goes through the admission guard in one
// order, once for both programs: screening, the fields' own refusal, admission, judging the
// answer, the review, holding or storing, the refund of a post that was not stored, the post-log
// line and the announcement of a stored post. The programs give their fields and answer, and
// turn the end it reports into their own answer; every count the end does not earn is taken
// back here.
#ifndef VREL_GUARD_POST_H_
#define VREL_GUARD_POST_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/request.h"
#include "guard/guard.h"
#include "guard/stored.h"

namespace vrel::guard {

// A post as its program read it.
struct Post {
  Action action = Action::kComment;  // kComment or kBug
  // The refusal of the fields as sent (the whole response), answered after screening and before
  // anything is counted.
  std::optional<std::string> fieldsRefused;
  std::optional<std::string_view> mark;  // a comment's user-id digest
  bool picture = false;                  // the answer names a picture
  Answer answer;
  // A comment's bug id as sent, and whether it may name a bug at all: once the answer is right,
  // one that may not is answered kNoBug.
  std::string_view bugId;
  bool bugIdValid = true;
  // Builds the comment record or the bug's header, once the answer is right.
  std::function<std::string()> bytes;
};

// How a post ended.
enum class PostEnd : std::uint8_t {
  kRefused,       // refused by the guard or the fields: PostResult::response is the answer
  kWrong,         // the answer was wrong, or not taken in the form it came in
  kNoBug,         // no bug takes the comment
  kServerFault,   // the answer's file or the bug file could not be used: nothing was kept
  kHeld,          // kept for a moderator
  kHeldFull,      // would be held, but the queue is full
  kHeldFlooding,  // would be held, but the queue is full and the client is the one giving way
  kHoldFailed,    // would be held, but could not be kept
  kStored,        // stored whole and durable
  kBusy,          // a lock stayed taken for the whole wait: nothing was stored
  kNotSaved,      // a write failed: nothing was stored
  kUnwritable,    // the server may not write the files: nothing was stored
  kNotSynced,     // a sync failed and the post was taken out again: nothing was stored
  kMaybeStored,   // a sync failed and the post could not be taken out: it may stand
};

struct PostResult {
  PostEnd end = PostEnd::kRefused;
  std::string response;  // for kRefused
  std::string bugId;     // for kStored: the bug that holds it (a new bug's id)
};

// Runs post through the pipeline for program (its log lines go to err as "<program>: <line>").
// A bug is filed, a comment appended, in the data directory the CGI programs run in.
PostResult runPost(std::string_view program, const CgiRequest& request, int err, const Post& post);

}  // namespace vrel::guard

#endif  // VREL_GUARD_POST_H_
