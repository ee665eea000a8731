// SPDX-License-Identifier: MIT
// Filing a bug from the web: fields, the admission guard, the shared filing routine.
#include "newticket/newticket.h"

#include <cerrno>
#include <utility>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/number.h"
#include "common/record.h"
#include "guard/guard.h"
#include "store/bugfile.h"
#include "store/newbug.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::newticket {
namespace {

constexpr std::string_view kProgram = "newticket";

// Writes a refusal of the request itself and returns the exit status of a refusal.
int refuseWith(int out, std::string_view status, std::string_view text) {
  writeAll(out, statusResponse(status, {}, kHtmlType, text));
  return 1;
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// The answer as judged: the decoded captcha value, nothing when it is refused as notepost
// refuses it (too long as sent, empty once decoded).
std::optional<std::string> captchaAnswer(std::string_view value) {
  if (value.size() > kCaptchaCapacity) return std::nullopt;
  std::string answer = replaceHTML(value);
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace

Fields splitFields(std::string_view form) {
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
  guard::Guard guard(kProgram, request.env, request.now, err);
  if (std::optional<std::string> refusal = guard.screen()) {
    writeAll(out, *refusal);
    return 1;
  }
  const Fields fields = splitFields(request.form.form);
  if (auto refusal = fieldRefusal(fields)) return refuseWith(out, kStatusBadRequest, *refusal);

  // A bug's answer always names its picture.
  if (std::optional<std::string> refusal = guard.admit(guard::Action::kBug, std::nullopt, true)) {
    writeAll(out, *refusal);
    return 1;
  }
  // A bug is filed by picture only, and an answer refused as sent judges nothing: its picture
  // stays.
  std::optional<std::string> answer = captchaAnswer(fields.captcha);
  const std::optional<std::string_view> honeypot =
      formValue(request.form.form, guard::kHoneypotKey);
  guard::Judgement judged =
      guard.judge(answer ? guard::Answer{answer, fields.picture, honeypot} : guard::Answer{});
  if (std::optional<std::string> refusal = guard::refusalOf(judged)) {
    writeAll(out, *refusal);
    return 1;
  }
  if (judged.verdict == guard::Verdict::kWrong) {
    return refuseWith(out, kStatusBadRequest, kCaptchaIncorrectText);
  }

  const std::string header = buildHeader(fields, request.now);
  if (judged.verdict == guard::Verdict::kPass) judged = guard.review(true, std::nullopt, header);
  if (judged.verdict == guard::Verdict::kHold) {
    // A held bug takes no id until it is approved.
    switch (guard.hold(true, "", std::nullopt, header, judged.reason)) {
      case guard::Kept::kKept:
        break;
      case guard::Kept::kFull:
        writeAll(out, heldFullResponse());
        return 1;
      case guard::Kept::kFlooding:
        writeAll(out, heldFloodResponse());
        return 1;
      case guard::Kept::kFailed:
        return refuseWith(out, kStatusServerError, kNotSaved);
    }
    writeAll(out, heldResponse());
    return 0;
  }
  store::FiledBug filed = store::fileBug(store::kRelDir, header);
  if (!filed.id) {
    logLine(err, kProgram, filed.error);
    guard.refund();
    if (filed.busy) {
      writeAll(out,
               statusResponse(kStatusUnavailable, {{"Retry-After", decimal(kBusyRetrySeconds)}},
                              kHtmlType, kNotSaved));
      return 1;
    }
    bool unwritable = filed.cause == EACCES || filed.cause == EPERM || filed.cause == EROFS;
    return refuseWith(out, kStatusServerError, unwritable ? kUnwritable : kNotSaved);
  }
  if (!filed.warning.empty()) logLine(err, kProgram, filed.warning);

  const std::string id = store::idText(*filed.id);
  guard.logPost(id, std::nullopt, header);
  std::string location(store::kBugViewUrl);
  location.append(id);
  writeAll(out, statusResponse(kStatusFound, {{"Location", std::move(location)}}, "", ""));
  return 0;
}

}  // namespace vrel::newticket
