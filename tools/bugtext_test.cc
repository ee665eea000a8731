// SPDX-License-Identifier: MIT
// Tests of the admin tool's header texts, sweep ages and bug file checks.
#include "tools/bugtext.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::admin {
namespace {

// Whole header texts, checked by error and by header. Lines are counted by their line feeds, so
// "1" to "6" with or without the last line feed both give six lines, while one more line feed
// after a finished line six ends an empty seventh line and is refused. A lone "\r\n" loses its
// carriage return and leaves no text, hence "is empty"; the carriage return inside "a\rb" has no
// line feed behind it, stays in the line and is refused as a control character.
TEST(HeaderTest, FromTextPadsToSixLinesOrRefuses) {
  struct Case {
    // The case with a NUL byte passes its length to std::string, as construction from the bare
    // literal would stop at that byte.
    std::string text;
    Encoding encoding;
    std::string header;  // empty when refused
    std::string error;
  } cases[] = {
      {"title", Encoding::kUtf8, "title\n\n\n\n\n\n", ""},
      {"title\n", Encoding::kUtf8, "title\n\n\n\n\n\n", ""},
      {"a\nb\nc", Encoding::kUtf8, "a\nb\nc\n\n\n\n", ""},
      {"\n\nc\n", Encoding::kUtf8, "\n\nc\n\n\n\n", ""},
      {"1\n2\n3\n4\n5\n6\n", Encoding::kUtf8, "1\n2\n3\n4\n5\n6\n", ""},
      {"1\n2\n3\n4\n5\n6", Encoding::kUtf8, "1\n2\n3\n4\n5\n6\n", ""},
      {"1\r\n2\r\n", Encoding::kUtf8, "1\n2\n\n\n\n\n", ""},
      {"\xC3\xA9t\xC3\xA9\n", Encoding::kUtf8, "\xE9t\xE9\n\n\n\n\n\n", ""},
      {"\xE9t\xE9\n", Encoding::kLatin1, "\xE9t\xE9\n\n\n\n\n\n", ""},
      {"", Encoding::kUtf8, "", "is empty"},
      {"\n\n", Encoding::kUtf8, "", "is empty"},
      {"\r\n", Encoding::kLatin1, "", "is empty"},
      {"1\n2\n3\n4\n5\n6\n7", Encoding::kUtf8, "", "has more than six lines"},
      {"1\n2\n3\n4\n5\n6\n\n", Encoding::kUtf8, "", "has more than six lines"},
      {std::string("a\0b\n", 4), Encoding::kLatin1, "", "holds a NUL byte"},
      {"ok\ncaf\xE9\n", Encoding::kUtf8, "",
       "is not UTF-8: the byte 0xE9 at line 2, character 4; give --latin1 if the text is "
       "ISO-8859-1 already"},
      {"ok\n\n5 \xE2\x82\xAC", Encoding::kUtf8, "",
       "holds U+20AC \"\xE2\x82\xAC\" at line 3, character 3, which is not in ISO-8859-1"},
      {"a\x1B[31mred", Encoding::kLatin1, "",
       "holds the control character 0x1B at line 1, character 2"},
      {"a\rb\n", Encoding::kUtf8, "", "holds the control character 0x0D at line 1, character 2"},
  };
  for (const Case& c : cases) {
    HeaderText got = headerFromText(c.text, c.encoding);
    EXPECT_EQ(got.error, c.error) << c.text;
    // A refused text must also leave header empty, so that no partly converted lines come back
    // with the error.
    EXPECT_EQ(got.header, c.header) << c.text;
  }
}

// 1709251200 is 2024-03-01T00:00:00Z, the first second of the day, so a time taken one second too
// early would print 2024-02-29.
TEST(HeaderTest, FromFieldsPutsTheDateOnLineFive) {
  BugFields fields;
  fields.title = "Crash on start";
  fields.reporter = "ana";
  fields.component = "list";
  // The backslash and the n are two characters here, not a line feed, so the details stay on line
  // six.
  fields.details = "It crashes.\\nAlways.";
  EXPECT_EQ(headerFromFields(fields, 1709251200),
            "Crash on start\nopen\nana\nlist\n2024-03-01\nIt crashes.\\nAlways.\n");
  // With fields left at their defaults the status is still "open", and each empty value keeps its
  // line, which holds the date on line five.
  EXPECT_EQ(headerFromFields(BugFields{}, 1709251200), "\nopen\n\n\n2024-03-01\n\n");
}

// Single values, whose positions are given by character without a line. In C:\dir\new the
// backslash before d becomes &#92; while the one before n is kept as the line-break marker, so a
// typed path can contain a marker; in \\n the first backslash becomes an entity and the second
// stays with its n. The empty value is accepted here, although headerFromText refuses a text with
// nothing in it.
TEST(HeaderTest, LineFromValue) {
  struct Case {
    // A hex escape takes in every hex digit that follows it, so the 5 after \xAC and the 31 after
    // \x9B are written as escapes of their own.
    std::string value;
    Encoding encoding;
    // Empty for refused values and for the empty value alike, so error is what tells them apart.
    std::string line;
    std::string error;
  } cases[] = {
      {"Caf\xC3\xA9 crashes", Encoding::kUtf8, "Caf\xE9 crashes", ""},
      {"Caf\xE9 crashes", Encoding::kLatin1, "Caf\xE9 crashes", ""},
      {"", Encoding::kUtf8, "", ""},
      {"tab\there \xC3\xBF", Encoding::kUtf8, "tab\there \xFF", ""},
      // Stored as the web forms store text; a typed "\n" stays the line break.
      {"<script>x & \"y\" 'z'</script>", Encoding::kUtf8,
       "&lt;script&gt;x &amp; &quot;y&quot; &#39;z&#39;&lt;/script&gt;", ""},
      {"C:\\dir\\new \\\\n", Encoding::kLatin1, "C:&#92;dir\\new &#92;\\n", ""},
      {"&#8238;", Encoding::kUtf8, "&amp;#8238;", ""},
      {"Caf\xE9", Encoding::kUtf8, "",
       "is not UTF-8: the byte 0xE9 at character 4; give --latin1 if the text is ISO-8859-1 "
       "already"},
      {"\xE2\x82\xAC\x35", Encoding::kUtf8, "",
       "holds U+20AC \"\xE2\x82\xAC\" at character 1, which is not in ISO-8859-1"},
      // Given as UTF-8, U+0085 is the ISO-8859-1 control 0x85.
      {"a\xC2\x85", Encoding::kUtf8, "", "holds the control character 0x85 at character 2"},
      {"a\x9B\x33\x31m", Encoding::kLatin1, "", "holds the control character 0x9B at character 2"},
      {"del\x7F", Encoding::kLatin1, "", "holds the control character 0x7F at character 4"},
      {"a\rb", Encoding::kLatin1, "", "holds the control character 0x0D at character 2"},
      {"a\nb", Encoding::kLatin1, "", "holds a line feed"},
      {std::string("a\0b", 3), Encoding::kUtf8, "", "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    HeaderText got = lineFromValue(c.value, c.encoding);
    EXPECT_EQ(got.error, c.error) << c.value;
    EXPECT_EQ(got.header, c.line) << c.value;
  }
}

const std::string kHeader = "t\ns\nr\nc\n2024-01-01\nd\n";
// Exactly 20 characters, the escaped backslash being one of them. It includes "{", the highest
// character a digest may have.
const std::string kDigest = "G2lL0IiVpjue*.-{-#?\\";

// Gives the four lines of one comment record. A line feed inside name or comment would add a line
// and shift the numbers of all that follow.
std::string record(const std::string& name, const std::string& comment) {
  return "\n" + name + "\n" + kDigest + "\n" + comment + "\n";
}

// A header without records is sound, and so is a record whose name and comment are both empty: its
// four line feeds count, not the text between them.
TEST(CheckBugTextTest, SoundFilesHaveNoProblems) {
  for (const std::string& bytes : {
           kHeader, kHeader + record("ana", "fine"),
           kHeader + record("", "") + record("b\xE9", "line\\nbreak &lt;b&gt;"),
           std::string("\n\n\n\n\n\0six\n", 10),  // a NUL on line 6 is shown, not listed
       }) {
    EXPECT_EQ(checkBugText(bytes), std::vector<Problem>{}) << bytes;
  }
}

// An unfinished line counts as a line: "t" lacks its line feed and is also a header of 1 line,
// whereas an unfinished "d" still completes the six. A record cut short is reported on the line
// where it begins (7), not where it ends. In the digest cases, 19 letters and "|" have the right
// length, but "|" comes just after "{" and is out of range.
TEST(CheckBugTextTest, ProblemsWithTheirLines) {
  struct Case {
    std::string bytes;
    std::vector<Problem> problems;
  } cases[] = {
      {"", {{1, "the file is empty; a bug file begins with six header lines"}}},
      {"t\ns\nr\nc\n2024\n", {{5, "the header has 5 of its six lines"}}},
      {"t\ns\nr\nc\n2024\nd", {{6, "the last line has no line feed"}}},
      {"t", {{1, "the last line has no line feed"}, {1, "the header has 1 of its six lines"}}},
      {std::string("t\ns\0\nr\nc\n2024\nd\n", 16),
       {{2, "NUL byte in the bug summary, which cuts the bug list short"}}},
      {kHeader + "x\nana\n" + kDigest + "\nc\n",
       {{7, "a comment record must begin with an empty line"}}},
      {kHeader + "\nana\nshort\nc\n", {{9, "the digest is not 20 characters from space to \"{\""}}},
      {kHeader + "\nana\n" + std::string(19, 'a') + "|\nc\n",
       {{9, "the digest is not 20 characters from space to \"{\""}}},
      // A digest stored with entities is 20 characters once they are read back.
      {kHeader + "\nana\n" + std::string(18, 'a') + "&lt;&#39;\nc\n", {}},
      {kHeader + "\nana\n" + std::string(19, 'a') + "&lt;&#39;\nc\n",
       {{9, "the digest is not 20 characters from space to \"{\""}}},
      {kHeader + "\nana\n" + kDigest + "\n",
       {{7, "the last comment record has 3 of its four lines"}}},
      {kHeader + record("ana", "c") + "\nbob\n" + kDigest + "\nno end",
       {{14, "the last line has no line feed"}}},
      {kHeader + "\n" + std::string("a\0", 2) + "\n" + kDigest + "\n" + std::string("\0", 1) + "\n",
       {{8, "NUL byte in a commenter's name"}, {10, "NUL byte in a comment"}}},
  };
  // Vectors compare in order and Problem compares line and text, so wording, position and sequence
  // must all match.
  for (const Case& c : cases) EXPECT_EQ(checkBugText(c.bytes), c.problems) << c.bytes;
}

// Bytes that a terminal acts on, anywhere; and in the header, UTF-8 stored as if it were
// ISO-8859-1 (what `new` wrote before it turned its input into ISO-8859-1).
TEST(CheckBugTextTest, ControlBytesAndUtf8LookAlikes) {
  const std::string terminal = ", which a terminal showing the file would act on";
  const std::string utf8 = " look like UTF-8 text, but bug files are ISO-8859-1 text";
  struct Case {
    std::string bytes;
    std::vector<Problem> problems;
  } cases[] = {
      // Single ISO-8859-1 letters, and pairs that are not UTF-8, are fine.
      {"caf\xE9 \xC3 \xE9\xE9\nopen\n\n\n2024-01-01\n\xFF\xC2\x41\n", {}},
      {"Caf\xC3\xA9 crashes\nopen\n\n\n2024-01-01\n\xE2\x82\xAC and \xC3\xA9\n",
       {{1, "the bytes 0xC3 0xA9" + utf8}, {6, "the bytes 0xE2 0x82 0xAC" + utf8}}},
      {"\xF0\x9F\x90\x9B\n\n\n\n\n\n", {{1, "the bytes 0xF0 0x9F 0x90 0x9B" + utf8}}},
      // A comment may hold such pairs: it is written by the web form, in ISO-8859-1.
      {kHeader + record("ana", "\xC3\xA9"), {}},
      {"t\x1B[31m\x07\ns\nr\nc\n2024-01-01\nd\x7F\n",
       {{1, "control character 0x1B" + terminal}, {6, "control character 0x7F" + terminal}}},
      {kHeader + record("a\x9B\x62", "x\x1B]0;title\x07 \x0D"),
       {{8, "control character 0x9B" + terminal}, {10, "control character 0x1B" + terminal}}},
      {kHeader + record("tab\tname", "tab\tcomment"), {}},
      {"\xC3\xA9\x85\n\n\n\n\n\n",
       {{1, "the bytes 0xC3 0xA9" + utf8}, {1, "control character 0x85" + terminal}}},
  };
  for (const Case& c : cases) EXPECT_EQ(checkBugText(c.bytes), c.problems) << c.bytes;
}

// Thirty records, each with text on its first line and a digest of three characters, give more
// problems than the limit, so the list is cut at 20 and closed by one note.
TEST(CheckBugTextTest, ListsAtMostTwentyProblemsPerFile) {
  std::string bytes = kHeader;
  for (int i = 0; i < 30; ++i) bytes += "x\nname\nbad\nc\n";
  std::vector<Problem> problems = checkBugText(bytes);
  // Ends the test on a wrong size, since back() on an empty vector is undefined.
  ASSERT_EQ(problems.size(), kMaxProblemsPerFile + 1);
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(problems.back(), (Problem{0, "further problems are not listed"}));
}

}  // namespace
}  // namespace vrel::admin
