// SPDX-License-Identifier: MIT
// The comment poster: request reading, field splitting, the captcha claim and the whole append.
#include "notepost/notepost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/digest.h"
#include "common/hash.h"
#include "common/number.h"
#include "common/text.h"
#include "store/store.h"

namespace vrel::notepost {
namespace {

constexpr std::array<std::string_view, 5> kKeys = {
    "name=", "id=", "comment=", "captcha=", "bugid="};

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

// Takes the exclusive lock on fd, waiting for it. Returns false if it cannot be had.
bool lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Fields splitFields(std::string_view form) {
  std::array<std::string_view, 5> values{};
  std::size_t position = 0;
  while (position < values.size() && !form.empty()) {
    std::size_t end = form.find('&');
    std::string_view part = form.substr(0, end);
    form.remove_prefix(end == std::string_view::npos ? form.size() : end + 1);
    if (part.empty()) continue;
    if (part.starts_with(kKeys[position])) values[position] = valueAfter(part, kKeys[position]);
    ++position;
  }
  return Fields{values[0], values[1], values[2], values[3], values[4]};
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

bool answerMatches(std::optional<std::uint64_t> stored, std::string_view answer) {
  // The stored number and the word hash are compared as unsigned 32-bit values.
  return static_cast<std::uint32_t>(stored.value_or(0)) == hash(answer);
}

bool validBugId(std::string_view bugid) {
  if (bugid.empty() || bugid.size() > kBugIdCapacity) return false;
  for (char c : bugid) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string buildRecord(const Fields& fields) {
  std::string name = escapeMarkup(replaceHTML(fields.name));
  std::string digest = useridhash(fields.id);
  std::string comment = escapeMarkup(replaceHTML(fields.comment));
  return store::commentRecord(name, digest, comment);
}

Appended appendWhole(int fd, std::string_view record) {
  if (!lock(fd)) return Appended::kFailed;
  bool whole = false;
  struct stat before {};
  if (::fstat(fd, &before) == 0) {
    ssize_t n;
    do {
      n = ::write(fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    whole = n >= 0 && static_cast<std::size_t>(n) == record.size();
    // A partial record would break the comment count of every later reader: cut it off.
    if (!whole && ::ftruncate(fd, before.st_size) != 0) {
      // Nothing more can be done about it here; the failure is reported all the same.
    }
  }
  // A bug file removed after it was opened takes the record with it: no link is left to it.
  struct stat after {};
  bool gone = whole && ::fstat(fd, &after) == 0 && after.st_nlink == 0;
  ::flock(fd, LOCK_UN);
  if (!whole) return Appended::kFailed;
  return gone ? Appended::kGone : Appended::kWhole;
}

int post(const FormRequest& request, int out) {
  if (request.kind == FormRequest::Kind::kOverLimit) return refuse(out, kTooLarge);
  if (request.kind == FormRequest::Kind::kIncomplete) return refuse(out, kCaptchaIncorrect);
  const Fields fields = splitFields(request.form);
  if (auto refusal = lengthRefusal(fields)) return refuse(out, *refusal);

  // The captcha: the answer must name an answer file that holds its word hash, and this request
  // must be the one that removes that file.
  std::optional<std::string> answer = captchaAnswer(fields.captcha);
  if (!answer) return refuse(out, kCaptchaIncorrect);
  const std::string path = store::answerPath(store::kCaptchaDir, *answer);
  int answerFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (answerFile < 0) return refuse(out, kCaptchaIncorrect);
  std::optional<std::uint64_t> stored = readUint64(answerFile);
  ::close(answerFile);
  if (!answerMatches(stored, *answer)) return refuse(out, kCaptchaIncorrect);
  if (::unlink(path.c_str()) != 0) return refuse(out, kCaptchaIncorrect);

  if (!validBugId(fields.bugid)) return refuse(out, kNoBug);
  int bug = ::open(store::bugPath(fields.bugid).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (bug < 0) return refuse(out, kNoBug);
  std::string record = buildRecord(fields);
  std::string redirect(kLocation);
  redirect += store::kBugViewUrl;
  redirect += fields.bugid;
  redirect += "\n\n";
  Appended appended = appendWhole(bug, record);
  ::close(bug);
  if (appended == Appended::kFailed) return refuse(out, kNotSaved);
  if (appended == Appended::kGone) return refuse(out, kNoBug);
  writeAll(out, redirect);
  return 0;
}

}  // namespace vrel::notepost
