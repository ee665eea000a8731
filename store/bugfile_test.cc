// SPDX-License-Identifier: MIT
// Tests of the bug-file reader: header lines, records and their places, removed bugs, torn
// tails, and the owned parts that rewrites use.
#include "store/bugfile.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Checks, on byte strings held in memory, how a bug's text is read, split, joined and headed. The
// usual input is this six-line header followed by four-line records built by commentRecord.
// readBugFile has to report what it can from damaged bytes, while splitBug has to refuse them and
// name the line at fault. The later tests cover marks, the header of a removed bug, and the date
// and status that a new header gets.
const std::string kHeader = "title\nopen\nme\npart\n2026-12-22\ndetails\n";

std::string rec(const std::string& text) {
  return commentRecord("n", "abcdefghijklmnopqrst", text);
}

TEST(BugFileTest, HeaderRecordsAndTheirPlaces) {
  std::string first = commentRecord("ann", "12345678901234567890", "one");
  // The backslash and the n are two ordinary characters here, so the comment stays on one line of
  // the record; the reader hands them back undecoded.
  std::string second = commentRecord("", "12345678901234567890", "two\\nlines");
  std::string bytes = kHeader + first + second + first + "\npart\n";
  BugFile file = readBugFile(bytes);
  EXPECT_EQ(file.header[0], "title");
  EXPECT_EQ(file.header[5], "details");
  EXPECT_EQ(file.headerLength, kHeader.size());
  EXPECT_FALSE(file.removed);
  ASSERT_EQ(file.records.size(), 3u);
  const Record& ann = file.records[0];
  EXPECT_EQ(ann.opening, "");
  EXPECT_EQ(ann.name, "ann");
  EXPECT_EQ(ann.mark, "12345678901234567890");
  EXPECT_EQ(ann.comment, "one");
  EXPECT_EQ(file.records[1].comment, "two\\nlines");
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    const Record& record = file.records[i];
    EXPECT_EQ(record.index, i);
    EXPECT_TRUE(record.whole);
    // The offset counts from the start of the file, header included, and the length takes in the
    // record's last line feed, so the slice equals the bytes written.
    EXPECT_EQ(bytes.substr(record.offset, record.length), i == 1 ? second : first);
  }
  // The unfinished last record is left out of the records, and named.
  ASSERT_TRUE(file.torn);
  // Indexes start at 0, so the torn record takes the number after the three whole ones.
  EXPECT_EQ(file.torn->index, 3u);
  EXPECT_EQ(file.torn->lines, 2);
  EXPECT_EQ(file.torn->name, "part");
  EXPECT_FALSE(file.tailWhole);
  // The torn tail is an empty opening line and "part", each with its line feed: 1 + 5 = 6 bytes.
  EXPECT_EQ(file.wholeLength, bytes.size() - 6);
}

TEST(BugFileTest, TailIsWholeAtFourLineFeedsARecord) {
  struct Case {
    std::string what;
    std::string bytes;
    bool tailWhole;
    std::size_t wholeLength;  // npos: all the bytes
    std::size_t records;
    // An unended last line counts too: "\nn\nm\nc" has three line feeds but four lines. A cut-off
    // header is no torn record, so it gives 0 and wholeLength still spans all the bytes.
    int tornLines;  // 0: none torn
  } cases[] = {
      {"no records", kHeader, true, std::string::npos, 0, 0},
      {"two records", kHeader + rec("a") + rec("b"), true, std::string::npos, 2, 0},
      {"a lone line feed", kHeader + rec("a") + "\n", false, kHeader.size() + rec("a").size(), 1,
       1},
      {"no last line feed", kHeader + rec("a") + "\nn\nm\nc", false,
       kHeader.size() + rec("a").size(), 1, 4},
      {"an opening that is not empty", kHeader + "x\nn\nm\nc\n", true, std::string::npos, 1, 0},
      {"a short header", "a\nb", false, std::string::npos, 0, 0},
      {"a header without its last line feed", kHeader.substr(0, kHeader.size() - 1), false,
       std::string::npos, 0, 0},
      {"nothing", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    BugFile file = readBugFile(c.bytes);
    EXPECT_EQ(file.tailWhole, c.tailWhole) << c.what;
    EXPECT_EQ(file.wholeLength, c.wholeLength == std::string::npos ? c.bytes.size() : c.wholeLength)
        << c.what;
    EXPECT_EQ(file.records.size(), c.records) << c.what;
    EXPECT_EQ(file.torn ? file.torn->lines : 0, c.tornLines) << c.what;
  }
}

TEST(BugFileTest, ShortHeadersGetEmptyLines) {
  BugFile file = readBugFile("only\ntwo");
  EXPECT_EQ(file.headerLines, 2);
  EXPECT_FALSE(file.headerWhole);
  EXPECT_EQ(file.header[1], "two");
  EXPECT_EQ(file.header[2], "");
  EXPECT_TRUE(file.records.empty());
  EXPECT_EQ(headerLines("only\ntwo\n"), (std::vector<std::string>{"only", "two", "", "", "", ""}));
  // The closing line feed ends line two and does not begin a third.
  EXPECT_EQ(readBugFile("a\nb\n").headerLines, 2);
}

TEST(BugFileTest, RemovedIsTheSecondLineEndedByItsLineFeed) {
  for (std::string_view head : {"title\nremoved\nx\n", "\nremoved\n", "t\nremoved\n\n\n\n\n"}) {
    EXPECT_TRUE(isRemoved(head)) << head;
    EXPECT_TRUE(readBugFile(head).removed) << head;
  }
  for (std::string_view head :
       {"title\nremoved", "title\nremoved \n", "title\nRemoved\n", "removed\nopen\n",
        "title\nopen\nremoved\n", "", "t\nremoved later\n\n\n\n\n"}) {
    // Both ways of asking must agree, also where the word lacks its line feed, differs in case or
    // has text after it.
    EXPECT_FALSE(isRemoved(head)) << head;
    EXPECT_FALSE(readBugFile(head).removed) << head;
  }
}

TEST(BugTextTest, SplitsHeaderAndRecordsAndJoinsThemAgain) {
  std::string bytes = kHeader + rec("a") + rec("b");
  std::optional<BugText> bug = splitBug(bytes);
  ASSERT_TRUE(bug);
  EXPECT_EQ(bug->header, kHeader);
  EXPECT_EQ(bug->records, (std::vector<std::string>{rec("a"), rec("b")}));
  EXPECT_EQ(joinBug(*bug), bytes);

  struct Case {
    std::string bytes;
    // Counted from 1: the unended or absent header line, or else the first line of the bad record.
    // After six header lines and one record that is 6 + 4 + 1 = 11. The last case has four whole
    // lines, but its opening is not empty: readBugFile takes such a record, splitBug does not.
    std::int64_t line;
  } bad[] = {{"a\nb\n", 3},
             {"a\nb", 2},
             {"", 1},
             {kHeader + "x\n", 7},
             {kHeader + rec("a") + "\nn\nm\n", 11},
             {kHeader + rec("a") + "x\nn\nm\nc\n", 11}};
  for (const Case& c : bad) {
    // Reset for each case, so that a number left by the one before cannot pass.
    std::int64_t line = 0;
    EXPECT_FALSE(splitBug(c.bytes, &line)) << c.bytes;
    EXPECT_EQ(line, c.line) << c.bytes;
  }
}

TEST(BugTextTest, MarksAreTakenRawAtTwentyCharactersAndDecodedWhenEscaped) {
  // Twenty characters with the entity counted as four, so it is kept as it stands; the next mark
  // has 22 and is decoded, to 19.
  EXPECT_EQ(rawMark("ab&lt;defghijklmnopq"), "ab&lt;defghijklmnopq");
  EXPECT_EQ(rawMark("ab&lt;cdefghijklmnopqr"), "ab<cdefghijklmnopqr");
  EXPECT_EQ(rawMark("&amp;&quot;&#39;&gt;efghijklmnopqr"), "&\"'>efghijklmnopqr");
}

TEST(BugTextTest, RemovedHeaderKeepsTheDateOnly) {
  std::string removed = removedHeader(kHeader);
  // The emptied lines keep their line feeds, so the header still has six lines and the date stays
  // on line five.
  EXPECT_EQ(removed, "(removed)\nremoved\n\n\n2026-12-22\n\n");
  EXPECT_TRUE(isRemoved(removed));
  EXPECT_FALSE(isRemoved(kHeader));
  EXPECT_FALSE(isRemoved("removed\nopen\n\n\n\n\n"));
}

TEST(BugHeaderTest, FilingDateIsTheUtcDay) {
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
  for (const Case& c : cases) EXPECT_EQ(filingDate(c.seconds), c.date) << c.seconds;
}

// The one header writer: the web form's and vrelctl new's bytes, the status given or open.
TEST(BugHeaderTest, SixLinesWithTheDateOnLineFive) {
  EXPECT_EQ(bugHeader({.title = "Crash", .reporter = "ann", .component = "ui", .details = "boom"},
                      1797969366),
            "Crash\nopen\nann\nui\n2026-12-22\nboom\n");
  // With no field set, the status still comes out as open and the empty fields keep their lines.
  EXPECT_EQ(bugHeader({}, 1709251200), "\nopen\n\n\n2024-03-01\n\n");
  EXPECT_EQ(bugHeader({"t", "fixed", "r", "c", "d"}, 0), "t\nfixed\nr\nc\n1970-01-01\nd\n");
}

}  // namespace
}  // namespace vrel::store
