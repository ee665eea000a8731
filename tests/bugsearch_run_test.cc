// SPDX-License-Identifier: MIT
// Black-box tests of bugsearch: which bugs an answer lists and in what bytes, the "more" and
// "found" lines, the bound on bytes read, the refusals and the guard. The answers are the same
// from the search index (built by vrelctl reindex before each search) and from the scan of the
// bug files (no index), but for the "found" line that only the index sends and the scan's log
// line.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/hash.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type: text/plain;charset=iso-8859-1\r\n\r\n";

// The group that the bug list holds for a bug of these summary lines.
std::string group(const std::vector<std::string>& header, int comments, int id) {
  std::string text;
  for (std::size_t line = 0; line < 5; ++line) text += header[line] + (line < 4 ? "\n" : "");
  return text + "\n" + std::to_string(comments) + "\n" + std::to_string(id) + "\n";
}

// The log line of a search without an index.
const std::string kScanned =
    "bugsearch: ../vrel/index/search.db: missing (vrelctl reindex builds it); searched the bug "
    "files instead\n";

// The data directory's entries but the counters and the index.
std::map<std::string, std::string> kept(std::map<std::string, std::string> entries) {
  std::erase_if(entries, [](const auto& entry) {
    return entry.first == "counters" || entry.first.starts_with("index");
  });
  return entries;
}

// Run with the index (true) and without (false).
class BugsearchRun : public ::testing::TestWithParam<bool> {
 protected:
  bool indexed() const { return GetParam(); }
  // Runs a search, after a rebuild of the index when there is one (and bugs/lastbug to build it
  // from); the data directory is
  // unchanged but for the counters and the index.
  Result search(std::string query, std::vector<std::string> env = {}) {
    if (indexed() && site.exists("bugs/lastbug")) {
      Call rebuild;
      rebuild.args = {"reindex", site.vrel()};
      Result built = site.run("vrelctl", rebuild);
      EXPECT_EQ(built.status, 0) << built.err;
    }
    auto before = kept(site.snapshot());
    Call how;
    how.query = std::move(query);
    how.env = std::move(env);
    Result result = site.run("bugsearch", how);
    EXPECT_EQ(kept(site.snapshot()), before);
    return result;
  }
  // The end of an answer that found count bugs, and the log of a search.
  std::string found(int count) const {
    return indexed() ? "found " + std::to_string(count) + "\n" : "";
  }
  std::string log() const { return indexed() ? "" : kScanned; }
  // Files bug id with the header lines and records, and returns its group in an answer.
  std::string file(int id, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& records = {}) {
    site.put("bugs/" + std::to_string(id), bugFile(header, records));
    return group(header, static_cast<int>(records.size()), id);
  }
  Site site;
};

TEST_P(BugsearchRun, FindsTheWordsAsThePageShowsThem) {
  site.put("bugs/lastbug", "9");
  std::string crash = file(9, {"Crash on START", "open", "ann", "ui", "2026-01-02 10:00", ""});
  std::string quote = file(8, {"t", "fixed", "bob", "core", "2026-01-01 09:00",
                               "it&amp;#8217;s a &lt;b&gt; \\n\xc9T\xc9 &amp;#65;"});
  std::string comment = file(
      7, {"t", "open", "cy", "core", "2026-01-01 08:00", "d"},
      {{"zed", "12345678901234567890", "first"}, {"bob", "12345678901234567890", "one\\ntwo"}});
  // Never found: a removed bug, a name, the reporter, a hidden comment's bug file lacks it, a
  // torn record, a record after one that does not open with an empty line.
  file(6, {"(removed)", "removed", "", "", "2026-01-01 07:00", ""});
  file(5, {"t", "open", "crash", "start", "2026-01-01 06:00", "d"}, {{"start", "x", "y"}});
  site.put("bugs/4", bugFile({"t", "open", "r", "c", "2026-01-01 05:00", "d"}) +
                         "\nname\n12345678901234567890\ntorn words");
  site.put("bugs/3", bugFile({"t", "open", "r", "c", "2026-01-01 04:00", "d"}) +
                         "odd\nname\nmark\nunsound\n");
  struct Case {
    std::string query;
    std::string answer;
    int found;
  } cases[] = {
      {"q=crash+start", crash, 1},
      {"q=CRASH", crash, 1},
      {"q=%26%238217%3Bs", quote, 1},   // U+2019 as the page sends it
      {"q=%C3%A9", "", 0},              // UTF-8 bytes are other characters
      {"q=%3Cb%3E+%C9t%E9", quote, 1},  // entities decoded, Latin-1 folded
      {"q=ete", quote, 1},              // accents folded
      {"q=%26%2365%3B", quote, 1},      // "&#65;" as typed
      {"q=%5Cn", "", 0},                // a line break is no backslash
      {"q=one", comment, 1},
      {"q=onetwo", "", 0},          // a line break ends a word
      {"q=first+two", comment, 1},  // words from two comments
      {"q=zed", "", 0},             // names are not searched
      {"q=bob", "", 0},
      {"q=words", "", 0},
      {"q=unsound", "", 0},
      {"q=removed", "", 0},
      {"status=fixed", quote, 1},
      {"q=t&status=open&component=core", comment, 1},
      {"q=t&status=Open&component=CORE", comment, 1},  // filters match in any case
      {"q=&component=ui", crash, 1},
      {"status=removed", "", 0},
  };
  for (const Case& c : cases) {
    Result result = search(c.query);
    EXPECT_EQ(result.out, kHeader + c.answer + found(c.found)) << c.query;
    EXPECT_EQ(result.status, 0) << c.query;
    EXPECT_EQ(result.err, log()) << c.query;
  }
}

// An empty search lists what the bug list lists, removed bugs left out.
TEST_P(BugsearchRun, AnEmptySearchIsTheListWithoutRemovedBugs) {
  site.put("bugs/lastbug", "4");
  for (int id = 1; id <= 4; ++id) {
    file(id, {"bug " + std::to_string(id), id == 2 ? "removed" : "open", "r", "c", "d", "x"},
         {{"n", "12345678901234567890", "c"}});
  }
  Call how;
  std::string list = site.run("recentfeed", how).out;
  Result result = search("");
  std::string groups = list.substr(list.find("\r\n\n") + 3);
  std::size_t removed = groups.find("bug 2\n");
  groups.erase(removed, groups.find("\n2\n", removed) + 3 - removed);
  EXPECT_EQ(result.out, kHeader + groups + found(3));
}

TEST_P(BugsearchRun, PagesOfTwentyWithTheMoreLine) {
  site.put("bugs/lastbug", "40");
  std::vector<std::string> groups(41);
  for (int id = 1; id <= 40; ++id) {
    groups[id] = file(id, {id % 3 == 0 ? "skip" : "hit", "open", "r", "c", "d", ""});
  }
  // The groups of the count first bugs from "from" down that match, and the "more" line.
  auto answer = [&](int from, int count, bool threes, std::optional<int> more) {
    std::string text = kHeader;
    for (int id = from; id >= 1 && count > 0; --id) {
      if ((id % 3 == 0) != threes) continue;
      text += groups[id];
      --count;
    }
    if (more) text += "more before=" + std::to_string(*more) + "\n";
    // The count is of the whole query, whatever before= says.
    return text + found(threes ? 13 : 27);
  };
  struct Case {
    std::string query;
    std::string answer;
  } cases[] = {
      // 27 hits: the twentieth is bug 11, and the next page goes on below it.
      {"q=hit", answer(40, 20, false, 11)},
      {"q=hit&before=11", answer(10, 20, false, std::nullopt)},
      {"before=1000&q=hit", answer(40, 20, false, 11)},
      {"q=hit&before=1", kHeader + found(27)},
      // Twenty hits that end at bug 1: nothing is left.
      {"q=hit&before=30", answer(29, 20, false, std::nullopt)},
      {"q=skip", answer(40, 20, true, std::nullopt)},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query).out, c.answer) << c.query;
}

// search.max_bytes bounds the bytes read: the answer says where to go on, and going on finds
// the rest; a bug file is read whole even when it crosses the bound.
TEST_P(BugsearchRun, StopsAfterTheBytesOfTheSetting) {
  // The bound is the scan's alone.
  if (indexed()) GTEST_SKIP();
  site.put("settings", "search.max_bytes = 1K\n");
  site.put("bugs/lastbug", "6");
  std::string details(600, 'x');
  std::vector<std::string> groups(7);
  for (int id = 1; id <= 6; ++id) {
    groups[id] = file(id, {id % 2 ? "odd" : "even", "open", "r", "c", "d", details});
  }
  EXPECT_EQ(search("q=odd").out, kHeader + groups[5] + "more before=5\n");
  EXPECT_EQ(search("q=odd&before=5").out, kHeader + groups[3] + "more before=3\n");
  EXPECT_EQ(search("q=odd&before=3").out, kHeader + groups[1]);
  EXPECT_EQ(search("q=absent&before=3").out, kHeader);
}

TEST_P(BugsearchRun, RefusalsChangeNothing) {
  site.put("bugs/lastbug", "1");
  file(1, {"t", "open", "r", "c", "d", ""});
  struct Case {
    std::string query;
    std::string answer;
  } cases[] = {
      {"before=0",
       "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
       "<p>Invalid before!"},
      {"q=t&before=x",
       "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n"
       "\r\n<p>Invalid before!"},
      {"q=" + std::string(2047, 'a'),
       "Status: 400 Bad Request\r\nContent-Type: "
       "text/html;charset=iso-8859-1\r\n\r\n<p>Search too long!"},
      {"q=a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q",
       "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
       "<p>Too many words!"},
  };
  for (const Case& c : cases) {
    Result result = search(c.query);
    EXPECT_EQ(result.out, c.answer) << c.query;
    EXPECT_EQ(result.status, 1) << c.query;
    EXPECT_FALSE(site.exists("counters")) << c.query;
  }
  site.remove("bugs/lastbug");
  Result result = search("q=t");
  EXPECT_EQ(result.out,
            "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n"
            "\r\nError reteriveing bugs, contact the admin!");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bugsearch: ../vrel/bugs/lastbug: cannot be opened\n");
}

TEST_P(BugsearchRun, BansAndTheLimitOfSearches) {
  site.put("bugs/lastbug", "1");
  std::string hit = file(1, {"t", "open", "r", "c", "d", ""});
  site.put("settings", "limit.searches = 2/3600\n");
  site.put("bans", "address - 10.0.0.0/8\n");
  Result banned = search("q=t", {"REMOTE_ADDR=10.1.2.3"});
  EXPECT_EQ(banned.out,
            "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n"
            "\r\n<p>Not allowed!");
  const std::vector<std::string> from = {"REMOTE_ADDR=192.0.2.5"};
  EXPECT_EQ(search("q=t", from).out, kHeader + hit + found(1));
  EXPECT_EQ(search("q=x", from).out, kHeader + found(0));
  Result over = search("q=t", from);
  EXPECT_TRUE(over.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: ")) << over.out;
  EXPECT_EQ(over.status, 1);
  // Another address has its own count.
  EXPECT_EQ(search("q=t", {"REMOTE_ADDR=192.0.2.6"}).out, kHeader + hit + found(1));
}

// The ids that an answer lists, and its last line.
std::string listed(const std::string& answer) {
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(answer).substr(kHeader.size());
  for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  std::string ids;
  for (std::size_t at = 6; at < lines.size(); at += 7) ids += lines[at] + " ";
  return ids + (lines.empty() ? "" : lines.back());
}

// Each writer queues the bug it changes, so that the next search reads it again: a comment
// through notepost, a bug through vrelctl new, and vrelctl's rewrites.
TEST(BugsearchIndexRun, WritersChangesReachTheNextSearch) {
  Site site;
  site.put("bugs/lastbug", "1");
  site.put("bugs/1", bugFile({"first", "open", "r", "c", "2026-01-01", "d"}));
  site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
  auto ctl = [&](std::vector<std::string> args) {
    Call how;
    how.args = std::move(args);
    how.args.insert(how.args.begin() + 1, site.vrel());
    Result result = site.run("vrelctl", how);
    EXPECT_EQ(result.status, 0) << how.args[0] << ": " << result.err;
  };
  ctl({"reindex"});
  struct Step {
    std::function<void()> change;
    std::string query;
    std::string listed;
  } steps[] = {
      {[&] {
         Call how;
         how.query = "name=n&id=u&comment=a+Lantern&captcha=red+fox&bugid=1";
         EXPECT_EQ(site.run("notepost", how).err, "");
       },
       "q=lantern", "1 found 1"},
      {[&] {
         ctl({"new", "--title", "lantern two", "--status", "open", "--reporter", "r", "--component",
              "c", "--details", "d"});
       },
       "q=lantern", "2 1 found 2"},
      {[&] {
         ctl({"hide", "1", "1"});
       },
       "q=lantern", "2 found 1"},
      {[&] {
         ctl({"restore", "1", "1"});
       },
       "q=lantern", "2 1 found 2"},
      {[&] {
         ctl({"set", "2", "--status", "Closed"});
       },
       "status=closed", "2 found 1"},
      {[&] {
         ctl({"hide-bug", "2"});
       },
       "q=lantern", "1 found 1"},
      {[&] {
         ctl({"restore-bug", "2"});
       },
       "q=lantern", "2 1 found 2"},
      {[&] {
         ctl({"purge", "--mark", recordMark(useridhash("u"))});
       },
       "q=lantern", "2 found 1"},
  };
  for (const Step& step : steps) {
    step.change();
    Call how;
    how.query = step.query;
    Result result = site.run("bugsearch", how);
    EXPECT_EQ(result.err, "") << step.listed;
    EXPECT_EQ(listed(result.out), step.listed);
  }
}

INSTANTIATE_TEST_SUITE_P(IndexAndScan, BugsearchRun, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Index" : "Scan"; });

}  // namespace
}  // namespace vrel::testing
