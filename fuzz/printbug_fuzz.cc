// SPDX-License-Identifier: MIT
// Fuzz target: the bug summary and comment count of one list group, against a byte-at-a-time
// model of the same reading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/cgi.h"
#include "recentfeed/recentfeed.h"

namespace {

// What the group's first six lines must be: the bytes up to the fifth line feed or the first
// NUL, then the count of line feeds after that point, less one, over four.
std::string model(std::string_view bytes) {
  std::string printed;
  std::size_t i = 0;
  int lineEnds = 0;
  for (; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\0') break;
    if (c == '\n' && ++lineEnds == 5) break;
    printed += c;
  }
  std::uint64_t after = 0;
  for (++i; i < bytes.size(); ++i) after += bytes[i] == '\n';
  std::uint32_t count = after == 0 ? 0 : (static_cast<std::uint32_t>(after) - 1) >> 2;
  return printed + "\n" + std::to_string(count) + "\n";
}

std::string readAll(int fd) {
  std::string text;
  char block[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int in = memfd_create("bug", 0);
  static const int out = memfd_create("group", 0);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (ftruncate(in, 0) != 0 || ftruncate(out, 0) != 0) abort();
  lseek(in, 0, SEEK_SET);
  lseek(out, 0, SEEK_SET);
  if (!vrel::writeAll(in, bytes)) abort();
  lseek(in, 0, SEEK_SET);
  {
    vrel::Output printed(out);
    vrel::recentfeed::printbug(in, printed);
  }
  if (readAll(out) != model(bytes)) abort();
  return 0;
}
