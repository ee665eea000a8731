// SPDX-License-Identifier: MIT
// Tests of the desk's pure steps: escaping and the views a query names.
#include "triage/triage.h"

#include "gtest/gtest.h"

namespace vrel::triage {
namespace {

TEST(TriageTest, MarkupIsEscaped) {
  // The last byte, 0xE9, is not valid UTF-8 on its own; it must come through unchanged, since only
  // the five markup characters are replaced.
  EXPECT_EQ(html("<a href='x'>&\"</a>\xe9"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;\xe9");
}

TEST(TriageTest, QueriesNameTheirView) {
  struct Case {
    std::string_view query;
    // nullopt marks a query that names no view. An id has one spelling, so "012" is refused beside
    // "12", and the 19-digit id is refused though it would fit in 64 bits.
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
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(target.has_value(), c.view.has_value()) << c.query;
    if (!target) continue;
    EXPECT_EQ(target->view, *c.view) << c.query;
    EXPECT_EQ(target->bug, c.bug) << c.query;
  }
  EXPECT_EQ(noticeText("dropped"), "The post was dropped; the filter learnt nothing.");
  // An unknown code yields empty text, not an echo of the query.
  EXPECT_EQ(noticeText("<script>"), "");
  // Zero a or g drops its clause, while n=0 is still stated; a count of 1 takes the singular, "x"
  // reads as 0, and off=1 replaces the learning clause even with t=1.
  struct Notice {
    std::string_view query;
    std::string_view text;
  } notices[] = {
      {"done=approved&n=3&a=0&g=0&t=3", "Approved 3 posts; the filter learnt 3 posts as good."},
      {"done=approved&n=0&a=1&g=1&t=0",
       "Approved 0 posts; 1 post was stored already and taken out of the queue; 1 post was taken "
       "out meanwhile by another moderator; the filter learnt nothing."},
      {"done=spammed&n=1&a=2&g=0&t=1&off=1",
       "Took out as spam 1 post; 2 posts were stored already and still wait: Approve takes them "
       "out of the queue; the spam filter is off."},
      {"done=spammed&n=x", "Took out as spam 0 posts; the filter learnt nothing."},
      {"done=dropped&n=1", ""},
  };
  for (const Notice& n : notices) EXPECT_EQ(answeredNotice(n.query), n.text) << n.query;
}

}  // namespace
}  // namespace vrel::triage
