// SPDX-License-Identifier: MIT
// Build helper: writes the settings file that `vrelctl init` makes, every setting at its
// default, to the path given, for the benches that run with every default written out. Exit
// status 0, or 1 with one line on stderr.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "store/settings.h"

namespace {

// Writes text to path through a temporary file renamed over it; returns whether it worked.
bool writeWhole(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temp);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  if (error) std::filesystem::remove(temp, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vrel-settingsfile PATH\n", stderr);
    return 1;
  }
  if (!writeWhole(argv[1], vrel::store::defaultSettingsText())) {
    std::fprintf(stderr, "vrel-settingsfile: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
