// SPDX-License-Identifier: MIT
// What the fuzz targets share: a property check that stops the run with the failed condition,
// so that libFuzzer saves the input, and a scratch folder for targets that go through files.
#ifndef VREL_FUZZ_REQUIRE_H_
#define VREL_FUZZ_REQUIRE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vrel::fuzz {

// Aborts, naming the property, when it does not hold.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

// Returns a folder of this process's own, ending in a slash, made on first use and removed at
// exit (the targets remove their files after each input, so it is empty then).
inline const std::string& scratchFolder() {
  static char name[] = "/tmp/vrel-fuzz-XXXXXX";
  static const std::string folder = [] {
    if (::mkdtemp(name) == nullptr) require(false, "a scratch folder can be made");
    std::atexit([] { ::rmdir(name); });
    return std::string(name) + "/";
  }();
  return folder;
}

}  // namespace vrel::fuzz

#endif  // VREL_FUZZ_REQUIRE_H_
