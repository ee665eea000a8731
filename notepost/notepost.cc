// SPDX-License-Identifier: MIT
// The comment poster: request reading, field splitting and the whole append, in the order that
// the admission guard sets.
#include "notepost/notepost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/digest.h"
#include "common/record.h"
#include "common/text.h"
#include "store/archive.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/guard.h"
#include "store/identity.h"
#include "store/locked.h"
#include "store/store.h"
#include "store/tail.h"

namespace vrel::notepost {
namespace {

// The bytes of a bug file's start that are read to find its status line.
constexpr std::size_t kHeadBlock = 4096;

constexpr std::array<std::string_view, 5> kKeys = {
    "name=", "id=", "comment=", "captcha=", "bugid="};
constexpr std::string_view kPictureKey = "picture=";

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

namespace {

// The errors of opening a bug file that are the server's, not a missing bug's.
bool isServerFault(int error) {
  return error == EIO || error == ENOSPC || error == EROFS || error == EDQUOT;
}

// Takes record, whose sync failed, back off the end of the bug file held at fd, where it was
// appended at start: the lock was held since, so nothing was appended after it and no rewrite
// moved it. Returns true when it is gone durably.
bool takeOut(int fd, off_t start, std::string_view record) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_size != start + static_cast<off_t>(record.size())) {
    return false;
  }
  std::string bytes(record.size(), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), start) != static_cast<ssize_t>(bytes.size()) ||
      bytes != record) {
    return false;
  }
  // fsync: the new length with everything else about the file.
  return ::ftruncate(fd, start) == 0 && ::fsync(fd) == 0;
}

std::string faultLine(const std::string& path, std::string_view what) {
  return store::failureText(path, what);
}

}  // namespace

AppendOutcome appendRecord(std::string_view dir, std::string_view bugid, std::string_view record,
                           std::int64_t now) {
  AppendOutcome outcome;
  auto ended = [&](Appended kind, std::optional<std::string> problem = std::nullopt) {
    outcome.kind = kind;
    if (problem) outcome.problems.push_back(std::move(*problem));
    return outcome;
  };
  const std::string path =
      store::inDir(dir, std::string(store::kBugsName) + "/" + std::string(bugid));
  store::LockedFile bug;
  switch (bug.open(path, O_RDWR | O_APPEND, store::kLockWait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kBusy:
      return ended(Appended::kBusy, path + ": the lock stayed taken for the whole wait");
    case store::LockedFile::Opened::kMissing:
      return ended(Appended::kMissing);
    case store::LockedFile::Opened::kFailed:
      if (isServerFault(errno)) return ended(Appended::kFault, faultLine(path, "cannot be opened"));
      return ended(Appended::kMissing);
  }
  // Under the lock the path names the file held: no rewrite can replace it meanwhile.
  store::Tail tail;
  std::string error;
  if (!store::findTail(dir, bugid, bug.fd(), tail, error)) return ended(Appended::kFault, error);
  if (store::isRemoved(tail.head)) return ended(Appended::kMissing);
  if (tail.torn()) {
    if (!store::setTornAside(dir, bugid, bug.fd(), tail, error)) {
      return ended(Appended::kFault, error);
    }
    outcome.problems.push_back(path + ": its last " + std::to_string(tail.size - tail.whole) +
                               " bytes were no whole comment record (a write that a crash cut "
                               "short, never acknowledged); set aside in " +
                               store::tornPath(dir, bugid) + " and cut off before the append");
  }
  const auto start = static_cast<off_t>(tail.whole);
  if (!bug.append(record, false)) {
    return ended(Appended::kFailed, faultLine(path, "the comment cannot be written"));
  }
  // A bug file unlinked by hand after it was opened takes the record with it.
  struct stat after {};
  if (::fstat(bug.fd(), &after) == 0 && after.st_nlink == 0) return ended(Appended::kMissing);
  if (::fdatasync(bug.fd()) != 0) {
    std::string line = faultLine(path, "the comment cannot be synced");
    if (takeOut(bug.fd(), start, record)) {
      return ended(Appended::kNotSynced, line + "; it was taken out again");
    }
    return ended(Appended::kMaybeSaved,
                 line + "; it cannot be taken out again: " + std::string(std::strerror(errno)) +
                     ", so it may stand");
  }
  store::AppendedIdentity identity = store::appendIdentity(dir, bugid, bug, record, now);
  if (identity.kind != store::AppendedIdentity::Kind::kWritten) {
    outcome.problems.push_back(identity.problem + " (the comment is stored, without its date)");
  }
  outcome.serial = identity.serial;
  return ended(Appended::kWhole);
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
  if (guard.answerFaulted()) {
    guard.refund();
    writeAll(out, statusResponse(kStatusServerError, {}, kHtmlType, kServerFault));
    return 1;
  }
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
  AppendOutcome appended = appendRecord(store::kRelDir, fields.bugid, record, request.now);
  for (const std::string& line : appended.problems) logLine(err, kProgram, line);
  auto serverFault = [&](std::string_view status, std::string_view text) {
    writeAll(out, statusResponse(status, {}, kHtmlType, text));
    return 1;
  };
  switch (appended.kind) {
    case Appended::kWhole:
      break;
    case Appended::kMissing:
      guard.refund();
      return refuse(out, kNoBug);
    case Appended::kFailed:
      guard.refund();
      return refuse(out, kNotSaved);
    case Appended::kBusy:
      guard.refund();
      return serverFault(kStatusUnavailable, kBugBusy);
    case Appended::kFault:
      guard.refund();
      return serverFault(kStatusServerError, kServerFault);
    case Appended::kNotSynced:
      guard.refund();
      return serverFault(kStatusServerError, kNotStored);
    case Appended::kMaybeSaved:
      // It may stand, so it stays counted.
      return serverFault(kStatusServerError, kMaybeStored);
  }
  guard.logPost(fields.bugid, digest, record, appended.serial);
  writeAll(out, redirectTo(fields.bugid));
  return 0;
}

}  // namespace vrel::notepost
