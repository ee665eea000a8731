// SPDX-License-Identifier: MIT
// The pages' copy of the format characters (site/pages/assets/common.js: FORMAT_CONTROLS)
// equals common/unicode.h's table, so that the pages and the feed show the same text.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(FormatControlsTest, ThePagesTableIsTheServers) {
  std::ifstream in(std::string(VREL_SOURCE_DIR) + "site/pages/assets/common.js");
  std::ostringstream all;
  all << in.rdbuf();
  const std::string script = all.str();
  const std::string start = "const FORMAT_CONTROLS = [";
  const std::size_t from = script.find(start);
  ASSERT_NE(from, std::string::npos) << "common.js has no FORMAT_CONTROLS";
  const std::size_t to = script.find("];", from);
  ASSERT_NE(to, std::string::npos);
  const std::string table = script.substr(from + start.size(), to - from - start.size());
  std::vector<std::pair<char32_t, char32_t>> pages;
  const std::regex pair(R"(\[0x([0-9a-f]+), 0x([0-9a-f]+)\])");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), pair);
       it != std::sregex_iterator(); ++it) {
    pages.emplace_back(std::stoul((*it)[1], nullptr, 16), std::stoul((*it)[2], nullptr, 16));
  }
  std::vector<std::pair<char32_t, char32_t>> server;
  for (const CodeRange& range : kFormatControls) server.emplace_back(range.first, range.last);
  EXPECT_EQ(pages, server);
}

}  // namespace
}  // namespace vrel
