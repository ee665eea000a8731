// SPDX-License-Identifier: MIT
// Whole reads, durable writes and directories of the data directory.
#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cgi.h"
#include "common/io.h"

namespace vrel::store {
namespace {

// Makes the directory at path unless there is one.
bool makeDir(const std::string& path) {
  // Trying mkdir first, with no look beforehand, leaves no gap: when another process makes the
  // directory at the same moment, this call gets EEXIST and accepts it below.
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  // A stat that succeeded gives no reason, so errno is set by hand for failureText to report.
  errno = ENOTDIR;
  return false;
}

}  // namespace

std::string inDir(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty dir gets no slash, or the relative name "x" would become "/x" at the root.
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

std::string failureText(std::string_view path, std::string_view what) {
  std::string text(path);
  text += ": ";
  text += what;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

bool readFile(const std::string& path, std::string& bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  // This comes after the open, so a file that cannot be opened leaves the caller's old bytes
  // untouched.
  bytes.clear();
  return readAll(fd.get(), bytes);
}

bool writeFile(const std::string& path, std::string_view bytes, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  // The return comes before the unlink below: with exclusive, a failed open may mean that the file
  // is someone else's.
  if (!fd.ok()) return false;
  // The close is checked too, as some file systems report a failed write only then.
  if (writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close()) return true;
  // The unlink may change errno, and the caller needs the reason of the first failure.
  int error = errno;
  ::unlink(path.c_str());
  errno = error;
  return false;
}

bool makeDirs(const std::string& path) {
  // The search starts at 1 to pass over a leading slash. For "a/b/c" the loop makes a and a/b, and
  // the last line makes a/b/c; with a slash at the end the loop makes all three.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!makeDir(path.substr(0, slash))) return false;
  }
  return path.ends_with('/') || makeDir(path);
}

bool listDir(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  // readdir returns null both at the end and on an error; only an errno that was 0 before tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  ::closedir(dir);
  errno = error;
  std::sort(names.begin(), names.end());
  return error == 0;
}

}  // namespace vrel::store
