// SPDX-License-Identifier: MIT
// bench-puzzlevoice-fixed: puzzlevoice whose voice comes from eight bytes given in hexadecimal
// as the first argument instead of from the kernel's entropy, so that a benchmark can time the
// same espeak-ng and sox commands beside it. With "commands WORDS" after the bytes it prints
// those commands for bench-run-each: "--separator ::" and the commands separated by "::",
// arguments with spaces in double quotes; it makes nothing then. A benchmark tool only.
#include <cstdio>
#include <string>
#include <string_view>

#include "puzzlevoice/puzzlevoice.h"
#include "store/paths.h"
#include "store/store.h"

namespace {

bool parseBytes(std::string_view hex, std::array<std::uint8_t, 8>& bytes) {
  if (hex.size() != 16) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned value = 0;
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &value) != 1) return false;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace pv = vrel::puzzlevoice;
  std::array<std::uint8_t, 8> bytes{};
  if (argc < 2 || !parseBytes(argv[1], bytes)) {
    std::fputs("usage: bench-puzzlevoice-fixed HEX16 [commands WORDS]\n", stderr);
    return 2;
  }
  pv::Request request = pv::readRequest();
  request.random = bytes;
  if (argc > 3 && std::string_view(argv[2]) == "commands") {
    auto paths = pv::workPaths(vrel::store::Paths(vrel::store::kAbsDir).captchasFolder(), 0);
    std::string line = "--separator ::";
    auto commands = pv::voiceCommands(argv[3], pv::drawVoice(bytes), paths[0], paths[1], paths[2]);
    const auto& commandsFirst = commands[0];
    for (const auto& command : commands) {
      if (&command != &commandsFirst) line += " ::";
      for (const std::string& arg : command) {
        line += " ";
        line += arg.find(' ') == std::string::npos ? arg : "\"" + arg + "\"";
      }
    }
    std::puts(line.c_str());
    return 0;
  }
  return pv::serve(request, 1);
}
