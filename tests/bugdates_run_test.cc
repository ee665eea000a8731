// SPDX-License-Identifier: MIT
// Black-box tests of bugdates: a bug's comment dates by place, through a hide and a torn tail;
// the list's last activity; the refusals; Cache-Control for a cache in front.
#include <string>
#include <vector>

#include "common/httpdate.h"
#include "gtest/gtest.h"
#include "store/identity.h"
#include "store/stamp.h"
#include "store/store.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type: text/plain;charset=iso-8859-1\r\n\r\n";
const std::string kHead = "t\nopen\nann\nui\n2026-01-02\nd\n";
// 2026-12-25T18:00:00Z and the minutes after it.
constexpr std::int64_t kTime = 1798221600;

class BugdatesRun : public ::testing::Test {
 protected:
  // Writes bug id with these records and its sidecar: a line per record with its time ("-"
  // for none).
  void file(int id, const std::string& head, const std::vector<std::string>& records,
            const std::vector<std::optional<std::int64_t>>& times) {
    std::string bytes = head;
    store::Sidecar sidecar;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      bytes += records[i];
      end += records[i].size();
      sidecar.lines.push_back({i, times.at(i), end, store::recordHash(records[i])});
    }
    sidecar.next = records.size();
    site.put("bugs/" + std::to_string(id), bytes);
    site.put("records/" + std::to_string(id), store::sidecarText(sidecar));
  }
  // Runs bugdates and expects the data directory unchanged and nothing on standard error.
  Result dates(const std::string& query) {
    auto before = site.snapshot();
    Result result = site.query("bugdates", query);
    EXPECT_EQ(site.snapshot(), before) << query;
    EXPECT_EQ(result.err, "") << query;
    return result;
  }
  Result ctl(std::vector<std::string> args) { return site.ctl(std::move(args)); }
  Site site;
};

std::string rec(const std::string& comment) {
  return store::commentRecord("Ann", "12345678901234567890", comment);
}

TEST_F(BugdatesRun, CommentsKeepTheirDatesByPlaceThroughAHideAndATornTail) {
  site.put("bugs/lastbug", "1\n");
  // Two identical comments keep a date each; the first comment is older than the dates.
  file(1, kHead, {rec("old"), rec("same"), rec("same"), rec("last")},
       {std::nullopt, kTime, kTime + 60, kTime + 120});
  EXPECT_EQ(dates("id=1").out, kHeader +
                                   "comments 4\n"
                                   "2 2026-12-25T18:00:00Z\n"
                                   "3 2026-12-25T18:01:00Z\n"
                                   "4 2026-12-25T18:02:00Z\n");
  Result hidden = ctl({"hide", site.vrel(), "1", "2"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_EQ(dates("id=1&fresh=1").out, kHeader +
                                           "comments 3\n"
                                           "2 2026-12-25T18:01:00Z\n"
                                           "3 2026-12-25T18:02:00Z\n");
  ASSERT_EQ(ctl({"restore", site.vrel(), "1", "1"}).status, 0);
  EXPECT_EQ(dates("id=1").out, kHeader +
                                   "comments 4\n"
                                   "2 2026-12-25T18:00:00Z\n"
                                   "3 2026-12-25T18:01:00Z\n"
                                   "4 2026-12-25T18:02:00Z\n");
  // A torn record is not shown as a whole one and has no date; nor has a record without a line.
  site.put("bugs/1", *site.get("bugs/1") + rec("unlined") + "\nBo\n1234");
  EXPECT_EQ(dates("id=1").out, kHeader +
                                   "comments 5\n"
                                   "2 2026-12-25T18:00:00Z\n"
                                   "3 2026-12-25T18:01:00Z\n"
                                   "4 2026-12-25T18:02:00Z\n");
}

TEST_F(BugdatesRun, ABugWithoutSidecarOrCommentsHasNoDates) {
  site.put("bugs/lastbug", "2\n");
  site.put("bugs/1", kHead + rec("from before the dates"));
  site.put("bugs/2", kHead);
  EXPECT_EQ(dates("id=1").out, kHeader + "comments 1\n");
  EXPECT_EQ(dates("id=2").out, kHeader + "comments 0\n");
}

TEST_F(BugdatesRun, TheListGivesTheNewestCommentOrTheFilingDate) {
  site.put("bugs/lastbug", "7\n");
  file(7, kHead, {rec("a"), rec("b")}, {kTime, kTime + 3600});
  file(6, "t\nfixed\nann\nui\n2025-06-30\nd\n", {}, {});
  // Bug 5 was never filed; bug 4 was removed; bug 3's date line is no date; bug 2's newest
  // comment is older than the dates; bug 1 has no sidecar and no comments.
  file(4, "(removed)\nremoved\n\n\n2025-01-01\n\n", {}, {});
  site.put("bugs/3", "t\nopen\nann\nui\nlast week\nd\n");
  file(2, kHead, {rec("a"), rec("b")}, {kTime, std::nullopt});
  site.put("bugs/1", "t\nopen\nann\nui\n2024-02-29\nd\n");
  const std::string all = "7 comment 2026-12-25T19:00:00Z\n6 filed 2025-06-30\n";
  struct Case {
    std::string query, body;
  } cases[] = {
      {"", all + "1 filed 2024-02-29\n"},
      {"before=99", all + "1 filed 2024-02-29\n"},
      {"before=7", "6 filed 2025-06-30\n1 filed 2024-02-29\n"},
      {"before=1", ""},
      {"ids=1,7,8,5,2", "1 filed 2024-02-29\n7 comment 2026-12-25T19:00:00Z\n"},
  };
  for (const Case& c : cases) {
    Result result = dates(c.query);
    EXPECT_EQ(result.out, kHeader + c.body) << c.query;
    EXPECT_EQ(result.status, 0) << c.query;
  }
}

TEST_F(BugdatesRun, RefusalsHaveTextsOfTheirOwnAndNoCacheKeepsThem) {
  site.put("bugs/lastbug", "3\n");
  site.put("bugs/1", kHead);
  struct Case {
    std::string query, status, text;
  } cases[] = {
      {"id=x", "400 Bad Request", "<p>Invalid bug id for dates!"},
      {"id=0", "400 Bad Request", "<p>Invalid bug id for dates!"},
      {"before=-2", "400 Bad Request", "<p>Invalid before for dates!"},
      {"ids=1,a", "400 Bad Request", "<p>Invalid list of ids for dates!"},
      {"id=1&ids=1", "400 Bad Request", "<p>Dates of one bug or of a list, not both!"},
      {"id=4", "404 Not Found", "<p>No such bug for dates!"},
      {"id=2", "404 Not Found", "<p>No such bug for dates!"},
  };
  for (bool cached : {false, true}) {
    if (cached) site.put("settings", "cache.max_age = 60\n");
    const std::string noStore = cached ? "Cache-Control: no-store\r\n" : "";
    for (const Case& c : cases) {
      Result result = dates(c.query);
      EXPECT_EQ(result.out, "Status: " + c.status + "\r\n" + noStore +
                                "Content-Type: text/html;charset=iso-8859-1\r\n\r\n" + c.text)
          << c.query;
      EXPECT_EQ(result.status, 1) << c.query;
    }
  }
  // The answers carry the tag of their body and their length; a request holding it gets 304.
  for (std::string body : {"comments 0\n", "1 filed 2026-01-02\n"}) {
    const std::string query = body.starts_with("comments") ? "id=1" : "";
    const std::string validators =
        "Cache-Control: " + cacheControl(60) + "\r\nETag: " + store::strongEtag(body) + "\r\n";
    std::string whole = validators + "Content-Length: " + std::to_string(body.size());
    whole.append("\r\n").append(kHeader).append(body);
    EXPECT_EQ(dates(query).out, whole);
    Call holding;
    holding.query = query;
    holding.env = {"HTTP_IF_NONE_MATCH=" + store::strongEtag(body)};
    EXPECT_EQ(site.run("bugdates", holding).out,
              "Status: 304 Not Modified\r\n" + validators + "\r\n");
  }
}

TEST_F(BugdatesRun, AMissingLastbugOrAnUnreadableBugIsTheServersFault) {
  Result none = site.query("bugdates", "id=1");
  EXPECT_EQ(none.out,
            "Status: 500 Internal Server Error\r\n"
            "Content-Type: text/html;charset=iso-8859-1\r\n\r\n" +
                std::string(store::kNoLastBug));
  EXPECT_EQ(none.err, "bugdates: ../vrel/bugs/lastbug: cannot be opened\n");
  site.put("bugs/lastbug", "1\n");
  site.put("bugs/1", "t\nopen\n");  // fewer than six header lines: no bug file
  Result broken = site.query("bugdates", "id=1");
  EXPECT_EQ(broken.out,
            "Status: 500 Internal Server Error\r\n"
            "Content-Type: text/html;charset=iso-8859-1\r\n\r\n"
            "<p>Unable to read the dates!");
  EXPECT_NE(broken.err, "");
  EXPECT_EQ(site.query("bugdates", "").out, kHeader);
}

// vrelctl check names the dates that describe no comment as the bug file is.
TEST_F(BugdatesRun, CheckReportsDatesThatNameNoRecord) {
  site.put("bugs/lastbug", "1\n");
  file(1, kHead, {rec("a"), rec("b")}, {kTime, kTime + 60});
  site.put("bugs/1", kHead + rec("a"));
  Result checked = ctl({"check", site.vrel()});
  const std::string line = site.vrel() + "records/1:3: 1 line names no comment record of " +
                           site.vrel() + "bugs/1 as it is; the next hide, restore, purge or set " +
                           "of bug 1 writes it afresh\n";
  EXPECT_NE(checked.out.find(line), std::string::npos) << checked.out;
  EXPECT_EQ(dates("id=1").out, kHeader + "comments 1\n1 2026-12-25T18:00:00Z\n");
}

}  // namespace
}  // namespace vrel::testing
