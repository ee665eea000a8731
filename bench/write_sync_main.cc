// SPDX-License-Identifier: MIT
// The floor of the web filing benchmark: a file put in place durably and nothing else. Writes a
// small file under a temporary name in the directory given as the argument, syncs it, renames
// it into place and syncs the directory, linked like the CGI programs.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::string temp = dir + "/floor.tmp";
  const std::string name = dir + "/floor";
  constexpr std::string_view kBytes = "title\nopen\nreporter\ncomponent\n2026-12-22\ndetails\n";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = ::write(fd, kBytes.data(), kBytes.size()) == static_cast<ssize_t>(kBytes.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), name.c_str()) != 0) return 1;
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 1;
  ok = ::fsync(dirFd) == 0;
  ::close(dirFd);
  return ok ? 0 : 1;
}
