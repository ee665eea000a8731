// SPDX-License-Identifier: MIT
// Filing a bug from the web: a url-encoded POST body with the fields "title=" (required),
// "component=", "reporter=", "details=", "captcha=" and "picture=", found by name.
//
// The request passes the same guards as a comment: bans first, then the visitor's limits on
// wrong answers and on filed bugs, both counted before the answer is looked at (the one that
// does not apply is taken back). The answer is judged against the picture's tie, which every
// answer uses up. The header is the six lines that `vrelctl new` writes (title, status "open",
// reporter, component, the UTC date, details), each value in the stored form of comments (see
// common/record.h); the bug takes the next id through the shared filing routine, gets a line in
// the post log and the browser is sent to its page. A right answer that the guard holds (the
// honeypot field "subject=" filled in, or an answer sent too soon) keeps the header for a
// moderator instead (guard/held.h), without an id, answered with 202. Every refusal changes
// nothing on disk.
#ifndef VREL_NEWTICKET_NEWTICKET_H_
#define VREL_NEWTICKET_NEWTICKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/form.h"
#include "common/request.h"

namespace vrel::newticket {

// Refusal texts, each the whole body of its response.
inline constexpr std::string_view kTitleMissing = "<p>Title missing!";
inline constexpr std::string_view kTitleTooLong = "<p>Title too long!";
inline constexpr std::string_view kComponentTooLong = "<p>Component too long!";
inline constexpr std::string_view kReporterTooLong = "<p>Reporter too long!";
inline constexpr std::string_view kDetailsTooLong = "<p>Details too long!";
inline constexpr std::string_view kNotSaved = "<p>Unable to save bug!";
// 500 for bug files the server may not write (their owner, their mode, a read-only file
// system): no retry helps until the admin mends it.
inline constexpr std::string_view kUnwritable =
    "<p>Server error: the bug cannot be stored, as the server may not write its files. Please "
    "tell the site's admin!";

// Capacities of the fields, in bytes as sent (a percent escape counts three, a plus sign one).
inline constexpr std::size_t kTitleCapacity = 200;
inline constexpr std::size_t kComponentCapacity = 60;
inline constexpr std::size_t kReporterCapacity = 60;
inline constexpr std::size_t kDetailsCapacity = 4000;
inline constexpr std::size_t kCaptchaCapacity = 24;

// The largest POST body that is read.
inline constexpr std::size_t kBodyLimit = 16 * 1024;

// The field values as sent, not decoded; each views the text they were split from and is
// empty when the field is missing.
struct Fields {
  std::string_view title;
  std::string_view component;
  std::string_view reporter;
  std::string_view details;
  std::string_view captcha;
  std::string_view picture;
};

// Returns the fields of a form body: for each, the value of the first part that begins with its
// key (see formValue).
Fields splitFields(std::string_view form);

// Returns the refusal of fields that cannot be filed, checked in this order: no title, a title,
// component, reporter or details longer than its capacity, a title with nothing to show once
// stored; nothing when the fields can be filed.
std::optional<std::string_view> fieldRefusal(const Fields& fields);

// Returns the six-line header of the fields filed at now (seconds since 1970).
std::string buildHeader(const Fields& fields, std::int64_t now);

// What a run takes from the process: the environment, the form, the time.
using Request = CgiRequest;

// Returns the request of this process, its body read from in. Anything but a POST carries an
// empty form, so that no bug is filed from an address.
Request readRequest(int in);

// Handles the request with the data directory at its path from the working directory, writes
// the response to out and one line per fault to err. Returns the exit status: 0 once the bug is
// filed or held, 1 after a refusal.
int file(const Request& request, int out, int err);

}  // namespace vrel::newticket

#endif  // VREL_NEWTICKET_NEWTICKET_H_
