// SPDX-License-Identifier: MIT
// bench-puzzlemint-fixed: puzzlemint whose five draws come from a seed given as the first
// argument instead of from the kernel's entropy, so that a benchmark can time convert commands
// beside it. With "draws" as the second argument it prints the barrel coefficients and the arc
// angle that the seed gives, one a line, and makes nothing. With "commands IMAGE" it prints, on
// one line, the three commands that puzzlemint would run for the seed with IMAGE as the
// picture, as arguments for bench-run-each in double quotes, the commands apart by "--", and
// makes nothing; the words are picked from the lists as a run picks them. A benchmark tool only.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/number.h"
#include "puzzlemint/puzzlemint.h"

int main(int argc, char** argv) {
  namespace pm = vrel::puzzlemint;
  std::optional<std::uint64_t> seed = argc > 1 ? vrel::scanUint64(argv[1]) : std::nullopt;
  if (!seed) {
    std::fputs("usage: bench-puzzlemint-fixed SEED [draws]\n", stderr);
    return 2;
  }
  std::optional<pm::Request> request = pm::readRequest();
  if (!request) return pm::refuse(1);
  request->draws = std::make_unique<pm::SeededGenerator>(static_cast<std::uint32_t>(*seed));
  std::string_view mode = argc > 2 ? argv[2] : "";
  if (mode == "draws") {
    request->draws->next();  // the adjective draw
    request->draws->next();  // the noun draw
    pm::Distortion distortion = pm::drawDistortion(*request->draws);
    std::string text = pm::barrelCoefficients(distortion) + "\n" +
                       vrel::decimal(std::uint64_t{distortion.angle}) + "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  if (mode == "commands" && argc > 3) {
    pm::Words words{};
    if (pm::createRandomWords(words, *request->draws) != pm::Pick::kPicked) return 1;
    pm::Distortion distortion = pm::drawDistortion(*request->draws);
    std::string line;
    for (const auto& command : pm::convertCommands(pm::captchaWords(words), argv[3], distortion)) {
      if (!line.empty()) line += " --";
      for (const std::string& argument : command)
        line += (line.empty() ? "\"" : " \"") + argument + "\"";
    }
    line += "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  return pm::serve(*request, 1, 2);
}
