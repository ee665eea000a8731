// SPDX-License-Identifier: MIT
// Black-box tests of bugpage: the bug page with its dates, the comment pages, the missing bug,
// the list, through lighttpd at the pages' own addresses, and the pages as the Nu checker and a
// text browser read them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/identity.h"
#include "tests/harness.h"
#include "tests/webserver.h"

namespace vrel::testing {
namespace {

// Runs the bugpage program on a small site and looks for expected pieces of HTML in the CGI answer
// it prints. The fixture files two bugs and leaves number 3 without a file, and the tests then
// add, change or remove files before they ask for a page. Most requests go through page(), which
// also fails the test if the data directory changes or anything reaches standard error; a request
// that should log an error goes to the site directly. One test sends its requests through a web
// server, and the last two save pages as files for outside tools, skipping when a tool is not
// installed.
const std::string kPageHead =
    "Cache-Control: no-cache\r\nContent-Type: text/html;charset=utf-8\r\n\r\n";
// Unlike the normal answer this one is no-store, not no-cache. Tests match it as a prefix of the
// output, so the order of the header lines counts too.
const std::string kNotFoundHead =
    "Status: 404 Not Found\r\nCache-Control: no-store\r\nContent-Type: "
    "text/html;charset=utf-8\r\n\r\n";

// 2027-01-04T10:00:00Z and an hour later.
constexpr std::int64_t kStored = 1799056800;

// The first serial of the fixture's records: not their places, so that an anchor shows which.
constexpr std::uint64_t kFirstSerial = 5;

// The sidecar of records, each stored at the time given (or without one).
std::string sidecarOf(const std::vector<std::string>& records,
                      const std::vector<std::optional<std::int64_t>>& stored) {
  // The head holds the next free serial. Two records take 5 and 6, so it says 7, which is what a
  // comment appended later without a line of its own should get.
  std::string text = store::sidecarHead(kFirstSerial + records.size());
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The end offset counts record bytes only, from the start of the first record through the end
    // of this one; the bug's six header lines are not part of it.
    end += records[i].size();
    // stored is indexed without a check, so it needs an entry for each record, with nullopt for
    // one without a time.
    text +=
        store::identityLineText({kFirstSerial + i, stored[i], end, store::recordHash(records[i])});
  }
  return text;
}

std::string record(const std::string& name, const std::string& mark, const std::string& text) {
  // The empty line opens the record. Text goes in exactly as stored, so callers write entities
  // already escaped and a line break as a backslash and an n.
  return "\n" + name + "\n" + mark + "\n" + text + "\n";
}

// GoogleTest builds the fixture anew for each test, so each starts from the files that the
// constructor writes.
class BugpageRun : public ::testing::Test {
 protected:
  // The last bug is 3 but only 1 and 2 get files. Number 3 is therefore in range yet absent: a 404
  // as a page, and a "could not be opened" row in the list.
  BugpageRun() {
    site.put("bugs/lastbug", "3\n");
    // The second record has no name and a mark of twenty spaces, which the page must show as "(no
    // user id)".
    std::vector<std::string> records = {record("ann", "G2lL0IiVpjue*.-{-#?\\", "first &lt;b&gt;"),
                                        record("", "                    ", "second\\nline")};
    // The bug file is Latin-1, so é is the single byte E9 here, while the tests look for C3 A9 in
    // the UTF-8 page.
    site.put("bugs/1", "Caf\xE9 crash\nopen\nJos\xE9\nlist\n2027-01-04\nIt breaks.\n" + records[0] +
                           records[1]);
    site.put("records/1", sidecarOf(records, {kStored, kStored + 3600}));
    // With no comments and no sidecar, this bug has only its filing date to show as last activity.
    site.put("bugs/2", "Second\nfixed\n\n\n2027-01-05\n\n");
  }

  // Runs bugpage and checks that it changed nothing and printed nothing to standard error.
  Result page(const std::string& query) {
    auto before = site.snapshot();
    Call how;
    how.query = query;
    Result result = site.run("bugpage", how);
    EXPECT_EQ(site.snapshot(), before) << query;
    EXPECT_EQ(result.err, "") << query;
    return result;
  }

  Site site;
};

TEST_F(BugpageRun, AnswersABugWithItsFieldsCommentsAndDates) {
  Result result = page("id=1");
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(result.out.starts_with(kPageHead + "<!DOCTYPE html>")) << result.out;
  for (const std::string& part : {
           std::string("<title>Bug 1: Caf\xC3\xA9 crash - vrel</title>"),
           std::string("<span id=\"bug-id\" class=\"bug-id\">#1</span>"),
           std::string("<dt>Reporter</dt><dd>Jos\xC3\xA9</dd>"),
           std::string("<li class=\"comment\" id=\"c5\"><div class=\"comment-head\"><span "
                       "class=\"name\">ann</span> "),
           std::string("<li class=\"comment\" id=\"c6\">"),
           std::string("<span class=\"mark-chip\" role=\"img\" aria-label=\"mark\" title=\"The "
                       "commenter's mark, made from their user id: G2lL0IiVpjue*.-{-#?\\\">"),
           std::string(
               "<code class=\"mark\">G2lL0IiVpjue*.-{-#?\\</code></span> <time class=\"when\" "
               "datetime=\"2027-01-04T10:00:00Z\">2027-01-04 10:00 UTC</time>"),
           std::string("first &lt;b&gt;</p>"),
           std::string(
               "(no user id)</code> <time class=\"when\" datetime=\"2027-01-04T11:00:00Z\">"),
           std::string("second<br>line</p>"),
       }) {
    // Each part is searched for from the start of the page, so this proves presence, not order.
    // The anchors c5 and c6 are serials; places would have given 1 and 2.
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }

  // A comment appended after the identity's last line has no time yet, but the next serial; the
  // others keep theirs.
  site.put("bugs/1", *site.get("bugs/1") + record("cy", "m", "third"));
  result = page("id=1");
  EXPECT_NE(result.out.find("datetime=\"2027-01-04T11:00:00Z\""), std::string::npos);
  // The expected text runs from the mark straight to the closing tags, and so proves that no time
  // element follows. The path draws unit squares in a 4 by 4 grid, each 4 pixels wide at width 16,
  // and its left half mirrors its right.
  EXPECT_NE(result.out.find("<li class=\"comment\" id=\"c7\"><div class=\"comment-head\"><span "
                            "class=\"name\">cy</span> <span class=\"mark-chip\" role=\"img\" "
                            "aria-label=\"mark\" title=\"The commenter's mark, made from their "
                            "user id: m\"><svg class=\"mark-shape\" width=\"16\" "
                            "height=\"16\" viewBox=\"0 0 4 4\" aria-hidden=\"true\"><path "
                            "fill=\"hsl(351,60%,35%)\" d=\"M1 1h1v1h-1zM2 1h1v1h-1zM0 2h1v1h-1zM3 "
                            "2h1v1h-1zM1 2h1v1h-1zM2 2h1v1h-1zM0 3h1v1h-1zM3 3h1v1h-1z\"/></svg> "
                            "<code class=\"mark\">m</code></span></div>"),
            std::string::npos);
}

TEST_F(BugpageRun, NamesAMissingBugWithA404) {
  // A heading names the number only when the query holds a usable one. Zero, letters and a value
  // too big for 64 bits give "No bug named". The last case shows that follow wins over id, even
  // though bug 1 exists.
  struct Case {
    std::string query;
    std::string heading;
  } cases[] = {
      {"id=4", "<h1>No bug #4</h1>"},
      {"id=3", "<h1>No bug #3</h1>"},
      {"id=0", "<h1>No bug named</h1>"},
      {"id=x", "<h1>No bug named</h1>"},
      {"id=99999999999999999999", "<h1>No bug named</h1>"},
      // Nor has a bug that is not there, or is removed, a feed to follow.
      {"follow=4", "<h1>No bug #4</h1>"},
      {"follow=3", "<h1>No bug #3</h1>"},
      {"follow=x", "<h1>No bug named</h1>"},
      {"follow=5&id=1", "<h1>No bug #5</h1>"},
  };
  for (const Case& c : cases) {
    Result result = page(c.query);
    EXPECT_EQ(result.status, 1) << c.query;
    EXPECT_TRUE(result.out.starts_with(kNotFoundHead + "<!DOCTYPE html>")) << c.query;
    EXPECT_NE(result.out.find(c.heading), std::string::npos) << c.query;
  }
  site.remove("bugs/lastbug");
  // page() would fail here because it expects an empty standard error, and this request must log
  // the missing file.
  Result result = site.query("bugpage", "id=1");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.starts_with("Status: 500 Internal Server Error\r\n")) << result.out;
  EXPECT_EQ(result.err, "bugpage: ../vrel/bugs/lastbug: cannot be opened\n");
}

TEST_F(BugpageRun, FollowPagesGiveTheFeedsWholeAddresses) {
  site.put("settings", "site.url = https://bugs.example.org/t/\n");
  struct Case {
    std::string query, heading, address;
  } cases[] = {
      {"follow=1", "<h1>Follow bug #1: Caf\xC3\xA9 crash</h1>",
       "https://bugs.example.org/t/cgi-bin/atomfeed?id=1"},
      {"follow=site", "<h1>Follow this tracker's new bugs</h1>",
       "https://bugs.example.org/t/cgi-bin/atomfeed"},
  };
  for (const Case& c : cases) {
    Result result = page(c.query);
    EXPECT_EQ(result.status, 0) << c.query;
    EXPECT_TRUE(result.out.starts_with(kPageHead + "<!DOCTYPE html>")) << c.query;
    EXPECT_NE(result.out.find(c.heading), std::string::npos) << c.query;
    // The closing quote and bracket are part of the search, since the site feed's address is also
    // the beginning of a bug feed's address.
    EXPECT_NE(result.out.find("readonly value=\"" + c.address + "\">"), std::string::npos)
        << c.query;
  }
  // The bug page links its follow page.
  EXPECT_NE(page("id=1").out.find("class=\"feed-link\" href=\"bugview.html?follow=1\">"),
            std::string::npos);
}

TEST_F(BugpageRun, ShowsTheNewestTwoHundredCommentsOfALongBug) {
  std::string bug = "Long\nopen\n\n\n2027-01-04\n\n";
  // 201 comments are one more than a page holds. The full stop keeps "comment 2." from matching
  // comment 20 or 201.
  for (int i = 1; i <= 201; ++i) bug += record("n", "m", "comment " + std::to_string(i) + ".");
  site.put("bugs/3", bug);
  // The newest 200 of 201 are places 2 to 201, so the older link asks for what lies before 2.
  Result newest = page("id=3");
  EXPECT_EQ(newest.out.find("comment 1."), std::string::npos);
  EXPECT_NE(newest.out.find("comment 2."), std::string::npos);
  EXPECT_NE(newest.out.find("comment 201."), std::string::npos);
  EXPECT_NE(newest.out.find("<span>Comments 2 to 201 of 201</span> <a class=\"older\" "
                            "href=\"bugview.html?id=3&amp;before=2\">"),
            std::string::npos);
  // Only comment 1 lies below place 2. The newer link carries no before, as the next page up is
  // the newest one.
  Result older = page("id=3&before=2");
  EXPECT_NE(older.out.find("comment 1."), std::string::npos);
  EXPECT_EQ(older.out.find("comment 2."), std::string::npos);
  EXPECT_NE(older.out.find("<span>Comments 1 to 1 of 201</span> <a class=\"newer\" "
                           "href=\"bugview.html?id=3\">"),
            std::string::npos);
}

TEST_F(BugpageRun, ListsTheBugsWithTheirLastActivity) {
  Result result = page("");
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(result.out.starts_with(kPageHead + "<!DOCTYPE html>"));
  // Newest bug first. The search spans both rows, so it also proves that the unreadable bug keeps
  // its place directly above bug 2.
  EXPECT_NE(result.out.find("<li class=\"bug missing\">Bug #3 could not be opened.</li>\n"
                            "<li class=\"bug\"><a href=\"bugview.html?id=2\">"),
            std::string::npos);
  // This is the time of bug 1's second comment, an hour after kStored, not its filing date.
  EXPECT_NE(result.out.find("Last activity: <time datetime=\"2027-01-04T11:00:00Z\">2027-01-04 "
                            "11:00 UTC</time></span> </span><span class=\"count\">2 comments"),
            std::string::npos);
  EXPECT_NE(result.out.find("Last activity: <time datetime=\"2027-01-05\">2027-01-05 UTC</time>"),
            std::string::npos);
  result = page("before=2");
  EXPECT_NE(result.out.find("<h1 id=\"list-heading\">Bugs below #2</h1>"), std::string::npos);
  EXPECT_NE(result.out.find("<a id=\"newer\" class=\"newer\" href=\"index.html\" rel=\"prev\">"),
            std::string::npos);
  // A search is left to the page's script.
  result = page("q=crash");
  EXPECT_NE(result.out.find("<main>\n  <h1 id=\"list-heading\">Recent bugs</h1>"),
            std::string::npos);
}

TEST_F(BugpageRun, AnswersThePagesAddressesThroughLighttpd) {
  WebServer server(site);
  HttpResponse bug = server.get("/vrel/bugview.html?id=1");
  EXPECT_EQ(bug.status, 200) << server.log();
  EXPECT_EQ(bug.header("Content-Type"), "text/html;charset=utf-8");
  EXPECT_NE(bug.body.find("<title>Bug 1: Caf\xC3\xA9 crash - vrel</title>"), std::string::npos);
  EXPECT_NE(bug.body.find("<main data-server=\"bug\">"), std::string::npos);
  HttpResponse missing = server.get("/vrel/bugview.html?id=9");
  // The Status line that the program prints must arrive as the real HTTP status.
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<h1>No bug #9</h1>"), std::string::npos);
  // Bug 2 is below 3, so it belongs in all three lists.
  for (const char* address : {"/vrel/", "/vrel/index.html", "/vrel/index.html?before=3"}) {
    HttpResponse list = server.get(address);
    EXPECT_EQ(list.status, 200) << address;
    EXPECT_NE(list.body.find("<a href=\"bugview.html?id=2\">"), std::string::npos) << address;
  }
}

// Runs a tool by its path on files of the site, with a home of its own.
Result runTool(const Site& site, const std::string& path, std::vector<std::string> args) {
  Call how;
  how.args = std::move(args);
  how.env = {"HOME=" + site.root(), "PATH=/usr/bin:/bin"};
  return site.startPath(path, how).wait();
}

bool exists(const std::string& path) {
  // stat follows symbolic links, and any failure counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The page that bugpage answers for query, without its CGI header, in a file of the site.
std::string pageFile(const Site& site, const std::string& query, const std::string& name) {
  std::string out = site.query("bugpage", query).out;
  // The 4 steps over the blank line that ends the CGI header; the output must contain one.
  site.put(name, out.substr(out.find("\r\n\r\n") + 4));
  return site.path(name);
}

TEST_F(BugpageRun, PagesPassTheNuChecker) {
  // The checker comes with the browser test's node packages (npm vnu-jar).
  const std::string jar =
      std::string(VREL_SOURCE_DIR) + "tests/browser/node_modules/vnu-jar/build/dist/vnu.jar";
  if (!exists(jar) || !exists("/usr/bin/java")) GTEST_SKIP() << "no " << jar << " (npm ci)";
  // The four pages are all on disk when the checker starts, so each needs a file name of its own.
  Result checked = runTool(site, "/usr/bin/java",
                           {"-jar", jar, "--errors-only", pageFile(site, "id=1", "bug.html"),
                            pageFile(site, "", "list.html"), pageFile(site, "id=9", "none.html"),
                            pageFile(site, "follow=1", "follow.html")});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");
}

TEST_F(BugpageRun, ABugPageReadsWellInATextBrowser) {
  if (!exists("/usr/bin/w3m")) GTEST_SKIP() << "no w3m";
  // The saved file has lost its Content-Type header, so the type and character set are given as
  // options. The fixed width keeps line wrapping the same on each run.
  Result dump = runTool(site, "/usr/bin/w3m",
                        {"-dump", "-T", "text/html", "-I", "UTF-8", "-O", "UTF-8", "-cols", "80",
                         pageFile(site, "id=1", "bug.html")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  for (const std::string& part :
       {std::string("#1 Caf\xC3\xA9 crash"), std::string("It breaks."),
        std::string("ann G2lL0IiVpjue*.-{-#?\\ 2027-01-04 10:00 UTC"), std::string("first <b>")}) {
    EXPECT_NE(dump.out.find(part), std::string::npos) << part << "\n" << dump.out;
  }
}

}  // namespace
}  // namespace vrel::testing
