// SPDX-License-Identifier: MIT
// The lines of a text as a list.
#include "common/lines.h"

namespace vrel {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&lines](const TextLine& line) { lines.push_back(line.text); });
  return lines;
}

}  // namespace vrel
