// SPDX-License-Identifier: MIT
// Tests of the admin tool's header texts, sweep ages and bug file checks.
#include "tools/bugtext.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::admin {
namespace {

TEST(HeaderTest, FromTextPadsToSixLinesOrRefuses) {
  struct Case {
    std::string text;
    std::string header;  // empty when refused
    std::string error;
  } cases[] = {
      {"", "\n\n\n\n\n\n", ""},
      {"title", "title\n\n\n\n\n\n", ""},
      {"title\n", "title\n\n\n\n\n\n", ""},
      {"a\nb\nc", "a\nb\nc\n\n\n\n", ""},
      {"\n\n", "\n\n\n\n\n\n", ""},
      {"1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\n6\n", ""},
      {"1\n2\n3\n4\n5\n6", "1\n2\n3\n4\n5\n6\n", ""},
      {"1\r\n2\r\n", "1\r\n2\r\n\n\n\n\n", ""},
      {"\xE9t\xE9\n", "\xE9t\xE9\n\n\n\n\n\n", ""},
      {"1\n2\n3\n4\n5\n6\n7", "", "the header has more than six lines"},
      {"1\n2\n3\n4\n5\n6\n\n", "", "the header has more than six lines"},
      {std::string("a\0b\n", 4), "", "the header holds a NUL byte"},
  };
  for (const Case& c : cases) {
    HeaderText got = headerFromText(c.text);
    EXPECT_EQ(got.error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(got.header, c.header) << c.text;
    }
  }
}

TEST(HeaderTest, FromFieldsPutsTheDateOnLineFive) {
  BugFields fields;
  fields.title = "Crash on start";
  fields.reporter = "ana";
  fields.component = "list";
  fields.details = "It crashes.\\nAlways.";
  EXPECT_EQ(headerFromFields(fields, "2024-03-01"),
            "Crash on start\nopen\nana\nlist\n2024-03-01\nIt crashes.\\nAlways.\n");
  EXPECT_EQ(headerFromFields(BugFields{}, "2024-03-01"), "\nopen\n\n\n2024-03-01\n\n");

  EXPECT_FALSE(lineError("a\rb \xFF"));
  EXPECT_EQ(lineError("a\nb").value_or(""), "holds a line feed");
  EXPECT_EQ(lineError(std::string("a\0b", 3)).value_or(""), "holds a NUL byte");
}

TEST(HeaderTest, UtcDate) {
  struct Case {
    std::int64_t seconds;
    std::string date;
  } cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {1709251199, "2024-02-29"},
      {1709251200, "2024-03-01"},
      {253402300799, "9999-12-31"},
      {-1, "1969-12-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(utcDate(c.seconds), c.date) << c.seconds;
}

TEST(SweepAgeTest, DigitsAndAUnit) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"90s", 90},
      {"30m", 1800},
      {"1h", 3600},
      {"2d", 172800},
      {"0s", 0},
      {"007m", 420},
      {"999999999d", 86399999913600},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"10", std::nullopt},
      {"1H", std::nullopt},
      {"1.5h", std::nullopt},
      {"-1h", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1w", std::nullopt},
      {"1000000000d", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAge(c.text), c.seconds) << c.text;
}

const std::string kHeader = "t\ns\nr\nc\n2024-01-01\nd\n";
const std::string kDigest = "G2lL0IiVpjue*.-{-#?\\";

std::string record(const std::string& name, const std::string& comment) {
  return "\n" + name + "\n" + kDigest + "\n" + comment + "\n";
}

TEST(CheckBugTextTest, SoundFilesHaveNoProblems) {
  for (const std::string& bytes : {
           kHeader, kHeader + record("ana", "fine"),
           kHeader + record("", "") + record("b\xE9", "line\\nbreak &lt;b&gt;"),
           std::string("\n\n\n\n\n\0six\n", 10),  // a NUL on line 6 is shown, not listed
       }) {
    EXPECT_EQ(checkBugText(bytes), std::vector<Problem>{}) << bytes;
  }
}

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
  for (const Case& c : cases) EXPECT_EQ(checkBugText(c.bytes), c.problems) << c.bytes;
}

TEST(CheckBugTextTest, ListsAtMostTwentyProblemsPerFile) {
  std::string bytes = kHeader;
  for (int i = 0; i < 30; ++i) bytes += "x\nname\nbad\nc\n";
  std::vector<Problem> problems = checkBugText(bytes);
  ASSERT_EQ(problems.size(), kMaxProblemsPerFile + 1);
  EXPECT_EQ(problems.back(), (Problem{0, "further problems are not listed"}));
}

TEST(LastBugTest, ReadLikeTheBugReaders) {
  struct Case {
    std::string bytes;
    std::int64_t id;
    std::string problem;
  } cases[] = {
      {"0", 0, ""},
      {"12\n", 12, ""},
      {"  12", 12, ""},
      {"12abc", 12, ""},
      {"+3", 3, ""},
      {"", 0, "holds no bug id"},
      {"abc", 0, "holds no bug id"},
      {"-1", 0, "holds a negative bug id"},
  };
  for (const Case& c : cases) {
    LastBug last = readLastBug(c.bytes);
    EXPECT_EQ(last.problem ? last.problem->what : "", c.problem) << c.bytes;
    if (c.problem.empty()) {
      EXPECT_EQ(last.id, c.id) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace vrel::admin
