// SPDX-License-Identifier: MIT
// Tests of the web filing's fields: which refusal a form gets and the header it files.
#include "newticket/newticket.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel::newticket {
namespace {

// The form is in reverse order to show that position does not matter. Of the two titles the first
// wins, "a+b" stays undecoded, and "xtitle=" does not match because a key must begin its part.
TEST(NewticketFieldsTest, FoundByNameInAnyOrder) {
  Fields fields =
      splitFields("picture=12&captcha=a+b&details=d&reporter=r&component=c&title=t&title=u");
  EXPECT_EQ(fields.title, "t");
  EXPECT_EQ(fields.component, "c");
  EXPECT_EQ(fields.reporter, "r");
  EXPECT_EQ(fields.details, "d");
  EXPECT_EQ(fields.captcha, "a+b");
  EXPECT_EQ(fields.picture, "12");
  EXPECT_EQ(splitFields("xtitle=t").title, "");
}

// Capacities are tested at the limit and one byte past it, such as 200 and 201 for the title. The
// forms with two faults fix the order of the checks: moving one in fieldRefusal changes which text
// is expected.
TEST(NewticketFieldsTest, RefusalsInOrder) {
  const std::string at = [] {
    std::string text;
    for (int i = 0; i < 67; ++i) text += "%41";  // 201 bytes as sent, 67 once decoded
    return text;
  }();
  struct Case {
    std::string form;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"title=t", std::nullopt},
      {"", kTitleMissing},
      {"title=", kTitleMissing},
      {"title=+%09+", kTitleMissing},
      {"title=%01%1B", kTitleMissing},
      {"title=" + std::string(200, 'x'), std::nullopt},
      {"title=" + std::string(201, 'x'), kTitleTooLong},
      {"title=" + at, kTitleTooLong},
      {"title=t&component=" + std::string(60, 'c'), std::nullopt},
      {"title=t&component=" + std::string(61, 'c'), kComponentTooLong},
      {"title=t&reporter=" + std::string(61, 'r'), kReporterTooLong},
      {"title=t&details=" + std::string(4000, 'd'), std::nullopt},
      {"title=t&details=" + std::string(4001, 'd'), kDetailsTooLong},
      // Checked in order: the first that applies is the one given.
      {"title=" + std::string(201, 'x') + "&details=" + std::string(4001, 'd'), kTitleTooLong},
      {"component=" + std::string(61, 'c'), kTitleMissing},
      {"title=t&reporter=" + std::string(61, 'r') + "&component=" + std::string(61, 'c'),
       kComponentTooLong},
  };
  // The message shows at most 80 bytes of the form, since some cases run to thousands.
  for (const Case& c : cases) {
    EXPECT_EQ(fieldRefusal(splitFields(c.form)), c.refusal) << c.form.substr(0, 80);
  }
}

TEST(NewticketFieldsTest, HeaderIsSixStoredLines) {
  // 2026-12-22T19:56:06Z
  const std::int64_t now = 1797969366;
  // Expected headers hold the stored form. A sent line end becomes a backslash and "n", written
  // "\\n" here, while a sent backslash becomes "&#92;", so the two cannot be confused. Markup
  // characters turn into entities, control bytes such as %1B, %7F and %85 vanish, and %E9 stays as
  // one raw byte. Missing fields leave empty lines, which keep the count at six.
  struct Case {
    std::string form;
    std::string header;
  } cases[] = {
      {"title=Crash&component=ui&reporter=ann&details=boom",
       "Crash\nopen\nann\nui\n2026-12-22\nboom\n"},
      {"title=t", "t\nopen\n\n\n2026-12-22\n\n"},
      {"title=%3Cb%3E+%26+%22q%22&details=line1%0D%0Aline2%5Cn",
       "&lt;b&gt; &amp; &quot;q&quot;\nopen\n\n\n2026-12-22\nline1\\nline2&#92;n\n"},
      {"title=Caf%E9%1B%5B31m%7F%85&reporter=O%27Neil",
       "Caf\xE9[31m\nopen\nO&#39;Neil\n\n2026-12-22\n\n"},
      // A sent NUL ends the value, as it does for comments.
      {"title=a%0Ab%00c", "a\\nb\nopen\n\n\n2026-12-22\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildHeader(splitFields(c.form), now), c.header) << c.form;
}

}  // namespace
}  // namespace vrel::newticket
