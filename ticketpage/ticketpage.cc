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

#include "common/cgi.h"
#include "common/number.h"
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
    ssize_t n = ::read(fd, block.data() + used, block.size() - used);
    if (n < 0 && errno == EINTR) continue;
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
bool sendWhole(int fd, int out) {
  if (!writeAll(out, kCgiHeader)) return false;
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

// Sends the CGI header and the bug file's bytes.
int sendBug(int fd, int out) {
  struct stat info {};
  bool large = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kSendfileFrom;
  bool ok;
  if (large) {
    ok = sendWhole(fd, out);
  } else {
    std::memcpy(block.data(), kCgiHeader.data(), kCgiHeader.size());
    ok = copy(fd, out, kCgiHeader.size());
  }
  return ok ? 0 : 1;
}

}  // namespace

Request readRequest() {
  const char* query = std::getenv("QUERY_STRING");
  return Request{query != nullptr ? query : ""};
}

std::int64_t requestedId(std::string_view query) {
  if (!query.starts_with(kIdKey)) return 0;
  return scanInt64(query.substr(kIdKey.size())).value_or(0);
}

int serve(const Request& request, int out) {
  store::HighestId last = store::readHighestId(std::string(store::kLastBug));
  if (!last.opened) return refuse(out, store::kNoLastBug);
  std::optional<std::int64_t> highest = last.id;
  if (!highest) return refuse(out, kNoHighestId);

  std::int64_t id = requestedId(request.query);
  if (id > *highest) return refuse(out, kInvalid);

  int bug = ::open(store::bugPath(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (bug < 0) return refuse(out, kNoBugFile);
  int status = sendBug(bug, out);
  ::close(bug);
  return status;
}

}  // namespace vrel::ticketpage
