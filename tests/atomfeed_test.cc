// SPDX-License-Identifier: MIT
// Black-box tests of atomfeed: both feeds read by a real feed client and checked against the
// Atom schema, hostile texts, conditional requests, the site's address, and refusals.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/httpdate.h"
#include "common/utctime.h"
#include "gtest/gtest.h"
#include "store/identity.h"
#include "store/postlog.h"
#include "store/store.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

constexpr std::string_view kPython = "/usr/bin/python3";
constexpr std::string_view kJing = "/usr/bin/jing";
// Every comment record here carries the same digest, so names and texts alone tell the records and
// their keys apart.
const std::string kDigest = "12345678901234567890";

// Prints what feedparser makes of the feed in the file named by its argument: whether it found
// a fault, the feed's title and link, then one line per entry, every text as Python's ascii().
constexpr std::string_view kReader = R"(import sys
import feedparser
d = feedparser.parse(sys.argv[1])
print('bozo', d.bozo, ascii(str(d.get('bozo_exception', ''))))
print(ascii(d.feed.get('title')), ascii(d.feed.get('link')), ascii(d.feed.get('id')))
for e in d.entries:
    text = e.content[0].value if 'content' in e else e.get('summary')
    print(ascii(e.id), ascii(e.title), ascii(e.link), ascii(text), ascii(e.get('author')))
)";

// A response split at its empty line.
struct Answer {
  // Holds the header lines without the line end of the last one, so that tests can compare it
  // whole.
  std::string head;
  std::string body;
  // Stays -1 until feed() fills in the exit status, which no program can give.
  int status = -1;
};

// access needs a terminated string, which a string_view does not promise, hence the copy.
bool installed(std::string_view path) { return ::access(std::string(path).c_str(), X_OK) == 0; }

// Each test gets a site of its own with two open bugs and a removed one between them, changes its
// files as needed, and runs atomfeed through feed(). Tests then look at the head and body directly
// or hand the body to an outside checker.
class AtomfeedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "3\n");
    site.put("bugs/1", bugFile({"first", "open", "ann", "ui", "2026-12-01", ""}));
    site.put("bugs/2", bugFile({"gone", "removed", "", "", "", ""}));
    // The stored text is Latin-1 with HTML entities, and a reader must get the same characters
    // back, decoded once: "&amp;amp;" has to arrive as "&amp;". The escape and bell bytes are not
    // allowed in XML 1.0, so the expected title lacks them.
    site.put("bugs/3", bugFile({"Caf\xE9 &lt;b&gt;x&lt;/b&gt; ]]&gt; <raw> &amp;amp; \x1B]0;t\x07",
                                "open", "O&#39;Neil \xFC", "core", "2026-12-02", "d"},
                               {{"Ren\xE9", kDigest, "C:&#92;new\\nline &lt;2&gt; \x1B[31m\x85"},
                                {"", kDigest, "]]&gt; &quot;q&quot;"}}));
  }

  // Runs atomfeed; err is what it must print to standard error.
  Answer feed(std::string query = "", std::vector<std::string> env = {},
              const std::string& err = "") {
    Call how;
    how.query = std::move(query);
    how.env = std::move(env);
    Result result = site.run("atomfeed", how);
    // With the default err, any line on standard error fails the test, so each silent run is
    // checked for silence too.
    EXPECT_EQ(result.err, err);
    Answer answer;
    answer.status = result.status;
    // The first empty line ends the headers. Without one, the whole output becomes the head and
    // the body stays empty.
    std::size_t end = result.out.find("\r\n\r\n");
    answer.head = result.out.substr(0, end);
    if (end != std::string::npos) answer.body = result.out.substr(end + 4);
    return answer;
  }

  // Runs a checker on the body, written to a file; returns what it printed, or why it failed.
  std::string check(const std::string& body, std::vector<std::string> args) {
    site.put("feed.xml", body);
    // The file goes last, which is where both checkers take it: after "-c" and its program, Python
    // has it as sys.argv[1].
    args.push_back(site.path("feed.xml"));
    Call how;
    // args[0] is the program to start, so args must not be empty; only the rest are its arguments.
    how.args = std::vector<std::string>(args.begin() + 1, args.end());
    how.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    how.timeout = std::chrono::milliseconds(60000);
    Result result = site.startPath(args[0], how).wait();
    // Removed before the status is looked at, so a failed check leaves nothing behind in the site
    // either.
    site.remove("feed.xml");
    // A failure comes back as text beginning with "status", which no expected output does, so a
    // comparison shows the reason and a caller can test for the prefix.
    if (result.status != 0)
      return "status " + std::to_string(result.status) + ": " + result.out + result.err;
    return result.out;
  }
  std::string read(const std::string& body) {
    return check(body, {std::string(kPython), "-c", std::string(kReader)});
  }
  // jing prints nothing for a valid document (its warnings about optional jars go to stderr).
  std::string validate(const std::string& body) {
    // Here "-c" tells jing that the schema is in the compact syntax. The directory macro and the
    // path are joined as string literals.
    return check(body, {std::string(kJing), "-c", VREL_SOURCE_DIR "tests/atom.rnc"});
  }

  void setTime(std::string_view rel, std::time_t when) {
    // utime sets both times at once. The assertion leaves only this function when it fails; the
    // test itself goes on.
    struct utimbuf times {};
    times.actime = times.modtime = when;
    ASSERT_EQ(::utime(site.path(rel).c_str(), &times), 0);
  }

  Site site;
};

TEST_F(AtomfeedRun, FeedsReadByAFeedClientWithTheSameCharacters) {
  if (!installed(kPython) || !installed(kJing) ||
      check("", {std::string(kPython), "-c", "import feedparser"}).starts_with("status")) {
    GTEST_SKIP() << "needs python3-feedparser and jing (scripts/packages/feeds.txt)";
  }
  Answer all = feed();
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(validate(all.body), "");
  EXPECT_EQ(read(all.body),
            "bozo False ''\n"
            "'Bugs' 'http://127.0.0.1:8080/vrel/' 'tag:127.0.0.1,2026:bugs'\n"
            "'tag:127.0.0.1,2026:bug/3' 'Caf\\xe9 <b>x</b> ]]> <raw> &amp; ]0;t' "
            "'http://127.0.0.1:8080/vrel/bugview.html?id=3' \"Status: open\\nComponent: core\\n"
            "Reporter: O'Neil \\xfc\\nFiled: 2026-12-02\" \"O'Neil \\xfc\"\n"
            "'tag:127.0.0.1,2026:bug/1' 'first' 'http://127.0.0.1:8080/vrel/bugview.html?id=1' "
            "'Status: open\\nComponent: ui\\nReporter: ann\\nFiled: 2026-12-01' 'ann'\n");

  Answer comments = feed("id=3");
  EXPECT_EQ(comments.status, 0);
  EXPECT_EQ(validate(comments.body), "");
  std::string first = store::recordKey(
      store::commentRecord("Ren\xE9", kDigest, "C:&#92;new\\nline &lt;2&gt; \x1B[31m\x85"));
  std::string second = store::recordKey(store::commentRecord("", kDigest, "]]&gt; &quot;q&quot;"));
  EXPECT_EQ(read(comments.body),
            "bozo False ''\n"
            "'Bug 3: Caf\\xe9 <b>x</b> ]]> <raw> &amp; ]0;t' "
            "'http://127.0.0.1:8080/vrel/bugview.html?id=3' 'tag:127.0.0.1,2026:bug/3/comments'\n"
            "'tag:127.0.0.1,2026:bug/3/comment/" +
                second +
                "' 'Comment 2' "
                "'http://127.0.0.1:8080/vrel/bugview.html?id=3#c1' ']]> \"q\"' None\n"
                "'tag:127.0.0.1,2026:bug/3/comment/" +
                first +
                "' 'Comment 1 by Ren\\xe9' "
                "'http://127.0.0.1:8080/vrel/bugview.html?id=3#c0' 'C:\\\\new\\nline <2> [31m' "
                "'Ren\\xe9'\n");
}

TEST_F(AtomfeedRun, HeadersAndConditionalRequests) {
  // Every file gets a fixed time, because those just written carry the present one. Bug 3 is the
  // newest, and its 1797969366 is the 19:56:06 expected in the header and in the feed.
  setTime("bugs/1", 1797960000);
  setTime("bugs/2", 1797960000);
  setTime("bugs/3", 1797969366);
  setTime("bugs/lastbug", 1797900000);
  Answer first = feed();
  ASSERT_EQ(first.status, 0);
  std::size_t at = first.head.find("ETag: \"");
  ASSERT_NE(at, std::string::npos) << first.head;
  // The tag begins six characters on, after "ETag: ", and its 18 characters are 16 and the two
  // quotes.
  std::string etag = first.head.substr(at + 6, 18);
  // Comparing the whole head also proves that no other header is sent.
  EXPECT_EQ(first.head, "ETag: " + etag +
                            "\r\nLast-Modified: Tue, 22 Dec 2026 19:56:06 GMT\r\n"
                            "Content-Type: application/atom+xml;charset=utf-8");
  EXPECT_TRUE(first.body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"));
  EXPECT_NE(first.body.find("<updated>2026-12-22T19:56:06Z</updated>"), std::string::npos);

  // A 304 repeats both validators but has no content type, as no body follows.
  const std::string notModified = "Status: 304 Not Modified\r\nETag: " + etag +
                                  "\r\nLast-Modified: Tue, 22 Dec 2026 19:56:06 GMT";
  // fresh means that the client's copy still holds and a 304 is due. A date equal to or later than
  // the feed's time is fresh, one a single second earlier is not, and a date that cannot be read
  // is ignored.
  struct Case {
    std::vector<std::string> env;
    bool fresh;
  } cases[] = {
      {{"HTTP_IF_NONE_MATCH=" + etag}, true},
      {{"HTTP_IF_NONE_MATCH=W/" + etag}, true},
      {{"HTTP_IF_NONE_MATCH=\"other\", " + etag}, true},
      {{"HTTP_IF_NONE_MATCH=\"other\""}, false},
      {{"HTTP_IF_MODIFIED_SINCE=Tue, 22 Dec 2026 19:56:06 GMT"}, true},
      {{"HTTP_IF_MODIFIED_SINCE=Wed, 23 Dec 2026 00:00:00 GMT"}, true},
      {{"HTTP_IF_MODIFIED_SINCE=Tue, 22 Dec 2026 19:56:05 GMT"}, false},
      {{"HTTP_IF_MODIFIED_SINCE=yesterday"}, false},
      // A list of tags that does not match wins over a date that would.
      {{"HTTP_IF_NONE_MATCH=\"other\"", "HTTP_IF_MODIFIED_SINCE=Wed, 23 Dec 2026 00:00:00 GMT"},
       false},
  };
  for (const Case& c : cases) {
    // A CGI program gets request headers as HTTP_ variables, so the environment stands for the
    // client's request.
    Answer answer = feed("", c.env);
    EXPECT_EQ(answer.status, 0);
    if (c.fresh) {
      EXPECT_EQ(answer.head, notModified) << c.env.back();
      EXPECT_EQ(answer.body, "") << c.env.back();
    } else {
      EXPECT_EQ(answer.head, first.head) << c.env.back();
      EXPECT_EQ(answer.body, first.body) << c.env.back();
    }
  }

  // A new comment changes both validators of the bug's feed and of the site's feed.
  Answer bug = feed("id=3");
  std::string bugEtag = bug.head.substr(bug.head.find("ETag: ") + 6, 18);
  // 24 is the length of the status line, so the headers after it do not matter here.
  EXPECT_EQ(feed("id=3", {"HTTP_IF_NONE_MATCH=" + bugEtag}).head.substr(0, 24),
            "Status: 304 Not Modified");
  // The record is appended to the bytes already there, so the first two comments stay and this one
  // is number 3.
  site.put("bugs/3", *site.get("bugs/3") + store::commentRecord("new", kDigest, "later"));
  // 634 seconds after the old time, which turns 19:56:06 into the 20:06:40 expected below. Without
  // a set time the header would show when the test ran.
  setTime("bugs/3", 1797970000);
  // Both validators are now stale, so the full feed is due, with a tag other than the one sent.
  Answer changed = feed("id=3", {"HTTP_IF_NONE_MATCH=" + bugEtag,
                                 "HTTP_IF_MODIFIED_SINCE=Tue, 22 Dec 2026 19:56:06 GMT"});
  EXPECT_TRUE(changed.head.starts_with("ETag: ")) << changed.head;
  EXPECT_EQ(changed.head.find(bugEtag), std::string::npos);
  EXPECT_NE(changed.head.find("Last-Modified: Tue, 22 Dec 2026 20:06:40 GMT"), std::string::npos);
  EXPECT_NE(changed.body.find("<title type=\"text\">Comment 3 by new</title>"), std::string::npos);
  // The comment is in bug 3 alone, yet the tag of the site's feed must change with it.
  EXPECT_EQ(feed("", {"HTTP_IF_NONE_MATCH=" + etag}).head.find("304"), std::string::npos);
}

// A date names whole seconds: a feed changed in the second a request comes in (or later, with
// a clock set back) may change again within it, so no date holds it; its tag still does.
TEST_F(AtomfeedRun, AFeedChangedThisSecondIsNotHeldByItsDate) {
  const std::time_t soon = std::time(nullptr) + 5;
  setTime("bugs/3", soon);
  for (std::string query : {"", "id=3"}) {
    Answer whole = feed(query);
    for (const std::string& since :
         {httpDate(soon), std::string("Fri, 01 Jan 2100 00:00:00 GMT")}) {
      Answer again = feed(query, {"HTTP_IF_MODIFIED_SINCE=" + since});
      EXPECT_EQ(again.head, whole.head) << query << " " << since;
      EXPECT_EQ(again.body, whole.body) << query << " " << since;
    }
    std::string etag = whole.head.substr(whole.head.find("ETag: ") + 6, 18);
    EXPECT_TRUE(feed(query, {"HTTP_IF_NONE_MATCH=" + etag}).head.starts_with("Status: 304"));
  }
}

TEST_F(AtomfeedRun, LinksComeFromTheSettingAlone) {
  site.put("settings", "site.url = https://Bugs.Example.org/tracker/\n");
  // Both variables come from the request or the server, and neither may reach a link or an id.
  Answer answer = feed("", {"HTTP_HOST=evil.example", "SERVER_NAME=evil.example"});
  EXPECT_EQ(answer.body.find("evil"), std::string::npos);
  // The tag has the host in lower case and leaves the path out, while the links keep the setting's
  // spelling and path.
  EXPECT_NE(answer.body.find("<id>tag:bugs.example.org,2026:bug/3</id>"), std::string::npos);
  EXPECT_NE(answer.body.find("href=\"https://Bugs.Example.org/tracker/vrel/bugview.html?id=3\""),
            std::string::npos);
  EXPECT_NE(answer.body.find("href=\"https://Bugs.Example.org/tracker/cgi-bin/atomfeed\""),
            std::string::npos);
  // A host that no tag can name: the links are the ids.
  site.put("settings", "site.url = http://[::1]:8080/\n");
  // The address in brackets cannot stand in a tag, so the page's link serves as the id.
  answer = feed("id=1");
  EXPECT_NE(answer.body.find("<id>http://[::1]:8080/vrel/bugview.html?id=1</id>"),
            std::string::npos);
}

TEST_F(AtomfeedRun, WhichBugsAndComments) {
  // Twenty-five bugs: the twenty newest listed, the removed one left out.
  site.put("bugs/lastbug", "25");
  for (int id = 4; id <= 25; ++id)
    site.put("bugs/" + std::to_string(id),
             bugFile({std::string("b").append(std::to_string(id)), "open", "", "", "", ""}));
  site.put("bugs/24", bugFile({"hidden", "removed", "", "", "", ""}));
  site.remove("bugs/23");
  Answer all = feed();
  std::vector<std::string> ids;
  for (std::size_t at = 0; (at = all.body.find(":bug/", at)) != std::string::npos; ++at) {
    ids.push_back(all.body.substr(at + 5, all.body.find('<', at) - at - 5));
  }
  std::vector<std::string> expected;
  for (int id = 25; id >= 6; --id) {
    if (id != 24 && id != 23) expected.push_back(std::to_string(id));
  }
  EXPECT_EQ(ids, expected);
  // Only the lines a bug has are labelled in its summary.
  EXPECT_NE(all.body.find("<summary type=\"text\">Status: open</summary>"), std::string::npos);

  // Sixty comments: the newest fifty, newest first; times from the record identity where it
  // has them, never from the post log.
  std::vector<std::vector<std::string>> records;
  for (int i = 1; i <= 60; ++i)
    records.push_back({std::string("n").append(std::to_string(i)), kDigest, "c"});
  records.push_back({"n1", kDigest, "c"});  // the same bytes as the first
  site.put("bugs/5", bugFile({"many", "open", "", "", "", ""}, records));
  setTime("bugs/5", 1797969366);
  store::PostLogEntry logged{1797000000, "127.0.0.1", "5", kDigest,
                             store::recordKey(store::commentRecord("n60", kDigest, "c"))};
  store::PostLogEntry otherBug = logged;
  otherBug.bug = "6";
  otherBug.time = 1796000000;
  site.put("postlog", store::postLogLine(otherBug) + "garbage\n" + store::postLogLine(logged));
  store::Sidecar sidecar{records.size(), {}};
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string record = store::commentRecord(records[i][0], records[i][1], records[i][2]);
    end += record.size();
    std::optional<std::int64_t> stored;
    if (i == 59) stored = 1797100000;
    sidecar.lines.push_back({i, stored, end, store::recordHash(record)});
  }
  site.put("records/5", store::sidecarText(sidecar));
  Answer bug = feed("id=5");
  std::vector<std::string> titles;
  for (std::size_t at = 0;
       (at = bug.body.find("<title type=\"text\">Comment ", at)) != std::string::npos; ++at) {
    titles.push_back(bug.body.substr(at + 27, bug.body.find('<', at + 1) - at - 27));
  }
  ASSERT_EQ(titles.size(), 50u);
  EXPECT_EQ(titles.front(), "61 by n1");
  EXPECT_EQ(titles[1], "60 by n60");
  EXPECT_EQ(titles.back(), "12 by n12");
  std::string key60 = logged.key;
  std::size_t entry60 = bug.body.find("comment/" + key60 + "</id>");
  ASSERT_NE(entry60, std::string::npos);
  EXPECT_EQ(bug.body.substr(bug.body.find("<updated>", entry60), 40),
            "<updated>" + utcText(1797100000) + "</updated>\n");
  // Its link is the comment's anchor on the bug page, named by its serial.
  EXPECT_NE(bug.body.find("<link rel=\"alternate\" type=\"text/html\" "
                          "href=\"http://127.0.0.1:8080/vrel/bugview.html?id=5#c59\"/>",
                          entry60),
            std::string::npos);
  std::size_t entry61 = bug.body.find("<entry>");
  EXPECT_NE(bug.body.find("<updated>2026-12-22T19:56:06Z</updated>", entry61), std::string::npos);
  // The repeated record has an id of its own.
  std::string key1 = store::recordKey(store::commentRecord("n1", kDigest, "c"));
  EXPECT_NE(bug.body.find("comment/" + key1 + "-2</id>"), std::string::npos);
}

TEST_F(AtomfeedRun, Refusals) {
  const std::string notFound =
      "Status: 404 Not Found\r\nContent-Type: text/html;charset=iso-8859-1";
  // In turn: past the last bug, removed, zero, no number, negative, and too large for 64 bits. All
  // must give the same answer, so a reader cannot tell a removed bug from one that never was.
  for (std::string query : {"id=4", "id=2", "id=0", "id=x", "id=-1", "id=99999999999999999999"}) {
    Answer answer = feed(query);
    EXPECT_EQ(answer.head, notFound) << query;
    EXPECT_EQ(answer.body, "<p>Unable to find bug!") << query;
    EXPECT_EQ(answer.status, 1) << query;
  }
  // The last number now reaches 4, but there is no such file. That is still "not found", with
  // nothing logged.
  site.put("bugs/lastbug", "4");
  EXPECT_EQ(feed("id=4").head, notFound);
  // Anything else in the query is the site's feed.
  EXPECT_TRUE(feed("utm_source=x").head.starts_with("ETag: "));
  // A bug file that is there but cannot be read is a fault, logged once; the site's feed goes on
  // without it.
  site.put("bugs/lastbug", "3");
  site.openToAll();
  // Mode 0 stops ordinary users but not root, so the runs below use another user id.
  ASSERT_EQ(::chmod(site.path("bugs/3").c_str(), 0), 0);
  const std::string denied = "atomfeed: ../vrel/bugs/3: cannot be read: Permission denied\n";
  Call how;
  how.uid = 65534;
  how.query = "id=3";
  // Run directly, because feed() has no way to set the user.
  Result unreadable = site.run("atomfeed", how);
  EXPECT_EQ(
      unreadable.out,
      "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
      "<p>Unable to read bug!");
  EXPECT_EQ(unreadable.err, denied);
  EXPECT_EQ(unreadable.status, 1);
  // The same setup with an empty query: the one message is logged again, but the status is 0 and
  // the other bugs are listed.
  how.query = "";
  Result listed = site.run("atomfeed", how);
  EXPECT_EQ(listed.err, denied);
  EXPECT_EQ(listed.status, 0);
  // The bracket closes the id, so "bug/3<" cannot match a longer number such as 30.
  EXPECT_EQ(listed.out.find("bug/3<"), std::string::npos);
  EXPECT_NE(listed.out.find("bug/1<"), std::string::npos);
  // Without the last number there is no list to build, so unlike one unreadable bug this fails the
  // whole feed.
  site.remove("bugs/lastbug");
  Answer none =
      feed("", {}, "atomfeed: ../vrel/bugs/lastbug: cannot be read: No such file or directory\n");
  EXPECT_EQ(none.head,
            "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1");
  EXPECT_EQ(none.body, "Error reteriveing bugs, contact the admin!");
  EXPECT_EQ(none.status, 1);
}

}  // namespace
}  // namespace vrel::testing
