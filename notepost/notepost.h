// SPDX-License-Identifier: MIT
// The comment poster: checks a captcha answer, uses the answer up, and appends one comment
// record to an existing bug file, then redirects the browser to the bug's page.
//
// The request carries five fields by position, "name=", "id=", "comment=", "captcha=" and
// "bugid=", joined by "&", and optionally a sixth, "picture=", the number of the captcha that
// was answered: in the query string of a GET, or in the body of a url-encoded POST, which keeps
// the private user id out of URLs and server logs (with a settings file, by POST only, and the
// five-field form only where captcha.five_field is on). The admission guard (guard/guard.h) runs
// before any answer is looked at: a banned address or mark is refused, and the answer and the
// comment are counted against the visitor's limits (an answer that proves right is no wrong
// answer, a comment that is not stored is no comment). With picture=, the answer is judged
// against that picture's tie, which the check removes, so that every answer uses its picture
// up; without it, against the answer file that the words name, as it always was. Of
// overlapping requests with one answer exactly one gets through. The record holds the name and
// comment in their stored form (see common/record.h) and the user-id digest in the id's place; it
// reaches the bug file whole and synced in one write, under the file's lock (store/append.h), or
// the file is left as it was; a torn tail that a crash left is set aside before, never built on.
// Each accepted comment then gets its identity line (its serial and the time it was stored) and a
// line in the post log. A right answer that the guard holds (a filled honeypot field "subject=",
// found by name, or an answer sent too soon) keeps the comment for a moderator instead
// (guard/held.h), answered with 202. Server faults are answered with a status of their own and one
// error-log line, never as the visitor's mistake.
#ifndef VREL_NOTEPOST_NOTEPOST_H_
#define VREL_NOTEPOST_NOTEPOST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "common/request.h"

namespace vrel::notepost {

// Refusal texts, each printed after the CGI header with no line end.
inline constexpr std::string_view kNameTooLong = "<p>Name too long!";
inline constexpr std::string_view kIdTooLong = "<p>User id too long!";
inline constexpr std::string_view kCommentTooLong = "<p>Comment too long!";
inline constexpr std::string_view kNotSaved = "<p>Unable to save comment!";

// The answers to server faults, each after its own status line (500, or 503 for a lock not had
// in time) and the content type; the page's REFUSALS (site/pages/assets/common.js) list them.
// A sync that failed, after which the comment was taken out again: nothing of it stays.
inline constexpr std::string_view kNotStored =
    "<p>Comment not saved: the server could not store it. Please try again later!";
// A sync that failed, after which the comment could not be taken out: it may stay.
inline constexpr std::string_view kMaybeStored =
    "<p>The server failed while saving the comment; it may have been saved. Look at the bug's "
    "page before sending it again!";
// A fault of the data directory's files (the bug file or the answer cannot be used).
inline constexpr std::string_view kServerFault =
    "<p>Server error: the comment was not saved. Please try again later!";
// The bug file is there, but the server may not write it (its owner, its mode, a read-only
// file system): no retry helps until the admin mends it.
inline constexpr std::string_view kUnwritable =
    "<p>Server error: the bug cannot be written to, so the comment was not saved. Please tell the "
    "site's admin!";
// The bug file's lock stayed taken for the whole wait.
inline constexpr std::string_view kBugBusy =
    "<p>The bug is busy: the comment was not saved. Please try again in a moment!";

// The response after a stored comment: this, the bug id as sent, and an empty line.
inline constexpr std::string_view kLocation = "Location: ";

// Capacities of the fields, in bytes as sent (a percent escape counts three, a plus sign one).
inline constexpr std::size_t kNameCapacity = 14;
inline constexpr std::size_t kIdCapacity = 19;
inline constexpr std::size_t kCommentCapacity = 2047;
inline constexpr std::size_t kCaptchaCapacity = 24;
inline constexpr std::size_t kBugIdCapacity = 4;
// Bug ids of the six-field form may be longer: bugs filed from the web pass 9999.
inline constexpr std::size_t kLongBugIdCapacity = 18;

// The largest POST body that is read.
inline constexpr std::size_t kBodyLimit = 8192;

// The field values as sent, not decoded; each views the text that they were split from.
struct Fields {
  std::string_view name;
  std::string_view id;
  std::string_view comment;
  std::string_view captcha;
  std::string_view bugid;
  // The sixth field; missing for the five-field form.
  std::optional<std::string_view> picture;
};

// Returns the fields of a query string or form body. The text is split at "&" (a run of them is
// one separator; empty parts do not count) and the first five parts fill the fields by position,
// each only if it begins with its own key; a sixth part that begins with "picture=" gives the
// picture. A value skips white space after the key and ends at the next white space. Missing or
// mismatched parts leave their field empty: that is no error.
Fields splitFields(std::string_view form);

// Returns the refusal for a name, user id or comment longer than its capacity, checked in that
// order; nothing when all three fit.
std::optional<std::string_view> lengthRefusal(const Fields& fields);

// Returns the captcha answer, the decoded captcha value, or nothing when the value is refused:
// longer than its capacity as sent, decoding to the empty text, or holding a slash.
std::optional<std::string> captchaAnswer(std::string_view value);

// Returns true when a bug id is one to capacity decimal digits.
bool validBugId(std::string_view bugid, std::size_t capacity = kBugIdCapacity);

// Returns the comment record of the fields: name and comment in their stored form, the digest of
// the id as sent with its markup characters as entities. Throws std::bad_alloc when memory runs
// out; the decoder itself reports that and ends the program.
std::string buildRecord(const Fields& fields);

// What a run takes from the process: the environment, the form, the time.
using Request = CgiRequest;

// Returns the request of this process, its body read from in.
Request readRequest(int in);

// Handles the request with the data directory at its path from the working directory, writes
// the response to out and one line per fault of the guards or the post log to err. Returns the
// exit status: 0 once the comment is stored or held, 1 after a refusal.
int post(const Request& request, int out, int err);

}  // namespace vrel::notepost

#endif  // VREL_NOTEPOST_NOTEPOST_H_
