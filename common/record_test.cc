// SPDX-License-Identifier: MIT
// Tests of the stored form of sent texts: backslashes, line feeds, controls and markup.
#include "common/record.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(RecordTextTest, SentTextsAndWhatIsStored) {
  struct Case {
    std::string_view sent;
    std::string_view stored;
  } cases[] = {
      {"plain+text", "plain text"},
      {"C:\\new\\temp", "C:&#92;new&#92;temp"},  // a typed backslash is no line-feed marker
      {"C:%5Cnew", "C:&#92;new"},
      {"one%0D%0Atwo", "one\\ntwo"},  // the browser's CRLF is one line feed
      {"one\ntwo", "one\\ntwo"},
      {"%1B%5B31mred", "[31mred"},  // ESC dropped: no terminal sequence reaches the file
      {"%1B%5D0%3Btitle%07", "]0;title"},
      {"tab%09kept", "tab\tkept"},
      {"%7F%80%9F%A0%FF", "\xA0\xFF"},  // DEL and C1 controls dropped, Latin-1 letters kept
      {"%26%3C%3E%22%27", "&amp;&lt;&gt;&quot;&#39;"},
      {"cut%00here", "cut"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recordText(c.sent), c.stored) << c.sent;
}

TEST(RecordTextTest, MarkTakesTheFiveEntities) {
  EXPECT_EQ(recordMark("a&b<c>d\"e'f\\g"), "a&amp;b&lt;c&gt;d&quot;e&#39;f\\g");
}

}  // namespace
}  // namespace vrel
