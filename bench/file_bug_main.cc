// SPDX-License-Identifier: MIT
// bench-file-bug: the floor of the web filing benchmark. It makes the system calls of the bug
// filing protocol (store/newbug.h) in straight-line code, with no check of any result and no
// refusal, on the data directory as the CGI programs reach it from their working directory:
// the lock taken, bugs/lastbug read, the bug file written under its temporary name and synced,
// linked to its name, the temporary name removed, the directory synced, bugs/lastbug.tmp
// written and synced, renamed over bugs/lastbug, the directory synced, and the redirect
// written. Its bug files hold the title "floor". A benchmark tool only.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "store/store.h"

namespace {

constexpr std::string_view kHeader = "floor\nopen\n\n\n2026-12-22 20:35\n\n";

std::string path(std::string_view name) {
  std::string text(vrel::store::kRelDir);
  text += name;
  return text;
}

}  // namespace

int main() {
  const std::string lock = path(vrel::store::kBugLockName);
  const std::string last = path(vrel::store::kLastBugName);
  const std::string lastTemp = path(vrel::store::kLastBugTempName);
  const std::string temp = path(vrel::store::kNewBugTempName);
  const std::string bugs = path(vrel::store::kBugsName);

  int lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ::flock(lockFd, LOCK_EX | LOCK_NB);

  char number[32] = {};
  int lastFd = ::open(last.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = ::read(lastFd, number, sizeof number - 1);
  ::read(lastFd, number + got, sizeof number - 1 - got);
  ::close(lastFd);
  std::int64_t id = 0;
  std::from_chars(number, number + got, id);
  ++id;
  const std::string bug = bugs + "/" + std::to_string(id);
  const std::string text = std::to_string(id) + "\n";

  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ::write(fd, kHeader.data(), kHeader.size());
  ::fsync(fd);
  ::close(fd);
  ::link(temp.c_str(), bug.c_str());
  ::unlink(temp.c_str());
  int dirFd = ::open(bugs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dirFd);
  ::close(dirFd);

  fd = ::open(lastTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(lastTemp.c_str(), last.c_str());
  dirFd = ::open(bugs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dirFd);
  ::close(dirFd);
  ::close(lockFd);

  const std::string response =
      "Status: 302 Found\r\nLocation: " + std::string(vrel::store::kBugViewUrl) +
      std::to_string(id) + "\r\n\r\n";
  ::write(1, response.data(), response.size());
  return 0;
}
