// SPDX-License-Identifier: MIT
// bench-puzzlemint-fixed: puzzlemint whose five draws come from a seed given as the first
// argument instead of from the kernel's entropy, so that a benchmark can time the same convert
// commands beside it. With "draws" as the second argument it prints the barrel coefficients and
// the arc angle that the seed gives, one a line, and makes nothing. A benchmark tool only.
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
  if (argc > 2 && std::string_view(argv[2]) == "draws") {
    request->draws->next();  // the adjective draw
    request->draws->next();  // the noun draw
    pm::Distortion distortion = pm::drawDistortion(*request->draws);
    std::string text = pm::barrelCoefficients(distortion) + "\n" +
                       vrel::decimal(std::uint64_t{distortion.angle}) + "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  return pm::serve(*request, 1, 2);
}
