// SPDX-License-Identifier: MIT
// The bug page: refusals, then the bug file through sendfile or a block copy.
#include "ticketpage/ticketpage.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "common/cgi.h"
#include "common/conditional.h"
#include "common/httpdate.h"
#include "common/io.h"
#include "common/number.h"
#include "common/request.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/stamp.h"
#include "store/store.h"

namespace vrel::ticketpage {
namespace {

constexpr std::string_view kProgram = "ticketpage";
constexpr std::string_view kIdKey = "id=";

// Files larger than this go out through sendfile; smaller ones ride in one write with the header.
constexpr off_t kSendfileFrom = 64 * 1024;

alignas(64) std::array<char, 64 * 1024> block;

// How sending a bug file ended; for a fault, errno tells why.
enum class Sent {
  kWhole,
  kReadFailed,   // a read failed, or the file ended before its declared size
  kSendFailed,   // sendfile failed, on either side
  kWriteFailed,  // the output failed
};

// Copies fd to out through the block, after the used bytes already in it: to its end, or with
// left exactly that many bytes.
Sent copy(int fd, int out, std::size_t used, std::optional<std::uint64_t> left) {
  for (;;) {
    std::size_t room = block.size() - used;
    if (left && *left < room) room = static_cast<std::size_t>(*left);
    ssize_t n = room == 0 ? 0 : readSome(fd, block.data() + used, room);
    if (n <= 0) {
      int error = n < 0 ? errno : 0;
      bool written = writeAll(out, std::string_view(block.data(), used));
      if (n < 0 || (left && *left > 0)) {
        errno = error;
        return Sent::kReadFailed;
      }
      return written ? Sent::kWhole : Sent::kWriteFailed;
    }
    used += static_cast<std::size_t>(n);
    if (left) *left -= static_cast<std::uint64_t>(n);
    if (used == block.size()) {
      if (!writeAll(out, std::string_view(block.data(), used))) return Sent::kWriteFailed;
      used = 0;
    }
  }
}

// Sends the header and the rest of fd (or with left exactly that many bytes) to out by
// sendfile, falling back to the block copy where the kernel cannot send between these two files.
Sent sendWhole(int fd, int out, std::string_view header, std::optional<std::uint64_t> left) {
  if (!writeAll(out, header)) return Sent::kWriteFailed;
  constexpr std::uint64_t kMostPerCall = 1 << 30;
  bool sent = false;
  for (;;) {
    std::uint64_t count = left && *left < kMostPerCall ? *left : kMostPerCall;
    ssize_t n = count == 0 ? 0 : ::sendfile(out, fd, nullptr, count);
    if (n > 0) {
      sent = true;
      if (left) *left -= static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      if (left && *left > 0) {
        errno = 0;
        return Sent::kReadFailed;
      }
      return Sent::kWhole;
    } else if (errno == EINTR) {
      continue;
    } else if (!sent && (errno == EINVAL || errno == ENOSYS)) {
      return copy(fd, out, 0, left);
    } else {
      return Sent::kSendFailed;
    }
  }
}

// Sends header and the bug file's bytes: to the file's end, or with size exactly that many;
// info is the file's fstat, when it could be had.
Sent sendBug(int fd, int out, std::string_view header, const struct stat* info,
             std::optional<std::uint64_t> size) {
  bool large = info != nullptr && S_ISREG(info->st_mode) && info->st_size > kSendfileFrom;
  if (large) return sendWhole(fd, out, header, size);
  std::memcpy(block.data(), header.data(), header.size());
  return copy(fd, out, header.size(), size);
}

// Returns the exit status of a bug file sent; a fault of the file (not of the output) gives one
// line to err, naming it.
int sentStatus(Sent sent, std::int64_t id, int err) {
  if (sent == Sent::kReadFailed || sent == Sent::kSendFailed) {
    std::string line = store::bugPath(id);
    line += sent == Sent::kSendFailed ? ": cannot be sent: " : ": cannot be read: ";
    line += errno == 0 ? "it ends before its size" : std::strerror(errno);
    logLine(err, kProgram, line);
  }
  return sent == Sent::kWhole ? 0 : 1;
}

// A refusal that no cache in front may keep: the next bug filed or fixed changes it.
int refuseUncached(int out, std::string_view text) {
  (void)writeAll(out,
                 statusResponse("", {{"Cache-Control", std::string(kNoStore)}}, kHtmlType, text));
  return 1;
}

// The page for a cache in front: validators, 304 for a request that holds them, and exactly as
// many bytes of the bug file as its Content-Length says.
int serveCached(const Request& request, std::int64_t maxAge, int out, int err) {
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) return refuseUncached(out, store::kNoLastBug);
  std::optional<std::int64_t> highest = last.id;
  if (!highest) return refuseUncached(out, kNoHighestId);
  std::int64_t id = requestedId(request.query);
  if (id > *highest) return refuseUncached(out, kInvalid);

  Fd bug(store::openBugForReaders(store::kRelDir, store::idText(id)));
  if (!bug.ok()) return refuseUncached(out, kNoBugFile);
  struct stat info {};
  if (::fstat(bug.get(), &info) != 0 || info.st_size < 0) return refuseUncached(out, kNoBugFile);
  store::FileStamp stamp = store::stampOf(info);
  std::string material = decimal(*highest) + ";";
  store::addStamp(material, stamp);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  ConditionalHead head = conditionalHead(
      request.conditions, {store::strongEtag(material), store::modifiedSeconds(stamp)},
      {maxAge, kHtmlType, size});
  if (head.notModified) return writeAll(out, head.header) ? 0 : 1;
  return sentStatus(sendBug(bug.get(), out, head.header, &info, size), id, err);
}

}  // namespace

Request readRequest() {
  CgiRequest cgi = readCgiRequest();
  return {std::move(cgi.form.form), conditionsOf(cgi)};
}

std::int64_t requestedId(std::string_view query) {
  if (!query.starts_with(kIdKey)) return 0;
  return scanInt64(query.substr(kIdKey.size())).value_or(0);
}

int serve(const Request& request, int out, int err) {
  store::LoadedSettings settings = store::loadSettings(store::Paths(store::kRelDir).settings());
  for (const std::string& error : settings.errors) logLine(err, kProgram, error);
  if (settings.settings.cacheMaxAge)
    return serveCached(request, *settings.settings.cacheMaxAge, out, err);

  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) return refuse(out, store::kNoLastBug);
  std::optional<std::int64_t> highest = last.id;
  if (!highest) return refuse(out, kNoHighestId);

  std::int64_t id = requestedId(request.query);
  if (id > *highest) return refuse(out, kInvalid);

  int bug = store::openBugForReaders(store::kRelDir, store::idText(id));
  if (bug < 0) return refuse(out, kNoBugFile);
  struct stat info {};
  Sent sent =
      sendBug(bug, out, kCgiHeader, ::fstat(bug, &info) == 0 ? &info : nullptr, std::nullopt);
  int status = sent == Sent::kWhole ? 0 : 1;
  ::close(bug);
  return status;
}

}  // namespace vrel::ticketpage
