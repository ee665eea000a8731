// SPDX-License-Identifier: MIT
// bench-accept-floor: the floor of bench/accepted.sh, what an accepted comment must do at the
// least, in straight-line code: open the bug file with O_APPEND, one 100-byte write, fdatasync;
// append the record's identity line to its sidecar (records/<id>), fdatasync; with a filter
// folder, one run of `bogofilter -C -d FOLDER -T` with the comment's text on standard input
// (without a shell, waited for); then the redirect on standard output. A benchmark tool only.
//
// Usage: bench-accept-floor BUG SIDECAR TEXT [FILTER]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace {

// A record of about the size of the benchmark's comment, ending in a line feed.
constexpr std::string_view kRecord =
    "\nbench\nABCDEFGHIJ0123456789\n"
    "A comment of an ordinary length, some forty or fifty bytes; a bit more.\n";
static_assert(kRecord.size() == 100);
// A sidecar line of the usual length: serial, time, end, key.
constexpr std::string_view kLine = "12 1798761600 10342 0123456789abcdef\n";

bool append(const char* path, std::string_view bytes) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fdatasync(fd) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: bench-accept-floor BUG SIDECAR TEXT [FILTER]\n", stderr);
    return 2;
  }
  if (!append(argv[1], kRecord) || !append(argv[2], kLine)) {
    std::perror("bench-accept-floor");
    return 1;
  }
  if (argc > 4) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, argv[3], O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>("bogofilter"), const_cast<char*>("-C"),
                    const_cast<char*>("-d"),         argv[4],
                    const_cast<char*>("-T"),         nullptr};
    char* env[] = {nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/bogofilter", &actions, nullptr, args, env) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  constexpr std::string_view kRedirect = "Location: ../vrel/bugview.html?id=1\r\n\r\n";
  return write(1, kRedirect.data(), kRedirect.size()) == static_cast<ssize_t>(kRedirect.size()) ? 0
                                                                                                : 1;
}
