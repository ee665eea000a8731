// SPDX-License-Identifier: MIT
// The file layer's three writes.
#include "store/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/cgi.h"
#include "common/io.h"
#include "store/files.h"
#include "store/locked.h"

namespace vrel::store {
namespace {

constexpr std::string_view kTempSuffix = ".new";

}  // namespace

Replaced replaceDurably(const std::string& path, std::string_view bytes, int like) {
  Replaced replaced;
  const std::string temp = path + std::string(kTempSuffix);
  auto fail = [&](const std::string& file, std::string_view what) {
    replaced.error = failureText(file, what);
    ::unlink(temp.c_str());
    return replaced;
  };
  struct stat old {};
  bool known = like >= 0 ? ::fstat(like, &old) == 0 : ::stat(path.c_str(), &old) == 0;
  if (like >= 0 && !known) return fail(path, "cannot be read");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(temp, "cannot be written");
  // An admin who runs the tool as root must not leave a file the web server cannot append to.
  // The umask narrowed the mode given to open: the new file gets the old one's exactly.
  bool written = !known || ((::geteuid() != 0 || ::fchown(fd, old.st_uid, old.st_gid) == 0) &&
                            ::fchmod(fd, old.st_mode & 07777) == 0);
  written = written && writeAll(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    errno = error;
    return fail(temp, "cannot be written");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(path, "cannot be replaced");
  replaced.renamed = true;
  if (!syncDirectoryOf(path)) {
    replaced.error = failureText(path, "replaced, but its directory cannot be synced");
    return replaced;
  }
  replaced.done = true;
  return replaced;
}

bool appendWhole(int fd, std::string_view bytes, bool durable) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return false;
  ssize_t n = writeOnce(fd, bytes);
  bool whole = n >= 0 && static_cast<std::size_t>(n) == bytes.size();
  if (n >= 0 && !whole) {
    // A short write sets no errno: the write of the rest tells the reason (EFBIG, ENOSPC).
    std::string_view rest = bytes.substr(static_cast<std::size_t>(n));
    if (::write(fd, rest.data(), rest.size()) >= 0) errno = EIO;
  }
  if (whole && durable && ::fdatasync(fd) != 0) whole = false;
  if (!whole) {
    int error = errno;
    (void)::ftruncate(fd, before.st_size);
    errno = error;
  }
  return whole;
}

Rewritten rewriteLines(const std::string& path, std::chrono::milliseconds wait,
                       const std::function<bool(const TextLine&)>& keep, std::string_view added,
                       const std::string& lockPath) {
  Rewritten rewritten;
  const bool ownLock = lockPath.empty();
  const std::string& locked = ownLock ? path : lockPath;
  LockedFile lock;
  LockedFile::Opened opened = lock.open(locked, ownLock ? O_RDWR : O_RDWR | O_CREAT, wait);
  if (opened == LockedFile::Opened::kMissing) {
    rewritten.done = true;
    return rewritten;
  }
  if (opened != LockedFile::Opened::kLocked) {
    rewritten.error = lockFailureText(locked, opened);
    return rewritten;
  }
  std::string bytes;
  bool read = ownLock ? lock.readAll(bytes) : readFile(path, bytes) || errno == ENOENT;
  if (!read) {
    rewritten.error = failureText(path, "cannot be read");
    return rewritten;
  }
  std::string kept;
  kept.reserve(bytes.size() + added.size());
  forEachLine(bytes, [&](const TextLine& line) {
    if (!keep(line)) {
      ++rewritten.dropped;
      return;
    }
    kept.append(line.whole);
  });
  // A last line without its line feed stays as it was, unless a line is added after it.
  if (!added.empty() && !kept.empty() && kept.back() != '\n') kept += '\n';
  kept += added;
  if (rewritten.dropped == 0 && added.empty()) {
    rewritten.done = true;
    return rewritten;
  }
  Replaced replaced = replaceDurably(path, kept, ownLock ? lock.fd() : -1);
  rewritten.done = replaced.done;
  rewritten.replaced = replaced.renamed;
  rewritten.error = std::move(replaced.error);
  return rewritten;
}

}  // namespace vrel::store
