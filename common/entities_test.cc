// SPDX-License-Identifier: MIT
// Tests of the entity codec: the stored forms of marks and texts, their inverses and the
// characters that stored text shows, and the pages' script decoding the same table.
#include "common/entities.h"

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// Every byte value once, in order.
std::string allBytes() {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

TEST(EntitiesTest, MarkTakesFiveEntitiesAndComesBackExactly) {
  EXPECT_EQ(escapeMark("a&b<c>d\"e'f\\g\n"), "a&amp;b&lt;c&gt;d&quot;e&#39;f\\g\n");
  // A mark never holds the line-feed marker or "&#92;": both stay as they are.
  EXPECT_EQ(unescapeMark("&lt;\\n&#92;&amp;#39;&amp"), "<\\n&#92;&#39;&amp");
  std::string bytes = allBytes();
  EXPECT_EQ(unescapeMark(escapeMark(bytes)), bytes);
  EXPECT_EQ(unescapeMark(escapeMark("&amp;&#39;")), "&amp;&#39;");
}

TEST(EntitiesTest, TextStoresBackslashLineFeedAndDropsControls) {
  struct Case {
    std::string decoded;
    std::string stored;
  } cases[] = {
      {"C:\\new", "C:&#92;new"},
      {"one\ntwo", "one\\ntwo"},
      {"\x1B[31m\x07\x7F\x80\x9F\t\xA0\xFF", "[31m\t\xA0\xFF"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeText(c.decoded), c.stored) << c.decoded;
}

TEST(EntitiesTest, TextComesBackExactlyButForTheDroppedControls) {
  std::string kept;
  for (char c : allBytes()) {
    if (c == '\n' || !isDroppedControl(static_cast<unsigned char>(c))) kept += c;
  }
  kept += "\\n&#92;n&amp;\n\\";
  EXPECT_EQ(unescapeText(escapeText(kept)), kept);
  EXPECT_EQ(escapeText(unescapeText(escapeText(kept))), escapeText(kept));
}

TEST(EntitiesTest, DecodersTakeOnlyWholeEntities) {
  EXPECT_EQ(unescapeText("a\\nb&#92;n &amp &x; &#93; \\"), "a\nb\\n &amp &x; &#93; \\");
  // One line: the marker stays the two characters it is stored as.
  EXPECT_EQ(unescapeTextEntities("a\\nb&#92;n &amp &x;"), "a\\nb\\n &amp &x;");
}

TEST(EntitiesTest, ShownTextTurnsReferencesBeyondLatin1IntoCharacters) {
  struct Case {
    std::string stored;
    std::u32string shown;
  } cases[] = {
      {"it&amp;#8217;s", U"it\u2019s"},
      {"&amp;#128512;", U"\U0001F600"},
      {"&amp;#1114111;", U"\U0010FFFF"},
      {"&amp;#0000256;", U"\u0100"},  // seven digits, leading zeros and all
      // As typed: Latin-1 and below, surrogates, beyond U+10FFFF, not decimal, not ended.
      {"&amp;#255;", U"&#255;"},
      {"&amp;#92;", U"&#92;"},
      {"&amp;#55357;", U"&#55357;"},
      {"&amp;#1114112;", U"&#1114112;"},
      {"&amp;#00000256;", U"&#00000256;"},
      {"&amp;#x2019;", U"&#x2019;"},
      {"&amp;#8217", U"&#8217"},
      {"&amp;#;", U"&#;"},
      // Only the stored form of a typed reference: a raw one in a header stays as it is.
      {"&#8217;", U"&#8217;"},
      // Format characters as typed, each end of their ranges: they would change how the text
      // around them reads. Their neighbours show as characters.
      {"a&amp;#8238;b&amp;#8234;&amp;#8294;&amp;#8297;c", U"a&#8238;b&#8234;&#8294;&#8297;c"},
      {"&amp;#1536;&amp;#1541;&amp;#8203;&amp;#8207;&amp;#65279;&amp;#917505;&amp;#917631;",
       U"&#1536;&#1541;&#8203;&#8207;&#65279;&#917505;&#917631;"},
      {"&amp;#8201;&amp;#8208;&amp;#8233;&amp;#8239;&amp;#8293;&amp;#65278;&amp;#917632;",
       U"\u2009\u2010\u2029\u202F\u2065\uFEFE\U000E0080"},
      {"caf\xE9\\n&lt;&#92;", U"caf\u00E9\n<\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(shownText(c.stored), c.shown) << c.stored;
}

// The pages turn stored text back in their script (unescapeStored in common.js): its table of
// names and the names its pattern matches must be the entities of kEntities, no more, no less.
TEST(EntitiesTest, ThePagesScriptDecodesTheSameTable) {
  std::ifstream in(std::string(VREL_SOURCE_DIR) + "site/pages/assets/common.js");
  const std::string js((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch table;
  ASSERT_TRUE(std::regex_search(js, table, std::regex(R"(const chars = \{([^}]*)\};)"))) << js;
  std::smatch pattern;
  ASSERT_TRUE(std::regex_search(js, pattern, std::regex(R"(\|&\(([a-z0-9#|]+)\);)")));

  std::map<std::string, char> expected;
  std::vector<std::string> names;
  for (const Entity& entity : kEntities) {
    std::string name(entity.text.substr(1, entity.text.size() - 2));
    expected[name] = entity.character;
    names.push_back(name);
  }
  // Entries as the script writes them: name: 'c', '#39': "'", '#92': '\\'.
  std::map<std::string, char> scripted;
  const std::string body = table[1].str();
  static const std::regex entry(R"re((?:'([^']+)'|([a-z]+)): (?:'(\\?.)'|"(.)"))re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    std::string value = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
    scripted[name] = value.back();
  }
  EXPECT_EQ(scripted, expected) << body;
  std::vector<std::string> matched;
  std::string alternatives = pattern[1].str();
  for (std::size_t at = 0; at <= alternatives.size();) {
    std::size_t bar = alternatives.find('|', at);
    if (bar == std::string::npos) bar = alternatives.size();
    matched.push_back(alternatives.substr(at, bar - at));
    at = bar + 1;
  }
  EXPECT_EQ(matched, names) << alternatives;
}

TEST(EntitiesTest, MarkupEntitiesAreTheFiveOfAMark) {
  for (std::size_t i = 0; i < kEntities.size(); ++i) {
    EXPECT_EQ(markupEntity(static_cast<unsigned char>(kEntities[i].character)),
              i < kMarkEntities ? kEntities[i].text : "")
        << kEntities[i].text;
  }
  EXPECT_EQ(markupEntity(U'a'), "");
  EXPECT_EQ(markupEntity(U'\u2019'), "");
}

}  // namespace
}  // namespace vrel
