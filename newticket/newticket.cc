// SPDX-License-Identifier: MIT
// Filing a bug from the web: its fields, its header, and its answers to how the post pipeline
// (guard/post.h) ended.
#include "newticket/newticket.h"

#include <utility>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/number.h"
#include "common/record.h"
#include "guard/post.h"
#include "store/bugfile.h"
#include "store/store.h"

namespace vrel::newticket {
namespace {

constexpr std::string_view kProgram = "newticket";

// Writes a refusal of the request itself and returns the exit status of a refusal.
int refuseWith(int out, std::string_view status, std::string_view text) {
  // The text is the whole body, sent with no extra headers. The 1 returned here becomes the exit
  // status of the program, through file and main.
  writeAll(out, statusResponse(status, {}, kHtmlType, text));
  return 1;
}

// Empty text counts as blank too. Other white space does not, so callers pass the stored form,
// where line ends are already gone.
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// The answer as judged: the decoded captcha value, nothing when it is refused as notepost
// refuses it (too long as sent, empty once decoded).
std::optional<std::string> captchaAnswer(std::string_view value) {
  // The length is taken before decoding: nine percent escapes are 27 bytes and are refused,
  // although they decode to nine characters.
  if (value.size() > kCaptchaCapacity) return std::nullopt;
  std::string answer = replaceHTML(value);
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace

Fields splitFields(std::string_view form) {
  // A missing key and an empty value both come out as "". The views point into form, which must
  // outlive the returned Fields.
  auto value = [form](std::string_view key) { return formValue(form, key).value_or(""); };
  return Fields{value("title="),   value("component="), value("reporter="),
                value("details="), value("captcha="),   value("picture=")};
}

std::optional<std::string_view> fieldRefusal(const Fields& fields) {
  if (fields.title.empty()) return kTitleMissing;
  if (fields.title.size() > kTitleCapacity) return kTitleTooLong;
  if (fields.component.size() > kComponentCapacity) return kComponentTooLong;
  if (fields.reporter.size() > kReporterCapacity) return kReporterTooLong;
  if (fields.details.size() > kDetailsCapacity) return kDetailsTooLong;
  // A title can have bytes as sent and still store as nothing: "%01%1B" passes the first check and
  // fails here. Coming after the length checks, this decodes at most 200 bytes.
  if (isBlank(recordText(fields.title))) return kTitleMissing;
  return std::nullopt;
}

std::string buildHeader(const Fields& fields, std::int64_t now) {
  return store::bugHeader({.title = recordText(fields.title),
                           .reporter = recordText(fields.reporter),
                           .component = recordText(fields.component),
                           .details = recordText(fields.details)},
                          now);
}

Request readRequest(int in) {
  Request request = readCgiRequest(in, kBodyLimit);
  if (request.env.method != "POST") request.form = FormRequest{};
  return request;
}

int file(const Request& request, int out, int err) {
  if (request.form.kind == FormRequest::Kind::kOverLimit) {
    return refuseWith(out, kStatusTooLarge, kTooLargeText);
  }
  if (request.form.kind == FormRequest::Kind::kIncomplete) {
    return refuseWith(out, kStatusBadRequest, kCaptchaIncorrectText);
  }
  const Fields fields = splitFields(request.form.form);
  guard::Post post;
  post.action = guard::Action::kBug;
  if (auto refusal = fieldRefusal(fields)) {
    post.fieldsRefused = statusResponse(kStatusBadRequest, {}, kHtmlType, *refusal);
  }
  // A bug's answer always names its picture.
  post.picture = true;
  // A bug is filed by picture only, and an answer refused as sent judges nothing: its picture
  // stays.
  std::optional<std::string> answer = captchaAnswer(fields.captcha);
  const std::optional<std::string_view> honeypot =
      formValue(request.form.form, guard::kHoneypotKey);
  post.answer = answer ? guard::Answer{answer, fields.picture, honeypot} : guard::Answer{};
  post.bytes = [&] { return buildHeader(fields, request.now); };
  guard::PostResult result = guard::runPost(kProgram, request, err, post);
  switch (result.end) {
    case guard::PostEnd::kRefused:
      writeAll(out, result.response);
      return 1;
    case guard::PostEnd::kWrong:
    case guard::PostEnd::kNoBug:
      return refuseWith(out, kStatusBadRequest, kCaptchaIncorrectText);
    case guard::PostEnd::kHeld:
      writeAll(out, heldResponse());
      return 0;
    case guard::PostEnd::kHeldFull:
      writeAll(out, heldFullResponse());
      return 1;
    case guard::PostEnd::kHeldFlooding:
      writeAll(out, heldFloodResponse());
      return 1;
    case guard::PostEnd::kBusy:
      writeAll(out,
               statusResponse(kStatusUnavailable, {{"Retry-After", decimal(kBusyRetrySeconds)}},
                              kHtmlType, kNotSaved));
      return 1;
    case guard::PostEnd::kUnwritable:
      return refuseWith(out, kStatusServerError, kUnwritable);
    case guard::PostEnd::kServerFault:
    case guard::PostEnd::kHoldFailed:
    case guard::PostEnd::kNotSaved:
    case guard::PostEnd::kNotSynced:
    case guard::PostEnd::kMaybeStored:
      return refuseWith(out, kStatusServerError, kNotSaved);
    case guard::PostEnd::kStored:
      break;
  }
  std::string location(store::kBugViewUrl);
  location.append(result.bugId);
  writeAll(out, statusResponse(kStatusFound, {{"Location", std::move(location)}}, "", ""));
  return 0;
}

}  // namespace vrel::newticket
