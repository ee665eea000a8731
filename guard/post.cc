// SPDX-License-Identifier: MIT
// The post pipeline, in the order the admission guard sets (see guard/guard.h).
#include "guard/post.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/cgi.h"
#include "common/io.h"
#include "store/append.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/newbug.h"
#include "store/store.h"

namespace vrel::guard {
namespace {

// The bytes of a bug file's start that are read to find its status line.
constexpr std::size_t kHeadBlock = 4096;

// Reads the start of the bug file at path up to its second line feed (or its end). Returns
// nothing when there is no such bug, or when it cannot be read: fault then names the file and
// the reason, as the server's fault.
std::optional<std::string> readHead(const std::string& path, std::string& fault) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno != ENOENT && errno != ENOTDIR && errno != EISDIR && errno != ENAMETOOLONG) {
      fault = store::failureText(path, "cannot be opened");
    }
    return std::nullopt;
  }
  std::string head;
  char block[kHeadBlock];
  bool ok = true;
  for (;;) {
    ssize_t n = readSome(fd.get(), block, sizeof block);
    if (n < 0) ok = false;
    if (n <= 0) break;
    head.append(block, static_cast<std::size_t>(n));
    std::size_t first = head.find('\n');
    if (first != std::string::npos && head.find('\n', first + 1) != std::string::npos) break;
  }
  if (!ok) {
    fault = store::failureText(path, "cannot be read");
    return std::nullopt;
  }
  return head;
}

PostResult ended(PostEnd end) { return PostResult{end, {}, {}}; }

PostResult refused(std::string response) {
  return PostResult{PostEnd::kRefused, std::move(response), {}};
}

// Holds a post that the guard doubts. A comment is held only for a bug that can take it, so
// that approving it later can append it.
PostResult hold(Guard& guard, const Post& post, std::string_view bytes, std::string_view reason,
                std::string_view program, int err) {
  const bool bug = post.action == Action::kBug;
  if (!bug) {
    std::string fault;
    std::optional<std::string> head = readHead(store::bugPath(post.bugId), fault);
    if (!fault.empty()) {
      guard.refund();
      logLine(err, program, fault);
      return ended(PostEnd::kServerFault);
    }
    if (!head || store::isRemoved(*head)) {
      guard.refund();
      return ended(PostEnd::kNoBug);
    }
  }
  // A held bug takes no id until it is approved.
  switch (guard.hold(bug, bug ? "" : post.bugId, post.mark, bytes, reason)) {
    case Kept::kKept:
      return ended(PostEnd::kHeld);
    case Kept::kFull:
      return ended(PostEnd::kHeldFull);
    case Kept::kFlooding:
      return ended(PostEnd::kHeldFlooding);
    case Kept::kFailed:
      return ended(PostEnd::kHoldFailed);
  }
  return ended(PostEnd::kHoldFailed);
}

// Appends a comment. Returns its end; serial is set when it is stored.
PostEnd appendComment(Guard& guard, const Post& post, std::string_view record, std::int64_t now,
                      std::string_view program, int err, std::uint64_t& serial) {
  store::AppendOutcome appended = store::appendRecord(store::kRelDir, post.bugId, record, now);
  for (const std::string& line : appended.problems) logLine(err, program, line);
  serial = appended.serial;
  PostEnd end = PostEnd::kNotSaved;
  switch (appended.kind) {
    case store::Appended::kWhole:
      return PostEnd::kStored;
    case store::Appended::kMaybeSaved:
      // It may stand, so it stays counted.
      return PostEnd::kMaybeStored;
    case store::Appended::kMissing:
      end = PostEnd::kNoBug;
      break;
    case store::Appended::kFailed:
      end = PostEnd::kNotSaved;
      break;
    case store::Appended::kBusy:
      end = PostEnd::kBusy;
      break;
    case store::Appended::kFault:
      end = PostEnd::kServerFault;
      break;
    case store::Appended::kUnwritable:
      end = PostEnd::kUnwritable;
      break;
    case store::Appended::kNotSynced:
      end = PostEnd::kNotSynced;
      break;
  }
  guard.refund();
  return end;
}

// Files a bug. Returns its end; id is set when it is filed.
PostEnd fileBug(Guard& guard, std::string_view header, std::string_view program, int err,
                std::string& id) {
  store::FiledBug filed = store::fileBug(store::kRelDir, header);
  if (!filed.id) {
    logLine(err, program, filed.error);
    guard.refund();
    if (filed.busy) return PostEnd::kBusy;
    bool unwritable = filed.cause == EACCES || filed.cause == EPERM || filed.cause == EROFS;
    return unwritable ? PostEnd::kUnwritable : PostEnd::kNotSaved;
  }
  if (!filed.warning.empty()) logLine(err, program, filed.warning);
  id = store::idText(*filed.id);
  return PostEnd::kStored;
}

}  // namespace

PostResult runPost(std::string_view program, const CgiRequest& request, int err, const Post& post) {
  Guard guard(program, request.env, request.now, err);
  if (std::optional<std::string> refusal = guard.screen()) return refused(std::move(*refusal));
  if (post.fieldsRefused) return refused(*post.fieldsRefused);
  if (std::optional<std::string> refusal = guard.admit(post.action, post.mark, post.picture)) {
    return refused(std::move(*refusal));
  }
  Judgement judged = guard.judge(post.answer);
  if (guard.answerFaulted()) {
    guard.refund();
    return ended(PostEnd::kServerFault);
  }
  if (std::optional<std::string> refusal = refusalOf(judged)) return refused(std::move(*refusal));
  if (judged.verdict == Verdict::kWrong) return ended(PostEnd::kWrong);
  if (!post.bugIdValid) {
    guard.refund();
    return ended(PostEnd::kNoBug);
  }
  const bool bug = post.action == Action::kBug;
  const std::string bytes = post.bytes();
  if (judged.verdict == Verdict::kPass) judged = guard.review(bug, post.mark, bytes);
  if (judged.verdict == Verdict::kHold)
    return hold(guard, post, bytes, judged.reason, program, err);

  PostResult result = ended(PostEnd::kStored);
  std::optional<std::uint64_t> serial;
  if (bug) {
    result.end = fileBug(guard, bytes, program, err, result.bugId);
  } else {
    std::uint64_t appended = 0;
    result.end = appendComment(guard, post, bytes, request.now, program, err, appended);
    result.bugId = std::string(post.bugId);
    serial = appended;
  }
  if (result.end != PostEnd::kStored) return result;
  guard.logPost(result.bugId, post.mark, bytes, serial);
  if (post.mark) guard.knowMark(*post.mark);
  announceStored(store::kRelDir, result.bugId);
  return result;
}

}  // namespace vrel::guard
