// SPDX-License-Identifier: MIT
// The comment poster: request reading, field splitting, and its answers to how the post
// pipeline (guard/post.h) ended.
#include "notepost/notepost.h"

#include <array>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/digest.h"
#include "common/io.h"
#include "common/record.h"
#include "common/text.h"
#include "guard/post.h"
#include "store/store.h"

namespace vrel::notepost {
namespace {

// The order is the contract: splitFields compares part number i with entry i, and its return
// statement maps the same indexes to Fields. Reordering here means changing both.
constexpr std::array<std::string_view, 5> kKeys = {
    "name=", "id=", "comment=", "captcha=", "bugid="};
constexpr std::string_view kPictureKey = "picture=";

// The value of a part that begins with key: white space after the key skipped, up to the next
// white space.
std::string_view valueAfter(std::string_view part, std::string_view key) {
  // Callers test starts_with(key) first, so the cut removes exactly the key and substr cannot run
  // past the end.
  std::string_view value = part.substr(key.size());
  std::size_t start = 0;
  while (start < value.size() && isSpace(value[start])) ++start;
  // The scan stops at the first white space, so "name=a b" gives "a". A value of nothing but white
  // space gives an empty view.
  std::size_t end = start;
  while (end < value.size() && !isSpace(value[end])) ++end;
  return value.substr(start, end - start);
}

constexpr std::string_view kProgram = "notepost";

// The two line feeds end the header line and then the header block; the redirect has no body.
std::string redirectTo(std::string_view bugid) {
  std::string redirect(kLocation);
  redirect += store::kBugViewUrl;
  redirect += bugid;
  redirect += "\n\n";
  return redirect;
}

}  // namespace

// Position counts the parts that are not empty, whether or not they matched. In
// "id=b&name=a&comment=c" the first two fail their keys and leave name and id empty, yet comment
// still meets its own key at position 2.
Fields splitFields(std::string_view form) {
  std::array<std::string_view, 5> values{};
  std::optional<std::string_view> picture;
  std::size_t position = 0;
  // The bound is inclusive to allow one turn past the five fields, for the picture; after it
  // position is 6 and further parts stay unread.
  while (position <= values.size() && !form.empty()) {
    std::size_t end = form.find('&');
    std::string_view part = form.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0, nothing would be removed, and the last part
    // would be read again at the next positions.
    form.remove_prefix(end == std::string_view::npos ? form.size() : end + 1);
    if (part.empty()) continue;
    // Tested before kKeys is indexed, as position 5 lies past its end.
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

// The slash is looked for after decoding, so that "%2F" is refused like "/": in the five-field
// form the words name a file.
std::optional<std::string> captchaAnswer(std::string_view value) {
  if (value.size() > kCaptchaCapacity) return std::nullopt;
  std::string answer = replaceHTML(value);
  if (answer.empty() || answer.find('/') != std::string::npos) return std::nullopt;
  return answer;
}

bool validBugId(std::string_view bugid, std::size_t capacity) {
  // The loop below would accept an empty id, so it is refused here. Leading zeros pass: "007" is
  // valid.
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
  // These two ends come before runPost, so the guard sees nothing of a body that was too large or
  // cut short.
  if (request.form.kind == FormRequest::Kind::kOverLimit) return refuse(out, kTooLargeText);
  if (request.form.kind == FormRequest::Kind::kIncomplete)
    return refuse(out, kCaptchaIncorrectText);
  // The fields view request.form.form, so that text must stay unchanged until the redirect is
  // written.
  const Fields fields = splitFields(request.form.form);
  const std::string digest = useridhash(fields.id);
  guard::Post post;
  post.action = guard::Action::kComment;
  if (auto refusal = lengthRefusal(fields))
    post.fieldsRefused = std::string(kCgiHeader).append(*refusal);
  post.mark = digest;
  post.picture = fields.picture.has_value();
  // With a picture every answer is judged against its tie, an empty one too, and uses it up.
  post.answer = {captchaAnswer(fields.captcha), fields.picture,
                 formValue(request.form.form, guard::kHoneypotKey)};
  post.bugId = fields.bugid;
  // "12345" is valid with a picture and invalid without one. The verdict is handed to runPost, not
  // answered here.
  post.bugIdValid = validBugId(fields.bugid, fields.picture ? kLongBugIdCapacity : kBugIdCapacity);
  // Captures fields by reference, so it may be called only while this function runs.
  post.bytes = [&fields] { return buildRecord(fields); };
  guard::PostResult result = guard::runPost(kProgram, request, err, post);
  auto serverFault = [&](std::string_view status, std::string_view text) {
    writeAll(out, statusResponse(status, {}, kHtmlType, text));
    return 1;
  };
  // Each case but kStored returns; a new end needs its own case, or it would fall through to the
  // redirect as if stored.
  switch (result.end) {
    case guard::PostEnd::kRefused:
      writeAll(out, result.response);
      return 1;
    case guard::PostEnd::kWrong:
      return refuse(out, kCaptchaIncorrectText);
    case guard::PostEnd::kNoBug:
      return refuse(out, kNoBugText);
    case guard::PostEnd::kServerFault:
      return serverFault(kStatusServerError, kServerFault);
    case guard::PostEnd::kHeld:
      writeAll(out, heldResponse());
      return 0;
    case guard::PostEnd::kHeldFull:
      writeAll(out, heldFullResponse());
      return 1;
    case guard::PostEnd::kHeldFlooding:
      writeAll(out, heldFloodResponse());
      return 1;
    case guard::PostEnd::kHoldFailed:
    case guard::PostEnd::kNotSaved:
      return refuse(out, kNotSaved);
    case guard::PostEnd::kBusy:
      return serverFault(kStatusUnavailable, kBugBusy);
    case guard::PostEnd::kUnwritable:
      return serverFault(kStatusServerError, kUnwritable);
    case guard::PostEnd::kNotSynced:
      return serverFault(kStatusServerError, kNotStored);
    case guard::PostEnd::kMaybeStored:
      return serverFault(kStatusServerError, kMaybeStored);
    case guard::PostEnd::kStored:
      break;
  }
  writeAll(out, redirectTo(fields.bugid));
  return 0;
}

}  // namespace vrel::notepost
