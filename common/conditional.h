// SPDX-License-Identifier: MIT
// The conditional answer of the readers (RFC 9110): whether a request already holds an answer
// by its validators, and the header of an answer that carries them, or of its 304.
//
// A date names whole seconds, so a file changed in the current second may change again within
// it, unseen by the date: an If-Modified-Since is taken only for an answer last changed before
// the second the request came in. If-None-Match, when sent, decides alone.
#ifndef VREL_COMMON_CONDITIONAL_H_
#define VREL_COMMON_CONDITIONAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// What a conditional request sent, and when it came in.
struct Conditions {
  std::optional<std::string> ifNoneMatch;
  std::optional<std::string> ifModifiedSince;
  std::int64_t now = 0;  // seconds since 1970
};

// The validators of an answer: its entity tag and, when the answer has one, the newest
// modification time (seconds since 1970) of what it is made from.
struct Validators {
  std::string etag;
  std::optional<std::int64_t> modified;
};

// Returns true when the request already holds the answer: If-None-Match names the tag (weakly
// compared), or, without If-None-Match, If-Modified-Since is an HTTP date at or after the
// answer's time and that time is before conditions.now.
bool requestHolds(const Conditions& conditions, const Validators& validators);

// How the answer is sent.
struct AnswerForm {
  std::optional<std::int64_t> maxAge;   // Cache-Control for a shared cache, when set
  std::string_view type;                // the content type of the body
  std::optional<std::uint64_t> length;  // Content-Length of the body, when set
};

// The header of a validated answer, and whether it is a 304 (no body may follow).
struct ConditionalHead {
  bool notModified = false;
  std::string header;  // ended by its empty line
};

// Returns the header of the answer: "Status: 304 Not Modified" when the request holds it, then
// Cache-Control (with form.maxAge), ETag and Last-Modified (when validators.modified is set),
// then for a whole answer Content-Length (with form.length) and Content-Type.
ConditionalHead conditionalHead(const Conditions& conditions, const Validators& validators,
                                const AnswerForm& form);

}  // namespace vrel

#endif  // VREL_COMMON_CONDITIONAL_H_
