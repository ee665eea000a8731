// SPDX-License-Identifier: MIT
// The comment poster: checks a captcha answer against its answer file, uses the answer up, and
// appends one comment record to an existing bug file, then redirects the browser to the bug's page.
//
// The request carries five fields by position, "name=", "id=", "comment=", "captcha=" and
// "bugid=", joined by "&": in the query string of a GET, or in the body of a url-encoded POST,
// which keeps the private user id out of URLs and server logs. A captcha is claimed by removing
// its answer file, so of overlapping requests with one answer exactly one gets through. The record
// holds the decoded name and comment with markup characters escaped and the user-id digest in the
// id's place; it reaches the bug file whole in one write, or the file is left as it was.
#ifndef VREL_NOTEPOST_NOTEPOST_H_
#define VREL_NOTEPOST_NOTEPOST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/form.h"

namespace vrel::notepost {

// Refusal texts, each printed after the CGI header with no line end.
inline constexpr std::string_view kCaptchaIncorrect = "Captcha incorrect";
inline constexpr std::string_view kNoBug = "<p>Unable to find bug!";
inline constexpr std::string_view kNameTooLong = "<p>Name too long!";
inline constexpr std::string_view kIdTooLong = "<p>User id too long!";
inline constexpr std::string_view kCommentTooLong = "<p>Comment too long!";
inline constexpr std::string_view kNotSaved = "<p>Unable to save comment!";
inline constexpr std::string_view kTooLarge = "<p>Request too large!";

// The response after a stored comment: this, the bug id as sent, and an empty line.
inline constexpr std::string_view kLocation = "Location: ";

// Capacities of the fields, in bytes as sent (a percent escape counts three, a plus sign one).
inline constexpr std::size_t kNameCapacity = 14;
inline constexpr std::size_t kIdCapacity = 19;
inline constexpr std::size_t kCommentCapacity = 2047;
inline constexpr std::size_t kCaptchaCapacity = 24;
inline constexpr std::size_t kBugIdCapacity = 4;

// The largest POST body that is read.
inline constexpr std::size_t kBodyLimit = 8192;

// The five field values as sent, not decoded; each views the text that they were split from.
struct Fields {
  std::string_view name;
  std::string_view id;
  std::string_view comment;
  std::string_view captcha;
  std::string_view bugid;
};

// Returns the fields of a query string or form body. The text is split at "&" (a run of them is
// one separator; empty parts do not count) and the first five parts fill the fields by position,
// each only if it begins with its own key. A value skips white space after the key and ends at
// the next white space. Missing or mismatched parts leave their field empty: that is no error.
Fields splitFields(std::string_view form);

// Returns the refusal for a name, user id or comment longer than its capacity, checked in that
// order; nothing when all three fit.
std::optional<std::string_view> lengthRefusal(const Fields& fields);

// Returns the captcha answer, the decoded captcha value, or nothing when the value is refused:
// longer than its capacity as sent, decoding to the empty text, or holding a slash.
std::optional<std::string> captchaAnswer(std::string_view value);

// Returns true when the number at the start of an answer file, read as "%lu" reads it (a file
// without one counts as 0), equals the word hash of the answer, both taken as unsigned 32-bit.
bool answerMatches(std::optional<std::uint64_t> stored, std::string_view answer);

// Returns true when a bug id is one to four decimal digits.
bool validBugId(std::string_view bugid);

// Returns text with the markup characters & < > " ' as &amp; &lt; &gt; &quot; &#39;.
std::string escapeMarkup(std::string_view text);

// Returns the comment record of the fields: the decoded name, the digest of the id as sent and the
// decoded comment, name and comment with their markup escaped. Throws std::bad_alloc when memory
// runs out; the decoder itself reports that and ends the program.
std::string buildRecord(const Fields& fields);

// How an append ended.
enum class Appended {
  kWhole,   // the whole record is in the bug file
  kFailed,  // the write failed or fell short; the file is as it was
  kGone,    // the record was written, but the bug file had been removed meanwhile, so no reader
            // will ever see it
};

// Appends record to the bug file open for appending at fd, whole or not at all: under an exclusive
// lock, in one write, cutting the file back to its earlier size after a failed or short write.
Appended appendWhole(int fd, std::string_view record);

// Handles the request with the data directory at its path from the working directory and writes
// the response to out. Returns the exit status: 0 once the comment is stored, 1 after a refusal.
int post(const FormRequest& request, int out);

}  // namespace vrel::notepost

#endif  // VREL_NOTEPOST_NOTEPOST_H_
