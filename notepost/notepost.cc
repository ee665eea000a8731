// SPDX-License-Identifier: MIT
// The comment poster: request reading, field splitting and the whole append, in the order that
// the admission guard sets.
#include "notepost/notepost.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/digest.h"
#include "common/io.h"
#include "common/record.h"
#include "common/text.h"
#include "guard/guard.h"
#include "store/append.h"
#include "store/archive.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/store.h"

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

Request readRequest(int in) { return readCgiRequest(in, kBodyLimit); }

int post(const Request& request, int out, int err) {
  if (request.form.kind == FormRequest::Kind::kOverLimit) return refuse(out, kTooLargeText);
  if (request.form.kind == FormRequest::Kind::kIncomplete)
    return refuse(out, kCaptchaIncorrectText);
  guard::Guard guard(kProgram, request.env, request.now, err);
  if (std::optional<std::string> refusal = guard.screen()) {
    writeAll(out, *refusal);
    return 1;
  }
  const Fields fields = splitFields(request.form.form);
  if (auto refusal = lengthRefusal(fields)) return refuse(out, *refusal);

  const std::string digest = useridhash(fields.id);
  if (std::optional<std::string> refusal =
          guard.admit(guard::Action::kComment, digest, fields.picture.has_value())) {
    writeAll(out, *refusal);
    return 1;
  }
  // With a picture every answer is judged against its tie, an empty one too, and uses it up.
  guard::Judgement judged = guard.judge({captchaAnswer(fields.captcha), fields.picture,
                                         formValue(request.form.form, guard::kHoneypotKey)});
  if (guard.answerFaulted()) {
    guard.refund();
    writeAll(out, statusResponse(kStatusServerError, {}, kHtmlType, kServerFault));
    return 1;
  }
  if (std::optional<std::string> refusal = guard::refusalOf(judged)) {
    writeAll(out, *refusal);
    return 1;
  }
  if (judged.verdict == guard::Verdict::kWrong) return refuse(out, kCaptchaIncorrectText);
  if (!validBugId(fields.bugid, fields.picture ? kLongBugIdCapacity : kBugIdCapacity)) {
    guard.refund();
    return refuse(out, kNoBugText);
  }
  const std::string record = buildRecord(fields);
  if (judged.verdict == guard::Verdict::kPass) judged = guard.review(false, digest, record);
  if (judged.verdict == guard::Verdict::kHold) {
    // Held for a bug that can take it, so that approving it later can append it.
    std::string fault;
    std::optional<std::string> head = readHead(store::bugPath(fields.bugid), fault);
    if (!fault.empty()) {
      guard.refund();
      logLine(err, kProgram, fault);
      writeAll(out, statusResponse(kStatusServerError, {}, kHtmlType, kServerFault));
      return 1;
    }
    if (!head || store::isRemoved(*head)) {
      guard.refund();
      return refuse(out, kNoBugText);
    }
    switch (guard.hold(false, fields.bugid, digest, record, judged.reason)) {
      case guard::Kept::kKept:
        break;
      case guard::Kept::kFull:
        writeAll(out, heldFullResponse());
        return 1;
      case guard::Kept::kFlooding:
        writeAll(out, heldFloodResponse());
        return 1;
      case guard::Kept::kFailed:
        return refuse(out, kNotSaved);
    }
    writeAll(out, heldResponse());
    return 0;
  }
  store::AppendOutcome appended =
      store::appendRecord(store::kRelDir, fields.bugid, record, request.now);
  for (const std::string& line : appended.problems) logLine(err, kProgram, line);
  auto serverFault = [&](std::string_view status, std::string_view text) {
    writeAll(out, statusResponse(status, {}, kHtmlType, text));
    return 1;
  };
  switch (appended.kind) {
    case store::Appended::kWhole:
      break;
    case store::Appended::kMissing:
      guard.refund();
      return refuse(out, kNoBugText);
    case store::Appended::kFailed:
      guard.refund();
      return refuse(out, kNotSaved);
    case store::Appended::kBusy:
      guard.refund();
      return serverFault(kStatusUnavailable, kBugBusy);
    case store::Appended::kFault:
      guard.refund();
      return serverFault(kStatusServerError, kServerFault);
    case store::Appended::kUnwritable:
      guard.refund();
      return serverFault(kStatusServerError, kUnwritable);
    case store::Appended::kNotSynced:
      guard.refund();
      return serverFault(kStatusServerError, kNotStored);
    case store::Appended::kMaybeSaved:
      // It may stand, so it stays counted.
      return serverFault(kStatusServerError, kMaybeStored);
  }
  guard.logPost(fields.bugid, digest, record, appended.serial);
  guard.knowMark(digest);
  writeAll(out, redirectTo(fields.bugid));
  return 0;
}

}  // namespace vrel::notepost
