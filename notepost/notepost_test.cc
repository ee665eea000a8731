// SPDX-License-Identifier: MIT
// Tests of the comment poster's pure steps: field splitting, the length checks, request reading,
// the captcha answer, bug ids, markup escaping and the record.
#include "notepost/notepost.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/digest.h"
#include "common/record.h"
#include "gtest/gtest.h"

namespace vrel::notepost {
namespace {

std::vector<std::string> asList(const Fields& f) {
  std::vector<std::string> list{std::string(f.name), std::string(f.id), std::string(f.comment),
                                std::string(f.captcha), std::string(f.bugid)};
  if (f.picture) list.push_back("picture:" + std::string(*f.picture));
  return list;
}

TEST(NotepostTest, SplitFields) {
  struct Case {
    std::string form;
    std::vector<std::string> fields;  // name, id, comment, captcha, bugid
  } cases[] = {
      {"name=a&id=b&comment=c&captcha=d&bugid=e", {"a", "b", "c", "d", "e"}},
      {"", {"", "", "", "", ""}},
      {"&&&", {"", "", "", "", ""}},
      {"&&name=a&&&id=b&comment=c&&captcha=d&bugid=e&&", {"a", "b", "c", "d", "e"}},
      {"name=a&id=b&comment=c&captcha=d&bugid=e&name=x&bugid=9", {"a", "b", "c", "d", "e"}},
      // Keys count by position alone, in their exact letter case.
      {"id=b&name=a&comment=c&captcha=d&bugid=e", {"", "", "c", "d", "e"}},
      {"name=a&id=b&captcha=d&comment=c&bugid=e", {"a", "b", "", "", "e"}},
      {"Name=a&ID=b&comment=c&captcha=d&bugid=e", {"", "", "c", "d", "e"}},
      {"name=a&id=b", {"a", "b", "", "", ""}},
      {"name=&id=&comment=&captcha=&bugid=", {"", "", "", "", ""}},
      {"name&id&comment&captcha&bugid", {"", "", "", "", ""}},
      // White space after the key is skipped; white space after the value ends it.
      {"name= \ta&id=b c&comment=c\nd&captcha=d\re&bugid=1 2", {"a", "b", "c", "d", "1"}},
      {"name= &id=\x0B&comment=x", {"", "", "x", "", ""}},
      {" name=a&id=b", {"", "b", "", "", ""}},
      // Values keep "=" and escapes as sent.
      {"name=a=b&id=%41+b&comment=x%26y&captcha=red%20fox&bugid=007",
       {"a=b", "%41+b", "x%26y", "red%20fox", "007"}},
      // The sixth part gives the picture only when it carries its key.
      {"name=a&id=b&comment=c&captcha=d&bugid=e&picture=42",
       {"a", "b", "c", "d", "e", "picture:42"}},
      {"name=a&id=b&comment=c&captcha=d&bugid=e&&picture= 7 8",
       {"a", "b", "c", "d", "e", "picture:7"}},
      {"name=a&id=b&comment=c&captcha=d&bugid=e&picture=", {"a", "b", "c", "d", "e", "picture:"}},
      {"name=a&id=b&comment=c&captcha=d&bugid=e&x=1&picture=42", {"a", "b", "c", "d", "e"}},
      {"name=a&id=b&comment=c&captcha=d&picture=42", {"a", "b", "c", "d", ""}},
      {"picture=1&name=a&id=b&comment=c&captcha=d&bugid=e", {"", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asList(splitFields(c.form)), c.fields) << "form \"" << c.form << '"';
  }
}

TEST(NotepostTest, LengthRefusalInItsOrder) {
  const std::string name14(14, 'n'), id19(19, 'i'), comment2047(2047, 'c');
  const std::string name15(15, 'n'), id20(20, 'i'), comment2048(2048, 'c');
  const std::string long500(500, 'x');
  struct Case {
    Fields fields;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {{name14, id19, comment2047, "", "", std::nullopt}, std::nullopt},
      {{"", "", "", long500, long500, long500}, std::nullopt},
      {{name15, id19, comment2047, "", "", std::nullopt}, kNameTooLong},
      {{name15, id20, comment2048, "", "", std::nullopt}, kNameTooLong},
      {{name14, id20, comment2048, "", "", std::nullopt}, kIdTooLong},
      {{name14, id19, comment2048, "", "", std::nullopt}, kCommentTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lengthRefusal(c.fields), c.refusal)
        << c.fields.name.size() << "/" << c.fields.id.size() << "/" << c.fields.comment.size();
  }
}

TEST(NotepostTest, CapacitiesCountBytesAsSent) {
  // "%3C" counts three: four escapes and two letters are 14 as sent, five escapes are 15.
  EXPECT_EQ(lengthRefusal(splitFields("name=%3C%3C%3C%3Cab")), std::nullopt);
  EXPECT_EQ(lengthRefusal(splitFields("name=%3C%3C%3C%3C%3C")), kNameTooLong);
  EXPECT_EQ(lengthRefusal(splitFields("name=" + std::string(14, '+'))), std::nullopt);
}

TEST(NotepostTest, CaptchaAnswer) {
  struct Case {
    std::string value;
    std::optional<std::string> answer;
  } cases[] = {
      {"red+fox", "red fox"},
      {"red%20fox", "red fox"},
      {"Red+fox", "Red fox"},
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'a'), std::nullopt},
      {"", std::nullopt},
      {"%00", std::nullopt},
      {"%0D", std::nullopt},
      {"red%00fox", "red"},
      {"..", ".."},
      {"..%2F..%2Fbugs%2F1", std::nullopt},
      {"%2f", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captchaAnswer(c.value), c.answer) << "value \"" << c.value << '"';
  }
}

TEST(NotepostTest, ValidBugId) {
  for (std::string id : {"1", "0", "007", "9999", "0000"}) EXPECT_TRUE(validBugId(id)) << id;
  for (std::string id : {"", "12345", "1a", "a", "1/", "/1", "..", "-1", "+1", "1 ", "1\r\n"}) {
    EXPECT_FALSE(validBugId(id)) << id;
  }
  // The six-field form's ids.
  EXPECT_TRUE(validBugId("12345", kLongBugIdCapacity));
  EXPECT_TRUE(validBugId(std::string(18, '9'), kLongBugIdCapacity));
  EXPECT_FALSE(validBugId(std::string(19, '9'), kLongBugIdCapacity));
  EXPECT_FALSE(validBugId("1/", kLongBugIdCapacity));
}

TEST(NotepostTest, RecordStoresTextsAndDigestWithEntities) {
  Fields fields =
      splitFields("name=%3Cb%3EAnn&id=abc&comment=a+%26+b%0D%0A%22q%22+%27s%27&captcha=x&bugid=1");
  EXPECT_EQ(buildRecord(fields),
            "\n&lt;b&gt;Ann\n(6m&lt;$:)%0G_{[jE*B6jt\na &amp; b\\n&quot;q&quot; &#39;s&#39;\n");
  // The id goes to the digest as sent, not decoded.
  EXPECT_EQ(buildRecord(splitFields("name=&id=a%2Bb&comment=")),
            "\n\n" + recordMark(useridhash("a%2Bb")) + "\n\n");
  // A sent backslash is told apart from the line-feed marker; control bytes are dropped.
  EXPECT_EQ(buildRecord(splitFields("name=a%5Cb&id=&comment=C:%5Cnew\\temp%0A%1B[31m%07%7F%85x")),
            "\na&#92;b\n" + recordMark(useridhash("")) + "\nC:&#92;new&#92;temp\\n[31mx\n");
}

}  // namespace
}  // namespace vrel::notepost
