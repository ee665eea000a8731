// SPDX-License-Identifier: MIT
#include "bugdates/bugdates.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::bugdates {
namespace {

// The tests check query reading and answer lines without any files: parseQuery gets plain strings,
// and the line builders get histories and headers made in memory. The query tests compare both
// halves of a ParsedQuery, since a refusal has to come without a query. The line tests share
// historyOf, which follows each live entry with a hidden one, so counting hidden records would
// shift the places and dates.
TEST(BugdatesQuery, TakesOneBugOrOneListAndRefusesTheRest) {
  struct Case {
    std::string_view query;
    std::optional<std::int64_t> bug, before;
    std::vector<std::int64_t> ids;
    std::string_view refusal;
  } cases[] = {
      {"", {}, {}, {}, ""},
      {"id=12", 12, {}, {}, ""},
      {"id=12&fresh=171", 12, {}, {}, ""},
      {"id=3&id=x", 3, {}, {}, ""},  // the first counts
      {"before=21", {}, 21, {}, ""},
      {"ids=9,3,12", {}, {}, {9, 3, 12}, ""},
      {"before=5&ids=2", {}, 5, {2}, ""},
      {"id=0", {}, {}, {}, kBadId},
      {"id=", {}, {}, {}, kBadId},
      {"id=-1", {}, {}, {}, kBadId},
      {"id=1x", {}, {}, {}, kBadId},
      {"id=99999999999999999999", {}, {}, {}, kBadId},
      {"before=0", {}, {}, {}, kBadBefore},
      {"before=a", {}, {}, {}, kBadBefore},
      {"ids=", {}, {}, {}, kBadIds},
      {"ids=1,,2", {}, {}, {}, kBadIds},
      {"ids=1,", {}, {}, {}, kBadIds},
      {"ids=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", {}, {}, {}, kBadIds},
      {"id=1&before=2", {}, {}, {}, kMixed},
      {"ids=1&id=1", {}, {}, {}, kMixed},
  };
  for (const Case& c : cases) {
    ParsedQuery parsed = parseQuery(c.query);
    EXPECT_EQ(parsed.refusal, c.refusal) << c.query;
    if (!c.refusal.empty()) {
      EXPECT_FALSE(parsed.query) << c.query;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
    // without a query.
    ASSERT_TRUE(parsed.query) << c.query;
    EXPECT_EQ(parsed.query->bug, c.bug) << c.query;
    EXPECT_EQ(parsed.query->before, c.before) << c.query;
    EXPECT_EQ(parsed.query->ids, c.ids) << c.query;
  }
}

TEST(BugdatesQuery, TwentyIdsAreAList) {
  std::string ids = "ids=1";
  // Ends at "ids=1,...,20", exactly kListLength ids; the table above has the other side of the
  // limit, 21 ids and a refusal.
  for (int id = 2; id <= 20; ++id) ids.append(",").append(std::to_string(id));
  ParsedQuery parsed = parseQuery(ids);
  ASSERT_TRUE(parsed.query);
  EXPECT_EQ(parsed.query->ids.size(), 20u);
}

TEST(BugdatesLines, FiledDateIsARealDayAtTheLineStart) {
  struct Case {
    std::string_view line, date;
  } cases[] = {
      {"2026-12-25", "2026-12-25"},
      {"2026-12-25 10:00", "2026-12-25"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", ""},
      {"2026-13-01", ""},
      {"2026-1-01", ""},
      {"yesterday", ""},
      {"", ""},
  };
  // 2024-02-29 passes and 2023-02-29 does not, so the day is checked against the month and the
  // leap year, not just the digits.
  for (const Case& c : cases) EXPECT_EQ(filedDate(c.line), c.date) << c.line;
}

// A history of live entries with these times, and hidden ones between them.
store::History historyOf(const std::vector<std::optional<std::int64_t>>& times) {
  store::History history;
  std::uint64_t serial = 0;
  for (std::optional<std::int64_t> time : times) {
    // Live entries take the even serials and hidden ones the odd: three times give serials 0 to 5
    // and next 6. A hidden entry counted by mistake would show its time 5 as 1970-01-01T00:00:05Z.
    history.entries.push_back({serial++, time, false, 0, "\nn\nm\nc\n"});
    history.entries.push_back({serial++, 5, true, 9, "\nn\nm\nhidden\n"});
  }
  history.next = serial;
  return history;
}

TEST(BugdatesLines, DatesGoByPlaceAmongTheFilesRecords) {
  const std::string header = "t\nopen\nr\nc\n2026-01-02\nd\n";
  store::History history = historyOf({std::nullopt, 86400, 86401});
  // The first record has no stored time, so it gets no line but keeps its place: the dates start
  // at "2", and 86400 seconds is the start of 1970-01-02.
  EXPECT_EQ(bugDates(history, {header, 3, false}),
            "comments 3\n2 1970-01-02T00:00:00Z\n3 1970-01-02T00:00:01Z\n");
  // A removed bug's stand-in holds the last of the live records.
  EXPECT_EQ(bugDates(history, {header, 1, true}), "comments 1\n1 1970-01-02T00:00:01Z\n");
  EXPECT_EQ(bugDates(historyOf({}), {header, 0, false}), "comments 0\n");

  EXPECT_EQ(activityLine("7", history, {header, 3, false}), "7 comment 1970-01-02T00:00:01Z\n");
  // The newest live entry has no time. The older 86400 must not stand in for it, nor the header's
  // filing date, as the bug does have a comment.
  EXPECT_EQ(activityLine("7", historyOf({86400, std::nullopt}), {header, 2, false}), "");
  EXPECT_EQ(activityLine("7", historyOf({}), {header, 0, false}), "7 filed 2026-01-02\n");
  EXPECT_EQ(activityLine("7", historyOf({}), {"t\nopen\nr\nc\nsoon\nd\n", 0, false}), "");
  // The removed flag outweighs both a history with times and a real date in the header.
  EXPECT_EQ(activityLine("7", history, {"(removed)\nremoved\n\n\n2026-01-02\n\n", 0, true}), "");
}

}  // namespace
}  // namespace vrel::bugdates
