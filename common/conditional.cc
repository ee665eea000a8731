// SPDX-License-Identifier: MIT
// Conditional requests and the header of a validated answer.
#include "common/conditional.h"

#include "common/cgi.h"
#include "common/httpdate.h"

namespace vrel {

// Decides from the client's validators whether its copy is still current and writes the matching
// CGI header. conditionalHead asks requestHolds once, and that result picks both the status line
// and whether the body's headers appear.
bool requestHolds(const Conditions& conditions, const Validators& validators) {
  if (conditions.ifNoneMatch) return etagMatches(*conditions.ifNoneMatch, validators.etag);
  if (!conditions.ifModifiedSince || !validators.modified) return false;
  // With modified at 100, a now of 100 or 99 stops here, while 101 goes on to the date comparison.
  if (*validators.modified >= conditions.now) return false;
  std::optional<std::int64_t> since = parseHttpDate(*conditions.ifModifiedSince);
  // A date that does not parse leaves since empty, which counts as not held.
  return since && *validators.modified <= *since;
}

ConditionalHead conditionalHead(const Conditions& conditions, const Validators& validators,
                                const AnswerForm& form) {
  ConditionalHead head;
  head.notModified = requestHolds(conditions, validators);
  auto line = [&head](std::string_view name, std::string_view value) {
    head.header.append(name).append(": ").append(value).append("\r\n");
  };
  if (head.notModified) line("Status", kStatusNotModified);
  if (form.maxAge) line("Cache-Control", cacheControl(*form.maxAge));
  line("ETag", validators.etag);
  if (validators.modified) line("Last-Modified", httpDate(*validators.modified));
  if (!head.notModified) {
    if (form.length) line("Content-Length", std::to_string(*form.length));
    line("Content-Type", form.type);
  }
  // Must stay last: the empty line ends the header.
  head.header += "\r\n";
  return head;
}

}  // namespace vrel
