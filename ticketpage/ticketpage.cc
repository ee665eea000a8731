// SPDX-License-Identifier: MIT
// The bug page: refusals, then the bug file through sendfile or a block copy.
#include "ticketpage/ticketpage.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cgi.h"
#include "common/httpdate.h"
#include "common/io.h"
#include "common/number.h"
#include "store/identity.h"
#include "store/settings.h"
#include "store/stamp.h"
#include "store/store.h"

namespace vrel::ticketpage {
namespace {

constexpr std::string_view kIdKey = "id=";

// Files larger than this go out through sendfile; smaller ones ride in one write with the header.
constexpr off_t kSendfileFrom = 64 * 1024;

alignas(64) std::array<char, 64 * 1024> block;

// Copies the rest of fd to out through the block, after the used bytes already in it.
// Returns false on a read or write error.
bool copy(int fd, int out, std::size_t used) {
  for (;;) {
    ssize_t n = readSome(fd, block.data() + used, block.size() - used);
    if (n <= 0) {
      bool written = writeAll(out, std::string_view(block.data(), used));
      return n == 0 && written;
    }
    used += static_cast<std::size_t>(n);
    if (used == block.size()) {
      if (!writeAll(out, std::string_view(block.data(), used))) return false;
      used = 0;
    }
  }
}

// Sends the header and the rest of fd to out by sendfile, falling back to the block copy where
// the kernel cannot send between these two files. Returns false on an error.
bool sendWhole(int fd, int out, std::string_view header) {
  if (!writeAll(out, header)) return false;
  bool sent = false;
  for (;;) {
    ssize_t n = ::sendfile(out, fd, nullptr, 1 << 30);
    if (n > 0) {
      sent = true;
    } else if (n == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (!sent && (errno == EINVAL || errno == ENOSYS)) {
      return copy(fd, out, 0);
    } else {
      return false;
    }
  }
}

// Sends header and the bug file's bytes; info is the file's fstat, when it could be had.
int sendBug(int fd, int out, std::string_view header, const struct stat* info) {
  bool large = info != nullptr && S_ISREG(info->st_mode) && info->st_size > kSendfileFrom;
  bool ok;
  if (large) {
    ok = sendWhole(fd, out, header);
  } else {
    std::memcpy(block.data(), header.data(), header.size());
    ok = copy(fd, out, header.size());
  }
  return ok ? 0 : 1;
}

// A refusal that no cache in front may keep: the next bug filed or fixed changes it.
int refuseUncached(int out, std::string_view text) {
  (void)writeAll(out,
                 statusResponse("", {{"Cache-Control", std::string(kNoStore)}}, kHtmlType, text));
  return 1;
}

// The page for a cache in front: validators, 304 for a request that holds them.
int serveCached(const Request& request, std::int64_t maxAge, int out) {
  store::HighestId last = store::readHighestId(std::string(store::kLastBug));
  if (!last.opened) return refuseUncached(out, store::kNoLastBug);
  std::optional<std::int64_t> highest = last.id;
  if (!highest) return refuseUncached(out, kNoHighestId);
  std::int64_t id = requestedId(request.query);
  if (id > *highest) return refuseUncached(out, kInvalid);

  int bug = store::openBugForReaders(store::kRelDir, store::idText(id));
  if (bug < 0) return refuseUncached(out, kNoBugFile);
  struct stat info {};
  if (::fstat(bug, &info) != 0) {
    ::close(bug);
    return refuseUncached(out, kNoBugFile);
  }
  store::FileStamp stamp = store::stampOf(info);
  std::string material = decimal(*highest) + ";";
  store::addStamp(material, stamp);
  std::string etag = store::strongEtag(material);
  std::int64_t modified = store::modifiedSeconds(stamp);
  // A file changed in this very second may change again within it, unseen by the date.
  std::optional<std::string> since =
      modified < request.now ? request.ifModifiedSince : std::nullopt;
  std::string date = httpDate(modified);
  if (requestHolds(request.ifNoneMatch, since, etag, modified)) {
    ::close(bug);
    bool sent = writeAll(
        out, statusResponse(
                 kStatusNotModified,
                 {{"Cache-Control", cacheControl(maxAge)}, {"ETag", etag}, {"Last-Modified", date}},
                 "", ""));
    return sent ? 0 : 1;
  }
  std::string header = statusResponse(
      "", {{"Cache-Control", cacheControl(maxAge)}, {"ETag", etag}, {"Last-Modified", date}},
      kHtmlType, "");
  int status = sendBug(bug, out, header, &info);
  ::close(bug);
  return status;
}

}  // namespace

Request readRequest() {
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  Request request;
  request.query = variable("QUERY_STRING").value_or("");
  request.ifNoneMatch = variable("HTTP_IF_NONE_MATCH");
  request.ifModifiedSince = variable("HTTP_IF_MODIFIED_SINCE");
  request.now = static_cast<std::int64_t>(std::time(nullptr));
  return request;
}

std::int64_t requestedId(std::string_view query) {
  if (!query.starts_with(kIdKey)) return 0;
  return scanInt64(query.substr(kIdKey.size())).value_or(0);
}

int serve(const Request& request, int out, int err) {
  store::LoadedSettings settings = store::loadSettings(std::string(store::kSettings));
  for (const std::string& error : settings.errors) logLine(err, "ticketpage", error);
  if (settings.settings.cacheMaxAge)
    return serveCached(request, *settings.settings.cacheMaxAge, out);

  store::HighestId last = store::readHighestId(std::string(store::kLastBug));
  if (!last.opened) return refuse(out, store::kNoLastBug);
  std::optional<std::int64_t> highest = last.id;
  if (!highest) return refuse(out, kNoHighestId);

  std::int64_t id = requestedId(request.query);
  if (id > *highest) return refuse(out, kInvalid);

  int bug = store::openBugForReaders(store::kRelDir, store::idText(id));
  if (bug < 0) return refuse(out, kNoBugFile);
  struct stat info {};
  int status = sendBug(bug, out, kCgiHeader, ::fstat(bug, &info) == 0 ? &info : nullptr);
  ::close(bug);
  return status;
}

}  // namespace vrel::ticketpage
