// SPDX-License-Identifier: MIT
// Black-box tests of recentfeed: which ids are listed, group format, error lines.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// Runs recentfeed against a data directory built for each test and compares its whole output with
// text put together here. bug() writes the input file and group() the lines expected back for it,
// so the two must change together. Tests put the files and bugs/lastbug in place first, then call
// list() of the fixture, which runs the program and also checks that it changed no data and logged
// nothing. The unwritable output test calls site.run itself, because it has to replace standard
// output.
const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

// A bug file whose summary names its id, with a sixth header line and n records.
std::string bug(int id, int records = 0) {
  std::string text;
  for (int line = 1; line <= 6; ++line)
    text += "bug " + std::to_string(id) + " line " + std::to_string(line) + "\n";
  // Each record opens with an empty line and adds one to the count that group() expects.
  for (int i = 0; i < records; ++i) text += "\nname\n12345678901234567890\ncomment\n";
  return text;
}

// The group that recentfeed prints for bug(id, records).
std::string group(int id, int records = 0) {
  std::string text;
  for (int line = 1; line <= 5; ++line) {
    text += "bug " + std::to_string(id) + " line " + std::to_string(line);
    // The fifth line gets its newline from the return below; the sixth line of the file is never
    // part of a group.
    text += line < 5 ? "\n" : "";
  }
  return text + "\n" + std::to_string(records) + "\n" + std::to_string(id) + "\n";
}

class RecentfeedRun : public ::testing::Test {
 protected:
  Result list(std::optional<std::string> query = std::nullopt) {
    // Taken before the run, so that the comparison afterwards shows any change the reader made to
    // the data.
    auto before = site.snapshot();
    Call how;
    how.query = std::move(query);
    Result result = site.run("recentfeed", how);
    EXPECT_EQ(site.snapshot(), before);
    EXPECT_EQ(result.err, "");
    return result;
  }
  Site site;
};

TEST_F(RecentfeedRun, ListsTheTwentyHighestIdsDownToOne) {
  // The record count id % 3 is used again for the expected groups below; the two must stay equal.
  for (int id = 1; id <= 25; ++id) site.put("bugs/" + std::to_string(id), bug(id, id % 3));
  // All 25 files exist in every case, so the range follows from lastbug alone: "21" gives 21 down
  // to 2, twenty ids, and "5" leaves out 6 to 25. Zero, negative, empty or non-numeric text gives
  // the bare header with status 0, while blanks before the number and a newline after it are
  // accepted.
  struct Case {
    std::string lastbug;
    int from, to;  // listed ids, from down to; from < to lists nothing
  } cases[] = {
      {"25", 25, 6}, {"5", 5, 1}, {"1", 1, 1},     {"0", 0, 1},     {"-4", 0, 1},
      {"abc", 0, 1}, {"", 0, 1},  {"12\n", 12, 1}, {"  12", 12, 1}, {"21", 21, 2},
  };
  for (const Case& c : cases) {
    site.put("bugs/lastbug", c.lastbug);
    std::string expected = kHeader;
    for (int id = c.from; id >= c.to && id >= 1; --id) expected += group(id, id % 3);
    Result result = list();
    EXPECT_EQ(result.out, expected) << "lastbug " << c.lastbug;
    EXPECT_EQ(result.status, 0) << "lastbug " << c.lastbug;
  }
}

TEST_F(RecentfeedRun, MissingHighestIdFile) {
  site.put("bugs/1", bug(1));
  Result result = list();
  EXPECT_EQ(result.out, kHeader + "Error reteriveing bugs, contact the admin!");
  EXPECT_EQ(result.status, 1);
}

TEST_F(RecentfeedRun, MissingBugFileGivesAnErrorLineAndTheListGoesOn) {
  site.put("bugs/lastbug", "3");
  site.put("bugs/3", bug(3, 2));
  site.put("bugs/1", bug(1));
  Result result = list();
  EXPECT_EQ(result.out,
            kHeader + group(3, 2) + "Error opening bug:../vrel/bugs/2\n<br/>" + group(1));
  EXPECT_EQ(result.status, 0);

  // Bug 3 still has its file but is now above the highest id, so the output is two error lines and
  // no group.
  site.put("bugs/lastbug", "2");
  site.remove("bugs/1");
  EXPECT_EQ(list().out, kHeader + "Error opening bug:../vrel/bugs/2\n<br/>" +
                            "Error opening bug:../vrel/bugs/1\n<br/>");
}

// The id is the largest signed 64-bit value, so the ids are counted downwards, where nothing can
// overflow.
TEST_F(RecentfeedRun, NineteenDigitHighestIdListsTwentyPaths) {
  site.put("bugs/lastbug", "9223372036854775807");
  site.put("bugs/9223372036854775800", "a\nb\nc\nd\ne\nf\n");
  Result result = list();
  std::string expected = kHeader;
  // Twenty ids, ending in 807 down to 788; the one that has a file, ending in 800, comes eighth.
  for (long long id = 9223372036854775807LL; id > 9223372036854775807LL - 20; --id) {
    if (id == 9223372036854775800LL) {
      expected += "a\nb\nc\nd\ne\n0\n9223372036854775800\n";
    } else {
      expected += "Error opening bug:../vrel/bugs/" + std::to_string(id) + "\n<br/>";
    }
  }
  EXPECT_EQ(result.out, expected);
}

TEST_F(RecentfeedRun, OddBugFiles) {
  site.put("bugs/lastbug", "4");
  site.put("bugs/4", "");
  site.put("bugs/3/inside", "a directory");
  // The length is passed because a plain literal would end at the NUL. The expected group stops
  // there too: "t", then the count 1 and the id 2.
  site.put("bugs/2", std::string("t\0itle\n2\n3\n4\n5\n6\n", 17));
  site.put("bugs/1", "l1\nl2\nl3\nl4\nl5\n");
  Result result = list();
  // The empty file still gives a group, with an empty text, count 0 and its id. A directory in
  // place of a bug gets the same line as a missing file.
  EXPECT_EQ(result.out, kHeader + "\n0\n4\n" + "Error opening bug:../vrel/bugs/3\n<br/>" +
                            "t\n1\n2\n" + "l1\nl2\nl3\nl4\nl5\n0\n1\n");
  EXPECT_EQ(result.status, 0);
}

// Paging back: "before=N" lists up to twenty bugs below N, never above the highest id; any other
// query is the newest list, byte for byte.
TEST_F(RecentfeedRun, BeforeListsTheBugsBelowIt) {
  for (int id = 1; id <= 45; ++id) site.put("bugs/" + std::to_string(id), bug(id, id % 2));
  site.put("bugs/lastbug", "45");
  // "before=1" is well formed with nothing below it, so it lists nothing instead of falling back
  // to the newest list. Leading zeros are accepted: 007 gives 6 down to 1. The largest signed
  // 64-bit value is still a number above the highest id, and one more is malformed; both end at 45
  // down to 26.
  struct Case {
    std::optional<std::string> query;
    int from, to;
  } cases[] = {
      {std::nullopt, 45, 26},
      {"", 45, 26},
      {"before=26", 25, 6},
      {"before=6", 5, 1},
      {"before=2", 1, 1},
      {"before=1", 0, 1},
      {"before=46", 45, 26},
      {"before=1000", 45, 26},
      {"before=9223372036854775807", 45, 26},
      {"before=007", 6, 1},
      // Malformed: the newest list.
      {"before=0", 45, 26},
      {"before=-5", 45, 26},
      {"before=", 45, 26},
      {"before=12x", 45, 26},
      {"before=+12", 45, 26},
      {"before=%3112", 45, 26},
      {"before=9223372036854775808", 45, 26},
      {"x=1&before=12", 45, 26},
      {"id=3", 45, 26},
  };
  for (const Case& c : cases) {
    std::string expected = kHeader;
    for (int id = c.from; id >= c.to && id >= 1; --id) expected += group(id, id % 2);
    Result result = list(c.query);
    EXPECT_EQ(result.out, expected) << c.query.value_or("(unset)");
    EXPECT_EQ(result.status, 0) << c.query.value_or("(unset)");
  }
  // A valid before= does not replace the highest id file: without it the answer is the error
  // alone.
  site.remove("bugs/lastbug");
  EXPECT_EQ(list("before=10").out, kHeader + "Error reteriveing bugs, contact the admin!");
}

// Output that cannot be written is a failure, not a listed page.
TEST_F(RecentfeedRun, UnwritableOutputExitsOne) {
  site.put("bugs/lastbug", "2");
  site.put("bugs/2", bug(2));
  site.put("bugs/1", bug(1));
  Call how;
  how.inChild = [] {
    // Each write to /dev/full fails as if the disk were full, so the program's output on
    // descriptor 1 cannot be delivered.
    int full = ::open("/dev/full", O_WRONLY);
    if (full >= 0) ::dup2(full, 1);
  };
  Result result = site.run("recentfeed", how);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  // The error answer takes the place of the list here, and its exit status is 1 as well.
  site.remove("bugs/lastbug");
  EXPECT_EQ(site.run("recentfeed", how).status, 1);
}

}  // namespace
}  // namespace vrel::testing
