// SPDX-License-Identifier: MIT
#include "store/toolhome.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vrel::store {

// Prepares a private folder and exports it through the environment, stopping at the first step
// that fails.
std::string useToolHome(const std::string& home) {
  constexpr mode_t kHomeMode = 0700;
  if (::mkdir(home.c_str(), kHomeMode) != 0 && errno != EEXIST) {
    return home + ": cannot be made: " + std::strerror(errno);
  }
  struct stat st {};
  // EEXIST also covers a file or a symbolic link; lstat looks at the entry itself, so even a link
  // to a folder is refused.
  if (::lstat(home.c_str(), &st) != 0) return home + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return home + ": not a folder";
  if (::setenv("HOME", home.c_str(), 1) != 0 || ::setenv("XDG_CACHE_HOME", home.c_str(), 1) != 0) {
    return std::string("the tools' home cannot be set: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace vrel::store
