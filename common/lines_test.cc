// SPDX-License-Identifier: MIT
// Tests of the line splitter: lines with and without their line feeds, a last line without one,
// empty lines, and a walk stopped early.
#include "common/lines.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(LinesTest, SplitsAtEveryLineFeed) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
    bool lastEnded;
  } cases[] = {
      {"", {}, false},
      {"\n", {""}, true},
      {"a", {"a"}, false},
      {"a\n", {"a"}, true},
      {"a\n\nb", {"a", "", "b"}, false},
      {"a\nb\n\n", {"a", "b", ""}, true},
      {std::string_view("a\0b\n", 4), {std::string_view("a\0b", 3)}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
    std::string joined;
    bool ended = false;
    forEachLine(c.text, [&](const TextLine& line) {
      EXPECT_EQ(line.whole.substr(0, line.text.size()), line.text);
      EXPECT_EQ(line.whole.size(), line.text.size() + (line.ended ? 1 : 0));
      joined += line.whole;
      ended = line.ended;
    });
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(ended, c.lastEnded) << c.text;
  }
}

TEST(LinesTest, AWalkStopsWhenTheCallSaysSo) {
  std::vector<std::string_view> seen;
  forEachLine("a\nstop\nb\n", [&seen](const TextLine& line) {
    seen.push_back(line.text);
    return line.text != "stop";
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "stop"}));
}

}  // namespace
}  // namespace vrel
