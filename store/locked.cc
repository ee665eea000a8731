// SPDX-License-Identifier: MIT
// Bounded flock waits, the identity check after locking, whole appends and replacements.
#include "store/locked.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/cgi.h"
#include "common/io.h"
#include "store/durable.h"

namespace vrel::store {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between tries while another process holds a lock.
constexpr long kRetryNanoseconds = 2 * 1000 * 1000;

// Most times open() starts again after the path was found to name another file.
constexpr int kMostReopens = 100;

}  // namespace

// Polls with LOCK_NB, since a blocking flock() takes no time limit. The deadline is looked at only
// after a failed try, so a wait of zero still makes one try.
bool lockWithin(int fd, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    timespec pause{0, kRetryNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

std::string lockFailureText(std::string_view path, LockedFile::Opened opened) {
  std::string text(path);
  switch (opened) {
    case LockedFile::Opened::kLocked:
      return "";
    case LockedFile::Opened::kBusy:
      return text.append(": ").append(kLockBusy);
    // Both leave their reason in errno, so the text must be asked for before another call can
    // change it.
    case LockedFile::Opened::kMissing:
    case LockedFile::Opened::kFailed:
      break;
  }
  return text.append(": cannot be locked: ").append(std::strerror(errno));
}

LockedTable openLockedTable(const std::string& path, bool create, std::chrono::milliseconds wait) {
  LockedTable table;
  table.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (table.fd < 0) {
    // With create, ENOENT is a failure and not an absent table, since O_CREAT would have made a
    // file that was merely missing; a directory on the way may be gone.
    table.absent = !create && errno == ENOENT;
    if (!table.absent) table.failure = "cannot be opened";
    return table;
  }
  if (!lockWithin(table.fd, wait)) {
    table.busy = errno == EWOULDBLOCK;
    table.failure = table.busy ? kLockBusy : "cannot be locked";
    return table;
  }
  struct stat st {};
  if (::fstat(table.fd, &st) != 0) {
    table.failure = "cannot be read";
    return table;
  }
  table.size = static_cast<std::uint64_t>(st.st_size);
  return table;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves other holding nothing, so that its destructor does not close the descriptor and drop
  // the lock that moved here.
  other.fd_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() { close(); }

void LockedFile::close() {
  // Closing the last descriptor of the open file releases its flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LockedFile::Opened LockedFile::open(const std::string& path, int flags,
                                    std::chrono::milliseconds wait, mode_t mode) {
  // An flock belongs to the open file, not to the process: a lock still held here on the same file
  // would make this object wait for itself.
  close();
  auto deadline = Clock::now() + wait;
  for (int tries = 0; tries < kMostReopens; ++tries) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return errno == ENOENT ? Opened::kMissing : Opened::kFailed;
    // One deadline covers all the tries, so each gets only what is left, rounded up: 0.4 ms left
    // becomes 1 ms, not 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!lockWithin(fd, left.count() > 0 ? left : std::chrono::milliseconds(0))) {
      int error = errno;
      ::close(fd);
      errno = error;
      return error == EWOULDBLOCK ? Opened::kBusy : Opened::kFailed;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return Opened::kFailed;
    }
    // Device and inode together identify a file. A path that is gone counts as changed too, and
    // the next ::open() then reports it missing or, with O_CREAT, makes it.
    bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino;
    if (same) {
      fd_ = fd;
      path_ = path;
      return Opened::kLocked;
    }
    // Replaced (or removed) while this process waited for the lock: look again.
    ::close(fd);
  }
  // Reached when each try locked a file that the path no longer named; errno is set so that
  // lockFailureText() has a reason to print.
  errno = EAGAIN;
  return Opened::kFailed;
}

bool LockedFile::readAll(std::string& bytes) const {
  bytes.clear();
  return readAllAt(fd_, 0, bytes);
}

bool LockedFile::append(std::string_view data, bool durable) {
  return appendWhole(fd_, data, durable);
}

bool LockedFile::replace(std::string_view bytes, std::string& error) {
  // Success does not change fd_: it stays on the old file, so a later readAll() or append() on
  // this object would not reach the new one.
  Replaced replaced = replaceDurably(path_, bytes, fd_);
  if (!replaced.done) error = std::move(replaced.error);
  return replaced.done;
}

bool syncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // The slash is kept so that the root works: "/a" gives "/", "bugs/7" gives "bugs/", and a bare
  // "a" gives ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && ::fsync(fd.get()) == 0;
}

}  // namespace vrel::store
