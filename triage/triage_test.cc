// SPDX-License-Identifier: MIT
// Tests of the desk's pure steps: escaping and the views a query names.
#include "triage/triage.h"

#include "gtest/gtest.h"

namespace vrel::triage {
namespace {

TEST(TriageTest, MarkupIsEscaped) {
  EXPECT_EQ(html("<a href='x'>&\"</a>\xe9"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;\xe9");
}

TEST(TriageTest, QueriesNameTheirView) {
  struct Case {
    std::string_view query;
    std::optional<View> view;
    std::string bug;
  } cases[] = {
      {"", View::kQueue, ""},
      {"done=dropped", View::kQueue, ""},
      {"bans", View::kBans, ""},
      {"bans&done=banned", View::kBans, ""},
      {"log", View::kLog, ""},
      {"bug=12", View::kBug, "12"},
      {"bug=12&done=hidden", View::kBug, "12"},
      {"bug=012", std::nullopt, ""},
      {"bug=0", std::nullopt, ""},
      {"bug=x", std::nullopt, ""},
      {"bug=", std::nullopt, ""},
      {"frob", std::nullopt, ""},
      {"bug=1234567890123456789", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<Target> target = targetOf(c.query);
    ASSERT_EQ(target.has_value(), c.view.has_value()) << c.query;
    if (!target) continue;
    EXPECT_EQ(target->view, *c.view) << c.query;
    EXPECT_EQ(target->bug, c.bug) << c.query;
  }
  EXPECT_EQ(noticeText("dropped"), "The post was dropped; the filter learnt nothing.");
  EXPECT_EQ(noticeText("<script>"), "");
}

}  // namespace
}  // namespace vrel::triage
