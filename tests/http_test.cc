// SPDX-License-Identifier: MIT
// End-to-end tests through lighttpd: every program over HTTP, the pages' headers, and the
// addresses that the site refuses to serve.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tests/webserver.h"

namespace vrel::testing {
namespace {

// Starts a real web server over a small laid-out site and checks what a client sees (status,
// headers, body) and what the requests leave behind in the site's files. The fixture lays out two
// bugs and one captcha; a test adds any extra files it needs, builds a WebServer on the site and
// sends its requests one after another. Requests that write build on each other, because a right
// captcha answer is good for one post, so their order within a test matters. The last test lays
// out its own site, since one program's data path is fixed at build time.
const std::string kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
// Bug files hold Latin-1 bytes and ticketpage sends them unchanged, so the charset has to match:
// the byte E9 in kBug1 is an e with an acute accent. The static pages are UTF-8 and carry another
// type.
const std::string kCgiType = "text/html;charset=iso-8859-1";

// A bug file is six header lines followed by its comments. Each comment is a record of four lines:
// an empty one, the name, the digest of the user id, and the text with its marks already stored as
// entities. This bug has one record, which is where the comment counts of 1 in the tests come
// from.
const std::string kBug1 = std::string("Caf\xE9 crash\nopen\nana\nlist\n2024-01-01\ndetails\n") +
                          "\nbob\nG2lL0IiVpjue*.-{-#?\\\nsame &lt;here&gt;\n";
// A bug without comments: lines three, four and six are empty but still present, since readers go
// by line position.
const std::string kBug2 = "Second\nfixed\n\n\n2024-01-02\n\n";

// GoogleTest builds a new fixture for each test, so a comment posted or a captcha used up in one
// test does not reach the next.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    site.put("bugs/lastbug", "2\n");
    site.put("bugs/1", kBug1);
    site.put("bugs/2", kBug2);
    site.put("captchas/1038914061.png", "\x89PNG picture");
    // The answer file is named by the words to type and holds the number that names the picture.
    // Its name alone gives the answer away, which is why the refusal test asks for it in several
    // spellings.
    site.put("captchas/red fox.txt", "1038914061");
  }
  Site site;
};

TEST_F(HttpTest, ServesTheBugReaders) {
  WebServer server(site);
  HttpResponse list = server.get("/cgi-bin/recentfeed");
  EXPECT_EQ(list.status, 200) << server.log();
  EXPECT_EQ(list.header("Content-Type"), kCgiType);
  EXPECT_EQ(list.header("X-Content-Type-Options"), "nosniff");
  // Newest bug first, seven lines for each: the first five header lines, the number of comments
  // and the bug's number. Bug 2 therefore ends in 0 and 2, bug 1 in 1 and 1.
  EXPECT_EQ(list.body,
            "Second\nfixed\n\n\n2024-01-02\n0\n2\n"
            "Caf\xE9 crash\nopen\nana\nlist\n2024-01-01\n1\n1\n");

  // This program reports its failures in the body with status 200, so a missing bug and a missing
  // id can be told apart by their text alone. The second row shows that a further parameter does
  // not disturb the id.
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/cgi-bin/ticketpage?id=1", kBug1},
      {"/cgi-bin/ticketpage?id=2&x=1", kBug2},
      {"/cgi-bin/ticketpage?id=3", "Invalid!"},
      {"/cgi-bin/ticketpage", "Unable to open bug file!"},
  };
  for (const Case& c : cases) {
    HttpResponse page = server.get(c.target);
    EXPECT_EQ(page.status, 200) << c.target;
    EXPECT_EQ(page.header("Content-Type"), kCgiType) << c.target;
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(page.body, c.body) << c.target;
  }
}

// The search is one more program of the allow-list, and only that name of it.
TEST_F(HttpTest, ServesTheSearch) {
  WebServer server(site);
  // C9 is the capital of the stored E9 in Latin-1, so a match needs case folding beyond ASCII.
  HttpResponse found = server.get("/cgi-bin/bugsearch?q=CAF%C9&status=open");
  EXPECT_EQ(found.status, 200) << server.log();
  EXPECT_EQ(found.header("Content-Type"), "text/plain;charset=iso-8859-1");
  EXPECT_EQ(found.header("X-Content-Type-Options"), "nosniff");
  // The laid-out site has a search index, which counts the bugs found.
  EXPECT_EQ(found.body, "Caf\xE9 crash\nopen\nana\nlist\n2024-01-01\n1\n1\nfound 1\n");
  EXPECT_EQ(server.get("/cgi-bin/bugsearch?before=x").status, 400);
  // Each target is a near miss of the allowed name: a longer name, a trailing slash, a prefix, and
  // the right name in the wrong folder. A rule matched without both ends anchored would let one of
  // them through.
  for (std::string_view target :
       {"/cgi-bin/bugsearchx", "/cgi-bin/bugsearch/", "/cgi-bin/xbugsearch", "/vrel/bugsearch"}) {
    EXPECT_EQ(server.get(std::string(target)).status, 403) << target;
  }
}

// The dates are one more program of the allow-list, and only that name of it.
TEST_F(HttpTest, ServesTheDates) {
  WebServer server(site);
  HttpResponse list = server.get("/cgi-bin/bugdates");
  EXPECT_EQ(list.status, 200) << server.log();
  EXPECT_EQ(list.header("Content-Type"), "text/plain;charset=iso-8859-1");
  EXPECT_EQ(list.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(list.body, "2 filed 2024-01-02\n");
  EXPECT_EQ(server.get("/cgi-bin/bugdates?id=1").body, "comments 1\n");
  // An id that is no number is a bad request, while a well-formed number without a bug, here 3
  // with the last bug at 2, is not found.
  EXPECT_EQ(server.get("/cgi-bin/bugdates?id=x").status, 400);
  EXPECT_EQ(server.get("/cgi-bin/bugdates?id=3").status, 404);
  for (std::string_view target :
       {"/cgi-bin/bugdatesx", "/cgi-bin/bugdates/", "/cgi-bin/xbugdates", "/vrel/bugdates"}) {
    EXPECT_EQ(server.get(std::string(target)).status, 403) << target;
  }
}

TEST_F(HttpTest, PagesAndAssetsCarryTheirHeaders) {
  WebServer server(site);
  struct Case {
    std::string target;
    std::string type;
    std::string text;  // found in the body
  } cases[] = {
      {"/vrel/", "text/html;charset=utf-8", "assets/list.js"},
      {"/vrel/index.html", "text/html;charset=utf-8", "assets/list.js"},
      {"/vrel/bugview.html?id=1", "text/html;charset=utf-8", "assets/bugview.js"},
      {"/vrel/assets/site.css", "text/css", ".comment"},
      {"/vrel/assets/common.js", "text/javascript", "export function formEncode"},
      {"/vrel/assets/list.js", "text/javascript", "recentfeed"},
      {"/vrel/assets/bugview.js", "text/javascript", "notepost"},
      {"/vrel/captchas/1038914061.png", "image/png", "\x89PNG"},
  };
  for (const Case& c : cases) {
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(response.header("Content-Security-Policy"), kPolicy) << c.target;
    EXPECT_NE(response.body.find(c.text), std::string::npos) << c.target;
  }
  for (const char* folder : {"/", "/vrel"}) {
    HttpResponse root = server.get(folder);
    EXPECT_EQ(root.status, 301) << folder;
    EXPECT_EQ(root.header("Location"), "/vrel/") << folder;
  }
}

TEST_F(HttpTest, RefusesEverythingButThePagesPicturesAndPrograms) {
  // These files really exist on disk, so a 403 for them comes from the rules and not from a
  // missing file.
  site.put("bugs/lastbug.lock", "");
  site.put("captchas/red fox.numbers", "1038914061\n");
  site.put("held/1700000000-1-0", "vrel held 1\n");
  WebServer server(site);
  // The later targets reach forbidden files by other spellings: %61 is the letter a, %2e%2e is two
  // dots, and doubled slashes or dot segments collapse to a plain path. The one through
  // 1038914061.png starts like a permitted picture but ends at the answer file, so a rule that
  // judged the raw prefix would serve it.
  for (std::string_view target : {
           "/vrel/captchas/red%20fox.txt",
           "/vrel/captchas/red%20fox.numbers",
           "/vrel/held/1700000000-1-0",
           "/vrel/held/",
           "/vrel/captchas/red fox.txt",
           "/vrel/captchas/",
           "/vrel/captchas",
           "/vrel/adj.txt",
           "/vrel/nouns.txt",
           "/vrel/bugs/",
           "/vrel/bugs/1",
           "/vrel/bugs/lastbug",
           "/vrel/bugs/lastbug.lock",
           "/vrel/.cache/",
           "/vrel/.cache/fontconfig/",
           "/vrel/assets/",
           "/cgi-bin/",
           "/cgi-bin/vrelctl",
           "/lighttpd.conf",
           "/vrel/%61dj.txt",
           "/vrel//adj.txt",
           "/vrel/./adj.txt",
           "/vrel/../vrel/adj.txt",
           "/vrel/captchas/../adj.txt",
           "/vrel/captchas/1038914061.png/../red%20fox.txt",
           "/vrel/captchas/%2e%2e/bugs/1",
           "/vrel/index.html/../bugs/1",
       }) {
    HttpResponse response = server.get(std::string(target));
    EXPECT_EQ(response.status, 403) << target;
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << target;
    // The status alone does not prove that nothing leaked, so the body is searched too: for the
    // captcha number, for the first ten bytes of bug 1, which are its whole title, and for the
    // heading of a directory listing.
    for (const std::string& secret :
         {std::string("1038914061"), kBug1.substr(0, 10), std::string("Index of")}) {
      EXPECT_EQ(response.body.find(secret), std::string::npos) << target;
    }
  }
  // lighttpd turns a NUL byte in the path away before any rule is asked.
  EXPECT_EQ(server.get("/vrel/captchas/1038914061.png%00.txt").status, 400);
}

TEST_F(HttpTest, PostsACommentAndRedirectsToTheBugPage) {
  WebServer server(site);
  site.set("captcha.five_field", "on");
  site.set("captcha.min_seconds", "0");
  // A wrong answer must neither change the bug nor use up the right one: the next post still
  // succeeds with red fox.
  HttpResponse refused =
      server.post("/cgi-bin/notepost", "name=eve&id=x&comment=hi&captcha=red+cat&bugid=1");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.header("Content-Type"), kCgiType);
  EXPECT_EQ(refused.body, "Captcha incorrect");
  EXPECT_EQ(site.get("bugs/1"), kBug1);

  HttpResponse stored =
      server.post("/cgi-bin/notepost",
                  "name=Jos%E9&id=my+id&comment=a+%3Cb%3E%0D%0Aline&captcha=red+fox&bugid=1");
  EXPECT_EQ(stored.status, 302) << stored.body;
  EXPECT_EQ(stored.header("Location"), "../vrel/bugview.html?id=1");
  EXPECT_EQ(stored.header("X-Content-Type-Options"), "nosniff");
  std::string bug = site.get("bugs/1").value_or("");
  // This must stop the test on failure, because substr below throws when the bug is shorter than
  // the offset it is given.
  ASSERT_GT(bug.size(), kBug1.size());
  EXPECT_EQ(bug.substr(0, kBug1.size()), kBug1);
  std::string record = bug.substr(kBug1.size());
  EXPECT_EQ(record.substr(0, 6), "\nJos\xE9\n");
  // The posted CR LF becomes a backslash and the letter n, so the text stays on one line and the
  // four-line record holds. The digest between name and text is not compared.
  EXPECT_TRUE(record.ends_with("\na &lt;b&gt;\\nline\n")) << record;
  EXPECT_FALSE(site.exists("captchas/red fox.txt"));

  // The bug page then shows the comment.
  EXPECT_EQ(server.get("/cgi-bin/ticketpage?id=1").body, bug);
  // The same answer again is used up.
  EXPECT_EQ(server.post("/cgi-bin/notepost", "name=a&id=b&comment=c&captcha=red+fox&bugid=1").body,
            "Captcha incorrect");
}

// With site.url left elsewhere, an answer from a page on the address the visitor used is taken,
// and one from another site's page is refused, by both programs that take answers.
TEST_F(HttpTest, AnAnswerFromTheAddressItWasSentToIsTaken) {
  WebServer server(site);
  site.set("site.url", "http://bugs.example.org/");
  site.set("captcha.five_field", "on");
  site.set("captcha.min_seconds", "0");
  const std::string port = std::to_string(server.port());
  const std::string next = std::to_string(server.port() + 1);
  const std::string name = "vrel.test:" + port;
  // The answer is wrong on purpose. A request whose origin is taken gets as far as the captcha
  // check and says so, while a refused one gets the other text, so the two are told apart without
  // storing anything, and red fox stays unused for the post at the end.
  const std::string comment = "name=eve&id=x&comment=hi&captcha=red+cat&bugid=1";
  const std::string bug = "title=t&captcha=red+cat";
  const std::string otherSite = "<p>Form sent from another site!";
  // The rows vary the origin against the host: letter case is ignored, but another host, another
  // port, the literal null that browsers send for an opaque origin, or another scheme is refused.
  // For the same wrong captcha notepost answers 200 and newticket 400.
  struct Case {
    std::string program, body, host, origin;
    std::string proto;  // X-Forwarded-Proto, when not empty
    int status;
    std::string out;
  } cases[] = {
      {"notepost", comment, "", "http://127.0.0.1:" + port, "", 200, "Captcha incorrect"},
      {"notepost", comment, name, "http://VREL.test:" + port, "", 200, "Captcha incorrect"},
      {"newticket", bug, name, "http://vrel.test:" + port, "", 400, "Captcha incorrect"},
      {"notepost", comment, name, "http://evil.example", "", 403, otherSite},
      {"newticket", bug, name, "http://evil.example", "", 403, otherSite},
      {"notepost", comment, name, "http://vrel.test:" + next, "", 403, otherSite},
      {"notepost", comment, name, "null", "", 403, otherSite},
      // The peer is no listed proxy: its X-Forwarded-Proto is not believed.
      {"notepost", comment, name, "https://vrel.test:" + port, "https", 403, otherSite},
  };
  for (const Case& c : cases) {
    HttpRequest post;
    post.method = "POST";
    post.target = "/cgi-bin/" + c.program;
    post.host = c.host;
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", c.origin}};
    // Left out entirely when empty, since an empty header would be a different request from one
    // without it.
    if (!c.proto.empty()) post.headers.emplace_back("X-Forwarded-Proto", c.proto);
    post.body = c.body;
    HttpResponse answer = server.request(post);
    EXPECT_EQ(answer.status, c.status) << c.program << " " << c.host << " " << c.origin;
    EXPECT_EQ(answer.header("Content-Type"), kCgiType);
    EXPECT_EQ(answer.body, c.out) << c.program << " " << c.host << " " << c.origin;
  }
  EXPECT_EQ(site.get("bugs/1"), kBug1);
  // The site starts with two bugs, so a bug filed by mistake would have got number 3.
  EXPECT_FALSE(site.exists("bugs/3"));

  HttpRequest stored;
  stored.method = "POST";
  stored.target = "/cgi-bin/notepost";
  stored.host = name;
  stored.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"Origin", "http://vrel.test:" + port}};
  stored.body = "name=Ann&id=my+id&comment=first&captcha=red+fox&bugid=1";
  HttpResponse answer = server.request(stored);
  EXPECT_EQ(answer.status, 302) << answer.body;
  EXPECT_TRUE(site.get("bugs/1").value_or("").ends_with("\nfirst\n"));
}

TEST_F(HttpTest, FeedsAndConditionalRequests) {
  // Files changed in the second of a request are held by no date: these were changed before.
  const std::time_t past = std::time(nullptr) - 60;
  for (const char* file : {"bugs/lastbug", "bugs/1", "bugs/2"}) {
    // The first entry is the access time, the second the modification time.
    struct timespec times[2] = {{past, 0}, {past, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, site.path(file).c_str(), times, 0), 0) << file;
  }
  WebServer server(site);
  HttpResponse feed = server.get("/cgi-bin/atomfeed");
  EXPECT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(feed.header("Content-Type"), "application/atom+xml;charset=utf-8");
  // The feed is UTF-8, so the stored byte E9 has to come out as the pair C3 A9.
  EXPECT_NE(feed.body.find("<title type=\"text\">Caf\xC3\xA9 crash</title>"), std::string::npos);
  std::optional<std::string> etag = feed.header("ETag");
  ASSERT_TRUE(etag);
  ASSERT_TRUE(feed.header("Last-Modified"));

  HttpRequest again;
  again.target = "/cgi-bin/atomfeed";
  again.headers = {{"If-None-Match", *etag}};
  HttpResponse same = server.request(again);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // Replaces the earlier header instead of adding to it: when both are sent, If-None-Match takes
  // precedence and the date would go untested.
  again.headers = {{"If-Modified-Since", *feed.header("Last-Modified")}};
  EXPECT_EQ(server.request(again).status, 304);

  HttpResponse bug = server.get("/cgi-bin/atomfeed?id=1");
  EXPECT_EQ(bug.status, 200);
  EXPECT_NE(bug.body.find("<title type=\"text\">Comment 1 by bob</title>"), std::string::npos);
  EXPECT_EQ(server.get("/cgi-bin/atomfeed?id=3").status, 404);
}

TEST_F(HttpTest, FilesABugAndRedirectsToItsPage) {
  site.put("captchas/5.words", "red fox\n");
  WebServer server(site);
  site.set("captcha.min_seconds", "0");
  // The captcha is right and the title empty. The refusal must not use up the answer, because the
  // next post sends the same words and picture again.
  HttpResponse refused = server.post("/cgi-bin/newticket", "title=&captcha=red+fox&picture=5");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "<p>Title missing!");
  HttpResponse filed =
      server.post("/cgi-bin/newticket", "title=Over+HTTP&details=d&captcha=red+fox&picture=5");
  EXPECT_EQ(filed.status, 302) << filed.body;
  EXPECT_EQ(filed.header("Location"), "../vrel/bugview.html?id=3");
  // Title, status and two empty lines for the fields not sent. The check stops before the fifth
  // line, the date, which depends on the day of the run.
  EXPECT_TRUE(site.get("bugs/3").value_or("").starts_with("Over HTTP\nopen\n\n\n"));
  EXPECT_EQ(server.get("/cgi-bin/recentfeed?before=2").body.substr(0, 3), "Caf");
}

TEST(HttpCaptchaTest, TheWholeRoadOfACommentOverHttp) {
  // puzzlemint writes by the data directory fixed at build time: the site must be there.
  std::unique_ptr<Site> site = Site::atBuildDataDir();
  if (!site) GTEST_SKIP() << "the build's data directory is not inside the build folder";
  site->put("bugs/lastbug", "1\n");
  site->put("bugs/1", kBug2);
  WebServer server(*site, WebServer::Options{.standInConvert = true});
  site->set("captcha.min_seconds", "0");

  HttpResponse captcha = server.get("/cgi-bin/puzzlemint");
  EXPECT_EQ(captcha.status, 200) << server.log();
  EXPECT_EQ(captcha.header("Content-Type"), kCgiType);
  // The body is pasted into a picture address and a form field below, so the test stops unless it
  // is a bare number.
  ASSERT_TRUE(std::regex_match(captcha.body, std::regex("[0-9]{1,10}"))) << captcha.body;
  // The stand-in convert was found through the PATH that the configuration gives the programs.
  std::ifstream log(site->root() + "/stand-in.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A log that is missing reads as an empty string, which fails the next check.
  std::string firstCall((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(firstCall.find("label:"), std::string::npos) << firstCall;

  HttpResponse picture = server.get("/vrel/captchas/" + captcha.body + ".png");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.header("Content-Type"), "image/png");

  // No response gives the words away, so the test learns them from the answer file's name. The
  // site began without such a file, so exactly one must be there now.
  std::vector<std::string> answers;
  for (const auto& entry : std::filesystem::directory_iterator(site->path("captchas"))) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".txt")) answers.push_back(name.substr(0, name.size() - 4));
  }
  ASSERT_EQ(answers.size(), 1u);
  const std::string& words = answers[0];
  // A space is sent as a plus in the form body, but as %20 in the path below, where a plus would
  // stand for itself.
  std::string sent = std::regex_replace(words, std::regex(" "), "+");
  EXPECT_EQ(
      server.get("/vrel/captchas/" + std::regex_replace(words, std::regex(" "), "%20") + ".txt")
          .status,
      403);

  HttpResponse stored =
      server.post("/cgi-bin/notepost", "name=ana&id=a&comment=seen&captcha=" + sent +
                                           "&bugid=1&picture=" + captcha.body);
  EXPECT_EQ(stored.status, 302) << stored.body;
  EXPECT_EQ(stored.header("Location"), "../vrel/bugview.html?id=1");
  // Bug 1 began as kBug2, without comments, so the new record starts right at that length; its
  // first five bytes are the empty line and the name.
  EXPECT_EQ(server.get("/cgi-bin/ticketpage?id=1").body.substr(kBug2.size(), 5), "\nana\n");
  EXPECT_FALSE(site->exists("captchas/" + words + ".txt"));
}

}  // namespace
}  // namespace vrel::testing
