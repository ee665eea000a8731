// SPDX-License-Identifier: MIT
// CGI response plumbing shared by the programs: the header that the core's page responses begin
// with, the writer of responses with a status line, whole writes to a file descriptor, and a
// buffered output stream.
//
// The core's responses (the bug list and page, the captcha number, notepost's answers) keep the
// header they always had; every newer response (refusals of limits and bans, the feed, the
// audio) is written by statusResponse(), with a Status line when it is not 200 and a content
// type with its charset.
#ifndef VREL_COMMON_CGI_H_
#define VREL_COMMON_CGI_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vrel {

// The CGI header: the content type line, a carriage return, a line feed, and the empty line
// that ends the headers.
inline constexpr std::string_view kCgiHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

// The content types of the system's HTML texts and of its plain-text answers (the search, the
// dates).
inline constexpr std::string_view kHtmlType = "text/html;charset=iso-8859-1";
inline constexpr std::string_view kTextType = "text/plain;charset=iso-8859-1";

// Status lines of the newer responses.
inline constexpr std::string_view kStatusAccepted = "202 Accepted";
inline constexpr std::string_view kStatusFound = "302 Found";
inline constexpr std::string_view kStatusNotModified = "304 Not Modified";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusForbidden = "403 Forbidden";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusNotAllowed = "405 Method Not Allowed";
inline constexpr std::string_view kStatusTooLarge = "413 Content Too Large";
inline constexpr std::string_view kStatusTooMany = "429 Too Many Requests";
inline constexpr std::string_view kStatusServerError = "500 Internal Server Error";
inline constexpr std::string_view kStatusUnavailable = "503 Service Unavailable";

// The texts of the refusals that several programs share.
inline constexpr std::string_view kTooManyText = "<p>Too many requests, try again later!";
inline constexpr std::string_view kNotAllowedText = "<p>Not allowed!";
inline constexpr std::string_view kTooBusyText = "<p>Too busy, try again later!";
// A captcha answer that does not check out (the core's text), and a request body over the limit.
inline constexpr std::string_view kCaptchaIncorrectText = "Captcha incorrect";
inline constexpr std::string_view kTooLargeText = "<p>Request too large!";
// A bug id that names no bug.
inline constexpr std::string_view kNoBugText = "<p>Unable to find bug!";
// A request that the guards cannot check because their files cannot be read.
inline constexpr std::string_view kUncheckedText =
    "<p>The server cannot check this request now, try again later!";
// An answer sent by another method than POST, and one sent from another site's page.
inline constexpr std::string_view kPostOnlyText = "<p>Answers are taken by POST only!";
inline constexpr std::string_view kOtherSiteText = "<p>Form sent from another site!";
// Refusals of an answer to a picture: too old, answered already, and words that are not its own.
inline constexpr std::string_view kPictureExpiredText =
    "<p>Captcha expired: the picture is too old!";
inline constexpr std::string_view kPictureUsedText =
    "<p>Captcha used already: each picture takes one answer!";
inline constexpr std::string_view kWrongWordsText = "<p>Captcha words did not match the picture!";
// A post kept for a moderator rather than shown.
inline constexpr std::string_view kHeldText = "<p>Thank you: your post waits for a moderator!";
// The refusal of a post while the moderators' queue is full.
inline constexpr std::string_view kHeldFullText =
    "<p>Too many posts wait for a moderator: please try again later!";
// The refusal of a post of the address that sent most of the full queue.
inline constexpr std::string_view kHeldFloodText =
    "<p>Too many posts from your address wait for a moderator: please try again later!";
// Seconds such an address is asked to wait: its count of held posts falls within the hour.
inline constexpr std::int64_t kHeldFloodRetrySeconds = 600;

// Seconds a client is asked to wait when too many captchas are waiting for an answer.
inline constexpr std::int64_t kBusyRetrySeconds = 60;

// One header line of a response: its name and value, neither holding a line break.
struct HeaderLine {
  std::string_view name;
  std::string value;
};

// Returns a whole CGI response: "Status: <status>" unless status is empty (200), the header
// lines, "Content-Type: <type>" unless type is empty, each ended by CR LF, an empty line, and
// the body.
std::string statusResponse(std::string_view status, std::initializer_list<HeaderLine> headers,
                           std::string_view type, std::string_view body);

// Returns the refusal of a request over a per-address limit: 429, Retry-After the seconds left
// in the window (at least 1), and kTooManyText.
std::string tooManyResponse(std::int64_t retryAfter);

// Returns the refusal of a banned sender: 403 and kNotAllowedText.
std::string notAllowedResponse();

// Returns the refusal made when too many captchas wait for an answer: 503, Retry-After
// kBusyRetrySeconds and kTooBusyText.
std::string tooBusyResponse();

// Returns the refusal of a request whose guards cannot read their files: 503, Retry-After
// kBusyRetrySeconds and kUncheckedText.
std::string uncheckedResponse();

// Returns the refusal of an answer sent by another method: 405, Allow: POST and kPostOnlyText.
std::string postOnlyResponse();

// Returns the refusal of an answer sent from another site's page: 403 and kOtherSiteText.
std::string otherSiteResponse();

// Returns the refusals of an answer to a picture: 400 and kPictureExpiredText, kPictureUsedText or
// kWrongWordsText.
std::string expiredPictureResponse();
std::string usedPictureResponse();
std::string wrongWordsResponse();

// Returns the answer to a post held for a moderator: 202 and kHeldText.
std::string heldResponse();

// Returns the refusal of a post that would be held while the queue is full: 503, Retry-After
// kBusyRetrySeconds and kHeldFullText.
std::string heldFullResponse();

// Returns the 429 response of a post of the address that sent most of the full queue, with
// Retry-After.
std::string heldFloodResponse();

// Writes the CGI header and text to out in one write, the form of every refusal of the core
// programs. Returns 1, the exit status of a refused request; a failed write changes nothing.
int refuse(int out, std::string_view text);

// Writes "<program>: <line>" and a line feed to err in one write: one line of the web
// server's error log.
void logLine(int err, std::string_view program, std::string_view line);

// Ignores SIGXFSZ, so that a write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG and
// the program answers with its refusal instead of being killed without an answer. Every program
// calls it first.
void ignoreFileSizeSignal();

// Writes every byte of data to fd, going on after short writes and interrupted calls.
// Returns false if a write fails; how much of data was written is then unknown.
bool writeAll(int fd, std::string_view data);

// Buffered output to a file descriptor that the caller keeps open, or gathered into a string
// for an answer that must be whole before its header. Small pieces are gathered in a 64 KiB
// buffer; a piece at least as large as the buffer goes out directly. Write errors are
// remembered, and later output is dropped once one has happened.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Output appended to into, which outlives the object.
  explicit Output(std::string& into) : into_(&into) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { flush(); }

  void put(std::string_view bytes);
  void put(char byte);

  // Writes out what is buffered. Returns false if any write so far has failed.
  bool flush();

  // Returns false if any write so far has failed.
  bool ok() const { return ok_; }

 private:
  // Writes bytes to the file descriptor or appends them to the string.
  bool emit(std::string_view bytes);

  int fd_ = -1;
  std::string* into_ = nullptr;
  bool ok_ = true;
  std::size_t used_ = 0;
  std::array<char, 64 * 1024> buffer_;
};

}  // namespace vrel

#endif  // VREL_COMMON_CGI_H_
