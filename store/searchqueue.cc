// SPDX-License-Identifier: MIT
// The queue of changed bugs: one write per change, no sync.
#include "store/searchqueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::store {

std::string queueChanged(std::string_view dir, std::string_view id) {
  const std::string path = Paths(dir).searchQueue();
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.ok()) {
    if (errno == ENOENT) return "";
    return failureText(path, "cannot be opened") + " (the search index may miss bug " +
           std::string(id) + " until vrelctl reindex)";
  }
  const std::string missed =
      " (the search index may miss bug " + std::string(id) + " until vrelctl reindex)";
  // Shared: the appends go on side by side, and only a compaction, which holds the lock
  // exclusively for a read, a commit and a truncation and waits for nothing, holds them up.
  int locked;
  while ((locked = ::flock(fd.get(), LOCK_SH)) != 0 && errno == EINTR) {
  }
  const int lockErrno = errno;
  std::string line(id);
  line += '\n';
  ssize_t n = writeOnce(fd.get(), line);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    if (n >= 0) errno = ENOSPC;
    return failureText(path, "cannot be written") + missed;
  }
  // Queued all the same, but a compaction may have emptied the queue past it.
  if (locked != 0) {
    errno = lockErrno;
    return failureText(path, "cannot be locked") + missed;
  }
  return "";
}

}  // namespace vrel::store
