// SPDX-License-Identifier: MIT
// The line splitter of the system's line files (logs, lists, sidecars, check's report): a text
// taken apart at its line feeds, each line with and without its line feed.
//
// A text's last line may lack its line feed (a file cut short, or one written by hand); the
// callers that must not take such a line look at TextLine::ended. An empty text has no lines.
#ifndef VREL_COMMON_LINES_H_
#define VREL_COMMON_LINES_H_

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vrel {

// One line of a text.
struct TextLine {
  std::string_view text;   // without its line feed
  std::string_view whole;  // as it stands in the text: with its line feed when it has one
  bool ended = false;      // a line feed ends it
};

// Calls each(const TextLine&) for every line of text in order. each may return void, or bool:
// false stops the walk.
template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    TextLine line;
    line.ended = lf != std::string_view::npos;
    line.whole = text.substr(0, line.ended ? lf + 1 : text.size());
    line.text = text.substr(0, line.ended ? lf : text.size());
    text.remove_prefix(line.whole.size());
    if constexpr (std::is_same_v<decltype(each(line)), bool>) {
      if (!each(line)) return;
    } else {
      each(line);
    }
  }
}

// Returns the lines of text without their line feeds, a last line without one too.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace vrel

#endif  // VREL_COMMON_LINES_H_
