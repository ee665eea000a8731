// SPDX-License-Identifier: MIT
// The comment poster: request reading, field splitting and the whole append, in the order that
// the admission guard sets.
#include "notepost/notepost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/digest.h"
#include "common/record.h"
#include "common/text.h"
#include "store/bugfile.h"
#include "store/guard.h"
#include "store/locked.h"
#include "store/store.h"

namespace vrel::notepost {
namespace {

constexpr std::array<std::string_view, 5> kKeys = {
    "name=", "id=", "comment=", "captcha=", "bugid="};
constexpr std::string_view kPictureKey = "picture=";

// The bytes of a bug file's start that are read to find its status line.
constexpr std::size_t kHeadBlock = 4096;

// The value of a part that begins with key: white space after the key skipped, up to the next
// white space.
std::string_view valueAfter(std::string_view part, std::string_view key) {
  std::string_view value = part.substr(key.size());
  std::size_t start = 0;
  while (start < value.size() && isSpace(value[start])) ++start;
  std::size_t end = start;
  while (end < value.size() && !isSpace(value[end])) ++end;
  return value.substr(start, end - start);
}

constexpr std::string_view kProgram = "notepost";

// Reads the start of the bug file at path up to its second line feed (or its end). Returns
// nothing when it cannot be read.
std::optional<std::string> readHead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head;
  char block[kHeadBlock];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    head.append(block, static_cast<std::size_t>(n));
    std::size_t first = head.find('\n');
    if (first != std::string::npos && head.find('\n', first + 1) != std::string::npos) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return head;
}

std::string redirectTo(std::string_view bugid) {
  std::string redirect(kLocation);
  redirect += store::kBugViewUrl;
  redirect += bugid;
  redirect += "\n\n";
  return redirect;
}

}  // namespace

Fields splitFields(std::string_view form) {
  std::array<std::string_view, 5> values{};
  std::optional<std::string_view> picture;
  std::size_t position = 0;
  while (position <= values.size() && !form.empty()) {
    std::size_t end = form.find('&');
    std::string_view part = form.substr(0, end);
    form.remove_prefix(end == std::string_view::npos ? form.size() : end + 1);
    if (part.empty()) continue;
    if (position == values.size()) {
      if (part.starts_with(kPictureKey)) picture = valueAfter(part, kPictureKey);
    } else if (part.starts_with(kKeys[position])) {
      values[position] = valueAfter(part, kKeys[position]);
    }
    ++position;
  }
  return Fields{values[0], values[1], values[2], values[3], values[4], picture};
}

std::optional<std::string_view> lengthRefusal(const Fields& fields) {
  if (fields.name.size() > kNameCapacity) return kNameTooLong;
  if (fields.id.size() > kIdCapacity) return kIdTooLong;
  if (fields.comment.size() > kCommentCapacity) return kCommentTooLong;
  return std::nullopt;
}

std::optional<std::string> captchaAnswer(std::string_view value) {
  if (value.size() > kCaptchaCapacity) return std::nullopt;
  std::string answer = replaceHTML(value);
  if (answer.empty() || answer.find('/') != std::string::npos) return std::nullopt;
  return answer;
}

bool validBugId(std::string_view bugid, std::size_t capacity) {
  if (bugid.empty() || bugid.size() > capacity) return false;
  for (char c : bugid) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string buildRecord(const Fields& fields) {
  return store::commentRecord(recordText(fields.name), recordMark(useridhash(fields.id)),
                              recordText(fields.comment));
}

// Takes a record that could not be synced back off the end of the file open at fd, when
// nothing was appended after it meanwhile; otherwise it stays, as it is whole.
void cutBack(int fd, off_t start, off_t end) {
  if (!store::lockWithin(fd, store::kLockWait)) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size == end) (void)::ftruncate(fd, start);
  ::flock(fd, LOCK_UN);
}

Appended appendRecord(const std::string& path, std::string_view record) {
  store::LockedFile bug;
  switch (bug.open(path, O_WRONLY | O_APPEND, store::kLockWait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kBusy:
      return Appended::kBusy;
    case store::LockedFile::Opened::kMissing:
    case store::LockedFile::Opened::kFailed:
      return Appended::kMissing;
  }
  // Under the lock the path names the file held: no rewrite can replace it meanwhile.
  std::optional<std::string> head = readHead(path);
  if (head && store::isRemoved(*head)) return Appended::kMissing;
  struct stat before {};
  if (::fstat(bug.fd(), &before) != 0 || !bug.append(record, false)) return Appended::kFailed;
  // A bug file unlinked by hand after it was opened takes the record with it.
  struct stat after {};
  if (::fstat(bug.fd(), &after) == 0 && after.st_nlink == 0) return Appended::kMissing;
  // The record is whole in the file; it reaches the disk after the lock is given up, so that
  // the posts to one bug are synced together rather than one after another.
  ::flock(bug.fd(), LOCK_UN);
  if (::fdatasync(bug.fd()) == 0) return Appended::kWhole;
  cutBack(bug.fd(), before.st_size, before.st_size + static_cast<off_t>(record.size()));
  return Appended::kFailed;
}

Request readRequest(int in) {
  Request request;
  request.env = cgiEnvironment();
  request.form = readForm(request.env, in, kBodyLimit);
  request.now = static_cast<std::int64_t>(std::time(nullptr));
  return request;
}

int post(const Request& request, int out, int err) {
  if (request.form.kind == FormRequest::Kind::kOverLimit) return refuse(out, kTooLarge);
  if (request.form.kind == FormRequest::Kind::kIncomplete) return refuse(out, kCaptchaIncorrect);
  store::Guard guard(kProgram, request.env, request.now, err);
  if (std::optional<std::string> refusal = guard.screen()) {
    writeAll(out, *refusal);
    return 1;
  }
  const Fields fields = splitFields(request.form.form);
  if (auto refusal = lengthRefusal(fields)) return refuse(out, *refusal);

  const std::string digest = useridhash(fields.id);
  if (std::optional<std::string> refusal = guard.admit(store::Action::kComment, digest)) {
    writeAll(out, *refusal);
    return 1;
  }
  // With a picture every answer is judged against its tie, an empty one too, and uses it up.
  const store::Judgement judged = guard.judge({captchaAnswer(fields.captcha), fields.picture,
                                               formValue(request.form.form, store::kHoneypotKey)});
  if (std::optional<std::string> refusal = store::refusalOf(judged.verdict)) {
    writeAll(out, *refusal);
    return 1;
  }
  if (judged.verdict == store::Verdict::kWrong) return refuse(out, kCaptchaIncorrect);
  if (!validBugId(fields.bugid, fields.picture ? kLongBugIdCapacity : kBugIdCapacity)) {
    guard.refund();
    return refuse(out, kNoBug);
  }
  const std::string record = buildRecord(fields);
  if (judged.verdict == store::Verdict::kHold) {
    // Held for a bug that can take it, so that approving it later can append it.
    std::optional<std::string> head = readHead(store::bugPath(fields.bugid));
    if (!head || store::isRemoved(*head)) {
      guard.refund();
      return refuse(out, kNoBug);
    }
    if (!guard.hold(false, fields.bugid, digest, record, judged.reason)) {
      return refuse(out, kNotSaved);
    }
    writeAll(out, heldResponse());
    return 0;
  }
  switch (appendRecord(store::bugPath(fields.bugid), record)) {
    case Appended::kWhole:
      break;
    case Appended::kMissing:
      guard.refund();
      return refuse(out, kNoBug);
    case Appended::kBusy:
    case Appended::kFailed:
      guard.refund();
      return refuse(out, kNotSaved);
  }
  guard.logPost(fields.bugid, digest, record);
  writeAll(out, redirectTo(fields.bugid));
  return 0;
}

}  // namespace vrel::notepost
