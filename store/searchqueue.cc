// SPDX-License-Identifier: MIT
// The queue of changed bugs: one write per change, no sync.
#include "store/searchqueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.h"
#include "store/files.h"
#include "store/store.h"

namespace vrel::store {

std::string queueChanged(std::string_view dir, std::string_view id) {
  const std::string path = inDir(dir, kSearchQueueName);
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.ok()) {
    if (errno == ENOENT) return "";
    return failureText(path, "cannot be opened") + " (the search index may miss bug " +
           std::string(id) + " until vrelctl reindex)";
  }
  std::string line(id);
  line += '\n';
  ssize_t n = writeOnce(fd.get(), line);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    if (n >= 0) errno = ENOSPC;
    return failureText(path, "cannot be written") + " (the search index may miss bug " +
           std::string(id) + " until vrelctl reindex)";
  }
  return "";
}

}  // namespace vrel::store
