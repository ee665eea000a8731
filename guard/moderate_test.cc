// SPDX-License-Identifier: MIT
// Tests of the reasons' names, older held files' sentences read as them, and what each answer
// does by reason.
#include "guard/moderate.h"

#include <string>

#include "gtest/gtest.h"
#include "guard/held.h"

namespace vrel::guard {
namespace {

// Both spellings of a reason must give the same value. The last three rows must give nothing: the
// empty text would match kNewLink's empty sentence if that were compared, "Haste" shows that case
// counts, and "answered too soon" that a sentence's beginning is not enough.
TEST(ModerateTest, ReasonsReadByNameOrOlderSentence) {
  struct Case {
    std::string_view recorded;
    std::optional<Reason> reason;
  } cases[] = {
      {"haste", Reason::kHaste},
      {"answered too soon after the picture", Reason::kHaste},
      {"honeypot", Reason::kHoneypot},
      {"the hidden field was filled in", Reason::kHoneypot},
      {"filter", Reason::kFilter},
      {"the spam filter took it for spam", Reason::kFilter},
      {"the spam filter was unsure of it", Reason::kFilter},
      {"links", Reason::kLinks},
      {"more links than filter.max_links", Reason::kLinks},
      {"suspect", Reason::kSuspect},
      {"its user id sent spam before", Reason::kSuspect},
      {"first-post", Reason::kFirstPost},
      {"the first comment of its user id", Reason::kFirstPost},
      {"new-link", Reason::kNewLink},
      {"", std::nullopt},
      {"Haste", std::nullopt},
      {"answered too soon", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reasonOf(c.recorded), c.reason) << c.recorded;
  }
  std::string names;
  for (Reason reason : allReasons()) names += std::string(reasonName(reason)) + " ";
  // The whole string pins the order as well as the names, and shows "filter" once although its
  // reason has two rows in the name table. The space at the end follows from the loop, which adds
  // one after each name.
  EXPECT_EQ(names, "haste honeypot filter links suspect first-post new-link ");
}

// Goes through heldText and parseHeld together: a known older sentence comes back as its short
// name, while a text that reasonOf does not know comes back unchanged.
TEST(ModerateTest, OlderHeldFileReadsWithTheShortName) {
  HeldPost post{HeldPost::Kind::kComment, "1", 5, "-", "-", "the hidden field was filled in",
                "\nAnn\nm\nhi\n"};
  std::optional<HeldPost> read = parseHeld(heldText(post));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->reason, "honeypot");
  post.reason = "some older text";
  EXPECT_EQ(parseHeld(heldText(post))->reason, "some older text");
}

// Checks each reason, and the lack of one, against the three answers. Haste and the honeypot
// differ from the rest in taught alone; known and marked follow the answer, not the reason.
TEST(ModerateTest, AnswersTeachAndMarkByReason) {
  const Effects stored{.stored = true, .taught = true, .known = true, .marked = false};
  const Effects storedUntaught{.stored = true, .taught = false, .known = true, .marked = false};
  const Effects spam{.stored = false, .taught = true, .known = false, .marked = true};
  const Effects spamUntaught{.stored = false, .taught = false, .known = false, .marked = true};
  const Effects nothing{};
  struct Case {
    std::optional<Reason> reason;
    Effects approve, spam, drop;
  } cases[] = {
      {Reason::kHaste, storedUntaught, spamUntaught, nothing},
      {Reason::kHoneypot, storedUntaught, spamUntaught, nothing},
      {Reason::kFilter, stored, spam, nothing},
      {Reason::kLinks, stored, spam, nothing},
      {Reason::kSuspect, stored, spam, nothing},
      {Reason::kFirstPost, stored, spam, nothing},
      {Reason::kNewLink, stored, spam, nothing},
      {std::nullopt, stored, spam, nothing},
  };
  for (const Case& c : cases) {
    // Names the row when a check fails; the row without a reason has no name to give.
    SCOPED_TRACE(c.reason ? reasonName(*c.reason) : "unnamed");
    EXPECT_EQ(effectsOf(c.reason, Answer::kApprove), c.approve);
    EXPECT_EQ(effectsOf(c.reason, Answer::kSpam), c.spam);
    EXPECT_EQ(effectsOf(c.reason, Answer::kDrop), c.drop);
  }
}

}  // namespace
}  // namespace vrel::guard
