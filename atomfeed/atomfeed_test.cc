// SPDX-License-Identifier: MIT
// Tests of the feeds' pieces: stored text to XML, tag authorities, HTTP dates, entity tags and
// the records of a bug file.
#include "atomfeed/atomfeed.h"

#include <string>

#include "gtest/gtest.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::atomfeed {
namespace {

TEST(AtomXmlTextTest, StoredTextBecomesTheSameCharacters) {
  struct Case {
    std::string stored;
    std::string xml;
  } cases[] = {
      {"plain", "plain"},
      // The stored entities are characters again, escaped for XML where they must be.
      {"&lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;", "&lt;b&gt; &amp; &quot;q&quot; &#39;s&#39;"},
      {"C:&#92;new", "C:\\new"},
      {"a\\nb", "a\nb"},
      {"&#92;n", "\\n"},
      // Raw markup of old records and of headers written by hand.
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"]]>", "]]&gt;"},
      {"&unknown; &amp", "&amp;unknown; &amp;amp"},
      // ISO-8859-1 letters as UTF-8.
      {"Caf\xE9 \xFC\xDF \xA0\xFF", "Caf\xC3\xA9 \xC3\xBC\xC3\x9F \xC2\xA0\xC3\xBF"},
      // What XML cannot hold, or should not: C0 codes but TAB and LF, DEL, C1 codes.
      {std::string("a\0b\x01\x1B[31m\x7F\x85\x9F\tc\rd", 16), "ab[31m\tcd"},
      // A character the page sent as "&#N;" shows as itself; any other reference as typed.
      {"it&amp;#8217;s &amp;#128512; &amp;#65; &amp;#55357; &amp;#1114112; &amp;#x2019;",
       "it\xE2\x80\x99s \xF0\x9F\x98\x80 &amp;#65; &amp;#55357; &amp;#1114112; &amp;#x2019;"},
      // U+FFFE and U+FFFF are no XML characters: they show as typed (found by the fuzz target).
      {"&amp;#65534; &amp;#65535; &amp;#65533;", "&amp;#65534; &amp;#65535; \xEF\xBF\xBD"},
      // A format character would turn the comment around in a feed reader: it shows as typed.
      {"a&amp;#8238;b&amp;#8294;c &amp;#8203; &amp;#917505;",
       "a&amp;#8238;b&amp;#8294;c &amp;#8203; &amp;#917505;"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlText(c.stored), c.xml) << c.stored;
}

TEST(AtomTagTest, AuthorityIsTheHostName) {
  EXPECT_EQ(tagAuthority("http://127.0.0.1:8080/"), "127.0.0.1");
  EXPECT_EQ(tagAuthority("https://Bugs.Example.org/tracker/"), "bugs.example.org");
  EXPECT_EQ(tagAuthority("http://user@example.org:81/"), "example.org");
  EXPECT_EQ(tagAuthority("http://[::1]:8080/"), "");
  EXPECT_EQ(tagAuthority("http://exa_mple.org/"), "");
  EXPECT_EQ(tagAuthority("example.org/"), "");
}

TEST(AtomRequestTest, IdOrTheSiteFeed) {
  Conditions env;
  env.ifNoneMatch = "\"e\"";
  EXPECT_EQ(parseRequest("", env).bug, std::nullopt);
  EXPECT_FALSE(parseRequest("", env).badId);
  EXPECT_EQ(parseRequest("id=12", env).bug, 12);
  EXPECT_TRUE(parseRequest("id=12x", env).badId);
  EXPECT_TRUE(parseRequest("id=0", env).badId);
  EXPECT_FALSE(parseRequest("x=1", env).badId);
  EXPECT_EQ(parseRequest("", env).conditions.ifNoneMatch, "\"e\"");
}

}  // namespace
}  // namespace vrel::atomfeed
