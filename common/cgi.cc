// SPDX-License-Identifier: MIT
// Whole writes and the buffered output stream.
#include "common/cgi.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace vrel {

void logLine(int err, std::string_view program, std::string_view line) {
  // The whole line is built before the write, so programs sharing the log do not mix pieces of
  // their lines. The result of writeAll is dropped: a failed log write goes unnoticed.
  std::string text(program);
  text += ": ";
  text += line;
  text += '\n';
  writeAll(err, text);
}

void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool writeAll(int fd, std::string_view data) {
  // Empty data makes no system call and counts as written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call that returns -1 has taken no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest remains: 10 of 19 bytes taken leaves the last 9 for the
    // next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string statusResponse(std::string_view status, std::initializer_list<HeaderLine> headers,
                           std::string_view type, std::string_view body) {
  std::string response;
  auto line = [&response](std::string_view name, std::string_view value) {
    response += name;
    response += ": ";
    response += value;
    response += "\r\n";
  };
  if (!status.empty()) line("Status", status);
  for (const HeaderLine& header : headers) line(header.name, header.value);
  if (!type.empty()) line("Content-Type", type);
  // This empty line ends the headers even when there is no type or body, as in a 304.
  response += "\r\n";
  response += body;
  return response;
}

std::string tooManyResponse(std::int64_t retryAfter) {
  return statusResponse(kStatusTooMany,
                        {{"Retry-After", std::to_string(retryAfter < 1 ? 1 : retryAfter)}},
                        kHtmlType, kTooManyText);
}

std::string notAllowedResponse() {
  return statusResponse(kStatusForbidden, {}, kHtmlType, kNotAllowedText);
}

std::string tooBusyResponse() {
  return statusResponse(kStatusUnavailable, {{"Retry-After", std::to_string(kBusyRetrySeconds)}},
                        kHtmlType, kTooBusyText);
}

std::string uncheckedResponse() {
  return statusResponse(kStatusUnavailable, {{"Retry-After", std::to_string(kBusyRetrySeconds)}},
                        kHtmlType, kUncheckedText);
}

std::string postOnlyResponse() {
  // HTTP requires a 405 to list the accepted methods in Allow.
  return statusResponse(kStatusNotAllowed, {{"Allow", "POST"}}, kHtmlType, kPostOnlyText);
}

std::string otherSiteResponse() {
  return statusResponse(kStatusForbidden, {}, kHtmlType, kOtherSiteText);
}

std::string expiredPictureResponse() {
  return statusResponse(kStatusBadRequest, {}, kHtmlType, kPictureExpiredText);
}

std::string usedPictureResponse() {
  return statusResponse(kStatusBadRequest, {}, kHtmlType, kPictureUsedText);
}

std::string wrongWordsResponse() {
  return statusResponse(kStatusBadRequest, {}, kHtmlType, kWrongWordsText);
}

std::string heldResponse() { return statusResponse(kStatusAccepted, {}, kHtmlType, kHeldText); }

std::string heldFullResponse() {
  return statusResponse(kStatusUnavailable, {{"Retry-After", std::to_string(kBusyRetrySeconds)}},
                        kHtmlType, kHeldFullText);
}

std::string heldFloodResponse() {
  return statusResponse(kStatusTooMany, {{"Retry-After", std::to_string(kHeldFloodRetrySeconds)}},
                        kHtmlType, kHeldFloodText);
}

int refuse(int out, std::string_view text) {
  // The header names no status, so the web server sends this refusal as a 200.
  std::string response(kCgiHeader);
  response += text;
  writeAll(out, response);
  return 1;
}

void Output::put(std::string_view bytes) {
  if (!ok_) return;
  // used_ never exceeds the buffer size, so the subtraction cannot wrap. With 65000 of 65536 bytes
  // used, 536 are free: a piece of 1000 forces a flush and is then copied to the start.
  if (bytes.size() > buffer_.size() - used_) {
    // Older bytes must leave first, or a large piece written directly would overtake them.
    if (!flush()) return;
    if (bytes.size() >= buffer_.size()) {
      ok_ = emit(bytes);
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void Output::put(char byte) {
  // There is no check of ok_ here: after a failure, bytes still collect in the buffer, and flush
  // discards them.
  if (used_ == buffer_.size() && !flush()) return;
  buffer_[used_++] = byte;
}

bool Output::emit(std::string_view bytes) {
  if (into_ == nullptr) return writeAll(fd_, bytes);
  // Appending has no failure to return; running out of memory throws instead.
  into_->append(bytes);
  return true;
}

bool Output::flush() {
  if (ok_ && used_ > 0) ok_ = emit(std::string_view(buffer_.data(), used_));
  // Emptied even after a failure, which keeps the index in range and means lost bytes are never
  // retried.
  used_ = 0;
  return ok_;
}

}  // namespace vrel
