// SPDX-License-Identifier: MIT
#include "store/archive.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Checks the archive text format and the merging of visible and hidden records. The archive test
// sends records through archiveText and parseArchive and compares the result, then feeds in
// damaged texts and compares the named error. The sequence tests run a cycle: mergeSequence builds
// one ordered list, a hidden flag is flipped in a copy of its items, and visibleRecords and
// hiddenRecords split that copy into the two inputs of the next merge. Expected orders are written
// as short strings that shape makes.
const std::string kHeader = "title\nopen\nme\npart\n2026-12-22\ndetails\n";

// Name and mark are fixed, so records differ only in their text and one digit is enough to follow
// a record through a merge.
std::string rec(const std::string& text) {
  return commentRecord("n", "abcdefghijklmnopqrst", text);
}

// The texts of a sequence, hidden ones in brackets.
std::string shape(const Sequence& sequence) {
  std::string text;
  for (const SequenceItem& item : sequence.items) {
    std::string comment(readRecord(item.bytes).comment);
    text += item.hidden ? "[" + comment + "]" : comment;
  }
  return text;
}

TEST(Archive, TextRoundTripsAndDamageIsNamed) {
  // The positions leave a gap on purpose: they have to rise, not follow one another. The second
  // text holds a backslash and an n, not a line feed, so its record still has four lines.
  std::vector<ArchivedRecord> records{{1, 1766433366, rec("a")}, {4, 1766433367, rec("b\\nc")}};
  std::string text = archiveText(records);
  ParsedArchive parsed = parseArchive(text);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.records, records);
  EXPECT_EQ(parseArchive("vrel-archive 1\n").records.size(), 0U);

  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "line 1: not a moderation archive (no \"vrel-archive 1\" line)"},
      {"vrel-archive 1\n1 x 5\n", "line 2: expected \"POSITION TIME LENGTH\""},
      {"vrel-archive 1\n1 2026-12-22T19:56:06Z", "line 2: the entry line has no line feed"},
      {"vrel-archive 1\n1 2026-12-22T19:56:06Z 99\n\nn\n", "line 2: the record is cut short"},
      {"vrel-archive 1\n1 2026-12-22T19:56:06Z 3\nab\n",
       "line 2: not one comment record of four lines"},
      {archiveText({{2, 0, rec("a")}, {2, 0, rec("b")}}), "line 7: positions out of order"},
  };
  for (const Case& c : bad) EXPECT_EQ(parseArchive(c.text).error, c.error) << c.text;
}

// Hiding and restoring in any order puts records back where they were, and records appended
// meanwhile stay after them.
TEST(Sequence, MovesKeepTheOriginalOrder) {
  std::vector<std::string> file{rec("1"), rec("2"), rec("3"), rec("4")};
  Sequence sequence = mergeSequence(file, {});
  // Hide 2, then 3, each as a separate rewrite.
  for (std::size_t index : {1U, 2U}) {
    // A hidden record keeps its slot in items, so index 2 is still record 3 after record 2 was
    // hidden.
    std::vector<SequenceItem> items = sequence.items;
    items[index].hidden = true;
    sequence = mergeSequence(visibleRecords(items), hiddenRecords(items));
  }
  EXPECT_EQ(shape(sequence), "1[2][3]4");
  // A comment appended meanwhile.
  std::vector<std::string> visible = visibleRecords(sequence.items);
  // Only the visible list grows, as when a comment is appended to the file; the positions of the
  // hidden records stay as they were.
  visible.push_back(rec("5"));
  std::vector<ArchivedRecord> hidden = hiddenRecords(sequence.items);
  sequence = mergeSequence(visible, hidden);
  EXPECT_EQ(shape(sequence), "1[2][3]45");
  // Restore 3 first, then 2.
  for (std::size_t index : {2U, 1U}) {
    std::vector<SequenceItem> items = sequence.items;
    items[index].hidden = false;
    sequence = mergeSequence(visibleRecords(items), hiddenRecords(items));
  }
  EXPECT_EQ(shape(sequence), "12345");
  EXPECT_EQ(sequence.doubles, 0U);
}

// A rewrite killed between its two writes leaves records in both places: the merge counts them
// once, as file records.
TEST(Sequence, DoublesOfAnInterruptedRewriteAreDroppedFromTheArchive) {
  std::vector<std::string> file{rec("1"), rec("2"), rec("3"), rec("4")};
  // Positions count from 0 over hidden and visible records together, so record 2 has position 1.
  // In the second case record 2 is in both places and counts as one double, while record 3 is in
  // the archive alone and stays hidden.
  struct Case {
    std::string what;
    std::vector<std::string> file;
    std::vector<ArchivedRecord> archive;
    std::string shape;
    std::uint64_t doubles;
  } cases[] = {
      {"hide of 2 and 3 killed before the file",
       file,
       {{1, 0, rec("2")}, {2, 0, rec("3")}},
       "1234",
       2},
      {"restore of 2 killed before the archive",
       {rec("1"), rec("2"), rec("4")},
       {{1, 0, rec("2")}, {2, 0, rec("3")}},
       "12[3]4",
       1},
      {"a sound archive",
       {rec("1"), rec("4")},
       {{1, 0, rec("2")}, {2, 0, rec("3")}},
       "1[2][3]4",
       0},
      {"positions past the end go last", {rec("1")}, {{7, 0, rec("2")}}, "1[2]", 0},
  };
  for (const Case& c : cases) {
    Sequence sequence = mergeSequence(c.file, c.archive);
    EXPECT_EQ(shape(sequence), c.shape) << c.what;
    EXPECT_EQ(sequence.doubles, c.doubles) << c.what;
  }
}

}  // namespace
}  // namespace vrel::store
