// SPDX-License-Identifier: MIT
// bench-append-sync: the floor of the comment poster's benchmarks. It appends 100 bytes to
// ../vrel/bench-append (the data directory as the CGI programs reach it from their working
// directory), makes them durable with fdatasync, and answers with the CGI header alone, so that
// a web server can run it too: an empty program plus the one durable append that an accepted
// comment needs. Exits 1 with a line on standard error when the append fails. A benchmark tool
// only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/cgi.h"
#include "store/store.h"

namespace {

// A record of about the size of the benchmark's comment, ending in a line feed.
constexpr std::string_view kRecord =
    "\nbench\nABCDEFGHIJ0123456789\n"
    "A comment of an ordinary length, some forty or fifty bytes; a bit more.\n";
static_assert(kRecord.size() == 100);

}  // namespace

int main() {
  const std::string path = std::string(vrel::store::kRelDir) + "bench-append";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  bool stored = vrel::writeAll(fd, kRecord) && fdatasync(fd) == 0;
  stored = close(fd) == 0 && stored;
  if (!stored) {
    std::perror(path.c_str());
    return 1;
  }
  return vrel::writeAll(1, vrel::kCgiHeader) ? 0 : 1;
}
