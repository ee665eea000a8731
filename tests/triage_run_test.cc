// SPDX-License-Identifier: MIT
// Black-box tests of the moderators' desk: who it answers, its pages and its actions.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/form.h"
#include "gtest/gtest.h"
#include "guard/held.h"
#include "tests/harness.h"
#include "tests/webserver.h"

namespace vrel::testing {
namespace {

// Both the name of the file under held/ and the id that forms send. Its first part equals the
// post's sent time in SetUp; the second post of TriageAnswer follows the same pattern.
constexpr std::string_view kHeldId = "1800000000-7-1";

// Gives each test a site with the moderator ann and one held post. The usual path is to load a
// page with desk(), take its token with tokenOf() and send an action with post(), then look at the
// site's files. Each call is a separate run of the program, so what one step leaves for the next
// lies in the site or in the request.
class TriageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Call add;
    add.args = {"moderator", "add", site.vrel(), "ann"};
    // The password comes in on standard input. The web server test logs in with the same words, so
    // the two must change together.
    add.input = "secret words\n";
    ASSERT_EQ(site.run("vrelctl", add).status, 0);
    guard::HeldPost post;
    post.bug = "1";
    post.sent = 1'800'000'000;
    post.address = "192.0.2.7";
    post.mark = "abcdefghijklmnopqrst";
    post.reason = "the filter scored it as spam";
    // Name and text both carry markup, which lets the queue test check escaping in each place. The
    // third line repeats post.mark.
    post.bytes = "\nEve <b>\nabcdefghijklmnopqrst\nbuy <script>x</script> now\n";
    site.put("held/" + std::string(kHeldId), guard::heldText(post));
  }

  // A request of moderator ann from the loopback address, with extra variables.
  Result desk(std::string query, std::vector<std::string> extra = {}) {
    Call how;
    how.query = std::move(query);
    how.env = {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=127.0.0.1",
               "HTTP_HOST=127.0.0.1"};
    // Added after the fixed variables; the strings are moved out because extra is this function's
    // own copy.
    for (std::string& e : extra) how.env.push_back(std::move(e));
    return site.run("triage", how);
  }

  Result post(const std::string& body, std::vector<std::string> extra = {}) {
    Call how;
    // A CGI program learns from CONTENT_LENGTH how much of standard input to read, so it is
    // computed from the same body that becomes the input.
    how.env = {"REQUEST_METHOD=POST",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(body.size()),
               "AUTH_TYPE=Basic",
               "REMOTE_USER=ann",
               "REMOTE_ADDR=127.0.0.1",
               "HTTP_HOST=127.0.0.1"};
    for (std::string& e : extra) how.env.push_back(std::move(e));
    how.input = body;
    return site.run("triage", how);
  }

  // The token of a page's first form.
  std::string tokenOf(const std::string& page) {
    // Finds the text just before the value and returns the 64 characters after it. A page with no
    // form gives "", so a later post is refused for its token instead of the helper failing.
    std::string key = "name=\"token\" value=\"";
    std::size_t at = page.find(key);
    if (at == std::string::npos) return "";
    return page.substr(at + key.size(), 64);
  }

  Site site;
};

// Compared with the whole output, so a refused caller must get no byte of the queue after this
// text.
constexpr std::string_view kModeratorsOnly =
    "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Moderators "
    "only!";
constexpr std::string_view kHttpsOnly =
    "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>The desk "
    "answers over HTTPS only!";

TEST_F(TriageRun, OnlyTheServersModeratorOverHttpsOrLoopbackIsAnswered) {
  site.set("proxies", "127.0.0.2");
  // Each row gives the complete environment, because desk() would fill in the login and address
  // that some rows must lack. In the "http, https" row the first entry is not the one that settles
  // the answer.
  struct Case {
    std::string_view what;
    std::vector<std::string> env;
    std::string_view answer;  // empty: the queue
  } cases[] = {
      {"no authentication",
       {"REQUEST_METHOD=GET", "REMOTE_USER=ann", "REMOTE_ADDR=127.0.0.1"},
       kModeratorsOnly},
      {"no user",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_ADDR=127.0.0.1"},
       kModeratorsOnly},
      {"empty user",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=", "REMOTE_ADDR=127.0.0.1"},
       kModeratorsOnly},
      {"not a moderator",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=bob", "REMOTE_ADDR=127.0.0.1"},
       kModeratorsOnly},
      {"plain http from afar",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=192.0.2.1"},
       kHttpsOnly},
      {"a proxy's plain http",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=127.0.0.2",
        "HTTP_X_FORWARDED_PROTO=http"},
       kHttpsOnly},
      {"https named by a client that is no proxy",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=192.0.2.1",
        "HTTP_X_FORWARDED_PROTO=https"},
       kHttpsOnly},
      {"https",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=192.0.2.1",
        "HTTPS=on"},
       ""},
      {"a proxy's https",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=127.0.0.2",
        "HTTP_X_FORWARDED_PROTO=http, https"},
       ""},
      {"loopback",
       {"REQUEST_METHOD=GET", "AUTH_TYPE=Basic", "REMOTE_USER=ann", "REMOTE_ADDR=::1"},
       ""},
  };
  for (const Case& c : cases) {
    Call how;
    how.env = c.env;
    Result result = site.run("triage", how);
    EXPECT_EQ(result.err, "") << c.what;
    // A refusal is a normal answer on standard output with exit status 1; standard error stays
    // empty in both branches.
    if (c.answer.empty()) {
      EXPECT_EQ(result.status, 0) << c.what;
      EXPECT_NE(result.out.find("<h1>Held posts</h1>"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(result.out, c.answer) << c.what;
      EXPECT_EQ(result.status, 1) << c.what;
    }
  }
}

TEST_F(TriageRun, TheQueueShowsHeldPostsEscapedAndGrouped) {
  Result result = desk("");
  ASSERT_EQ(result.status, 0) << result.err;
  // The page holds private posts and a token, so the headers that keep it out of caches are
  // checked exactly and in order.
  EXPECT_TRUE(result.out.starts_with(
      "Cache-Control: private, no-store\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"));
  const std::string& page = result.out;
  // A group is named by reason, address and mark, with its size in brackets. The same three values
  // are what a form sends to act on a whole group.
  constexpr std::string_view kGroup =
      "<h2>the filter scored it as spam &mdash; address 192.0.2.7, mark "
      "<code>abcdefghijklmnopqrst</code> (1)</h2>";
  for (std::string_view text : std::vector<std::string_view>{
           "<p>1 post waits in 1 group.</p>", kGroup, "<p class=\"who\">Eve &lt;b&gt;</p>",
           "buy &lt;script&gt;x&lt;/script&gt; now", "<a href=\"triage?bug=1\">bug 1</a>",
           "name=\"id\" value=\"1800000000-7-1\"", "Approve all 1</button>", "Spam</button>",
           "href=\"../vrel/assets/site.css\""}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
  // Finding the escaped text does not rule out a second, raw copy elsewhere on the page; this
  // does.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(tokenOf(page).size(), 64U);
}

TEST_F(TriageRun, ADropNeedsItsTokenAndTheSitesOriginAndIsLogged) {
  std::string token = tokenOf(desk("").out);
  std::string form = "action=drop&id=" + std::string(kHeldId);
  // The rows separate the checks: a good token does not make up for a foreign origin, and a
  // request with a good token but no action is a 400, not a 403. Dropping an unknown id answers
  // 500, where approve and spam answer 409.
  struct Refused {
    std::string_view what;
    std::string body;
    std::vector<std::string> env;
    std::string_view status;
  } refused[] = {
      {"no token", form, {}, "Status: 403 Forbidden\r\n"},
      {"another's token", form + "&token=" + std::string(64, '0'), {}, "Status: 403 Forbidden\r\n"},
      {"another site",
       form + "&token=" + token,
       {"HTTP_ORIGIN=https://evil.example"},
       "Status: 403 Forbidden\r\n"},
      {"no action", "token=" + token, {}, "Status: 400 Bad Request\r\n"},
      {"no such post", "action=drop&id=1-2-3&token=" + token, {}, "Status: 500"},
  };
  for (const Refused& r : refused) {
    Result result = post(r.body, r.env);
    EXPECT_TRUE(result.out.starts_with(r.status)) << r.what << ": " << result.out;
    // Must hold after each refusal, also because the drop below needs the post still to be there.
    EXPECT_TRUE(site.exists("held/" + std::string(kHeldId))) << r.what;
  }
  // The origin matches HTTP_HOST as set by post(), which is what makes it the site's own.
  Result done = post(form + "&token=" + token, {"HTTP_ORIGIN=http://127.0.0.1"});
  // A 303 makes the browser fetch the result with GET, so reloading that page does not send the
  // drop again.
  EXPECT_EQ(done.out,
            "Status: 303 See Other\r\nLocation: triage?done=dropped\r\nContent-Type: "
            "text/html;charset=iso-8859-1\r\n\r\n<p><a href=\"triage?done=dropped\">Done</a>");
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(site.exists("held/" + std::string(kHeldId)));
  std::string log = site.get("modlog").value_or("");
  // The tab-separated fields are action, bug, count, detail and moderator, with "-" for an empty
  // one. Only the end of the line is compared, which leaves what stands before the action open.
  EXPECT_TRUE(log.ends_with("\tdrop\t-\t1\t-\tby ann\n")) << log;
  // The notice is chosen by the done value in the query, since this request is a new run that
  // knows nothing else of the drop.
  Result after = desk("done=dropped");
  EXPECT_NE(after.out.find("<p class=\"status\" role=\"status\">The post was dropped; the filter "
                           "learnt nothing.</p>"),
            std::string::npos);
  EXPECT_NE(after.out.find("<p>No post waits.</p>"), std::string::npos);
  // The log page leaves the detail cell empty where the file has "-", and shows the moderator
  // without the "by".
  EXPECT_NE(desk("log").out.find("<td>drop</td><td>-</td><td>1</td><td></td><td>ann</td>"),
            std::string::npos);
}

TEST_F(TriageRun, AnApproveOrASpamNeedsItsTokenAndTheSitesOrigin) {
  std::string token = tokenOf(desk("").out);
  for (std::string_view action : {"approve", "spam"}) {
    const std::string form = "action=" + std::string(action) + "&id=" + std::string(kHeldId);
    std::string foreign = form + "&token=";
    foreign.append(64, '0');
    std::string withToken = form + "&token=";
    withToken += token;
    // Three bodies for each action: no token, a token that is not this page's, and the right token
    // sent from another origin. None may get past the 403.
    for (const auto& [body, env] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {form, {}}, {foreign, {}}, {withToken, {"HTTP_ORIGIN=https://evil.example"}}}) {
      Result result = post(body, env);
      EXPECT_TRUE(result.out.starts_with("Status: 403 Forbidden\r\n")) << action << result.out;
    }
    // With a good token the request gets as far as looking for the post; an id that is not held is
    // a conflict, as when another moderator has already dealt with it.
    EXPECT_TRUE(post("action=" + std::string(action) + "&id=1-2-3&token=" + token)
                    .out.starts_with("Status: 409 Conflict\r\n"))
        << action;
    // Address and mark fit the fixture's post but its reason is not "haste". All three must match,
    // so this group is empty and also answers 409.
    EXPECT_TRUE(post("action=" + std::string(action) + "&reason=haste&address=192.0.2.7&mark=" +
                     "abcdefghijklmnopqrst&token=" + token)
                    .out.starts_with("Status: 409 Conflict\r\n"))
        << action;
  }
  EXPECT_TRUE(site.exists("held/" + std::string(kHeldId)));
  // Looks for ann's entries instead of an empty log, so lines from other sources would not disturb
  // the check.
  EXPECT_EQ(site.get("modlog").value_or("").find("by ann"), std::string::npos);
}

// An Approve or a Spam of one post or of its group, by why the posts were held.
struct Answer {
  // Also becomes the test's name, with spaces turned into underscores.
  std::string_view what;
  std::string_view action;
  std::string_view reason;  // of the fixture's post and a second one in its group
  // True sends reason, address and mark in place of an id, so both posts are acted on; false names
  // the fixture's post alone.
  bool group;
  // In the rows n agrees with the posts in the notice and t with those learnt: n=2 with t=0 reads
  // "Approved 2 posts; the filter learnt nothing."
  std::string_view location;
  std::string_view notice;
  bool stored;               // the comments stand in bug 1
  // An empty value demands that no run file exists at all, not merely that it lacks some text.
  std::string_view run;      // the run file's command and learnt lines; "" for no run
  std::string_view logLine;  // the moderation log's line's end
};

// Takes the moderator and the held post from TriageRun's SetUp and adds the row as parameter.
class TriageAnswer : public TriageRun, public ::testing::WithParamInterface<Answer> {};

TEST_P(TriageAnswer, IsDoneLoggedAndTaughtByReason) {
  const Answer& c = GetParam();
  // An approved comment is appended to the bug it was sent to, so bug 1 must exist before the
  // action.
  site.put("bugs/1", bugFile({"Crash", "open", "me", "core", "2026-01-01", ""},
                             {{"Ann", "abcdefghijklmnopqrst", "first"}}));
  site.put("bugs/lastbug", "1\n");
  std::filesystem::create_directories(site.path("filter"));
  // Shares reason, address and mark with the first post and differs in time, name and text, so the
  // two form one group while each can be found on its own in the bug file.
  guard::HeldPost post2;
  post2.bug = "1";
  post2.sent = 1'800'000'100;
  post2.address = "192.0.2.7";
  post2.mark = "abcdefghijklmnopqrst";
  post2.reason = std::string(c.reason);
  post2.bytes = "\nEve\nabcdefghijklmnopqrst\nsecond words\n";
  site.put("held/1800000100-7-1", guard::heldText(post2));
  std::optional<std::string> first = site.get("held/" + std::string(kHeldId));
  ASSERT_TRUE(first);
  // SetUp stored a different reason. The post is parsed, given the row's reason and written back,
  // or the two posts would fall into separate groups and the row's reason would not be the one
  // tested.
  guard::HeldPost post1 = *guard::parseHeld(*first);
  post1.reason = std::string(c.reason);
  site.put("held/" + std::string(kHeldId), guard::heldText(post1));
  std::string token = tokenOf(desk("").out);
  // The reason goes in without URL encoding, which works because the rows use only letters and
  // hyphens; a reason with a space or "&" would have to be encoded here.
  std::string body =
      "action=" + std::string(c.action) + "&token=" + token +
      (c.group ? "&reason=" + std::string(c.reason) + "&address=192.0.2.7&mark=abcdefghijklmnopqrst"
               : "&id=" + std::string(kHeldId));
  Result done = post(body, {"HTTP_ORIGIN=http://127.0.0.1"});
  std::string href(c.location);
  // Builds the link as it stands in HTML: "n=1&a=0" becomes "n=1&amp;a=0". The search goes on at
  // at + 1 because the replacement itself starts with "&" and would otherwise be found again
  // without end.
  for (std::size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1)) {
    href.replace(at, 1, "&amp;");
  }
  // The same address appears twice, raw in the Location header and escaped in the link.
  EXPECT_EQ(done.out, "Status: 303 See Other\r\nLocation: " + std::string(c.location) +
                          "\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p><a href=\"" +
                          href + "\">Done</a>");
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(site.exists("held/" + std::string(kHeldId)));
  // Acting on one post must leave the other of its group waiting.
  EXPECT_EQ(site.exists("held/1800000100-7-1"), !c.group);
  std::string bug = site.get("bugs/1").value_or("");
  // Searches for the raw markup: the bug file keeps the comment's text as it was sent, and the
  // second post's text may appear only when the whole group was approved.
  EXPECT_EQ(bug.find("buy <script>x</script> now") != std::string::npos, c.stored) << bug;
  EXPECT_EQ(bug.find("second words") != std::string::npos, c.stored && c.group) << bug;
  std::optional<std::string> run = site.get("filter/runs/1");
  EXPECT_EQ(run.has_value(), !c.run.empty());
  if (run) {
    EXPECT_NE(run->find(c.run), std::string::npos) << *run;
  }
  std::string log = site.get("modlog").value_or("");
  EXPECT_TRUE(log.ends_with(c.logLine)) << log;
  std::string location(c.location);
  // Feeds the query part of the redirect back to the desk, as a browser following it would, and
  // expects the row's notice.
  Result after = desk(location.substr(location.find('?') + 1));
  EXPECT_NE(after.out.find("<p class=\"status\" role=\"status\">" + std::string(c.notice) + "</p>"),
            std::string::npos)
      << after.out;
}

// The reason decides whether the filter is taught: the "filter" and "first-post" rows learn, while
// "haste" and "honeypot" move the posts and start no run. A spam action goes by the name reject in
// both the run file and the log.
INSTANTIATE_TEST_SUITE_P(
    ByReason, TriageAnswer,
    ::testing::Values(
        Answer{"approve", "approve", "filter", false, "triage?done=approved&n=1&a=0&g=0&t=1",
               "Approved 1 post; the filter learnt 1 post as good.", true,
               "command approve\nlearnt good\nmessages 1\n", "\tapprove\t-\t1\t-\tby ann\n"},
        Answer{"approve a group", "approve", "first-post", true,
               "triage?done=approved&n=2&a=0&g=0&t=2",
               "Approved 2 posts; the filter learnt 2 posts as good.", true,
               "command approve\nlearnt good\nmessages 2\n", "\tapprove\t-\t2\t-\tby ann\n"},
        Answer{"approve haste", "approve", "haste", true, "triage?done=approved&n=2&a=0&g=0&t=0",
               "Approved 2 posts; the filter learnt nothing.", true, "",
               "\tapprove\t-\t2\t-\tby ann\n"},
        Answer{"spam", "spam", "filter", false, "triage?done=spammed&n=1&a=0&g=0&t=1",
               "Took out as spam 1 post; the filter learnt 1 post as spam.", false,
               "command reject\nlearnt spam\nmessages 1\n", "\treject\t-\t1\t-\tby ann\n"},
        Answer{"spam a honeypot group", "spam", "honeypot", true,
               "triage?done=spammed&n=2&a=0&g=0&t=0",
               "Took out as spam 2 posts; the filter learnt nothing.", false, "",
               "\treject\t-\t2\t-\tby ann\n"}),
    [](const ::testing::TestParamInfo<Answer>& param) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // distinct, so a new row's what may hold nothing else but spaces.
      std::string name(param.param.what);
      for (char& c : name) c = c == ' ' ? '_' : c;
      return name;
    });

TEST_F(TriageRun, CommentsAreHiddenAndRestoredAndSendersBanned) {
  // The comment is given already escaped and must reach the page as it is; a second escaping would
  // turn "&amp;" into "&amp;amp;" and fail the search below.
  site.put("bugs/1", bugFile({"Crash <on> start", "open", "me", "core", "2026-01-01", ""},
                             {{"Ann", "abcdefghijklmnopqrst", "first &amp; only"}}));
  site.put("bugs/lastbug", "1\n");
  Result page = desk("bug=1");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find(
                "name=\"title\" type=\"text\" maxlength=\"200\" value=\"Crash &lt;on&gt; start\""),
            std::string::npos)
      << page.out;
  EXPECT_NE(page.out.find("first &amp; only"), std::string::npos) << page.out;
  std::string token = tokenOf(page.out);
  std::size_t serialAt = page.out.find("name=\"serial\" value=\"");
  ASSERT_NE(serialAt, std::string::npos) << page.out;
  // 21 is the length of the text searched for above, so the value starts there and runs up to the
  // next quote. Unlike the token it has no fixed length.
  std::string serial =
      page.out.substr(serialAt + 21, page.out.find('"', serialAt + 21) - serialAt - 21);
  // No Origin is sent here, and the right token is enough. The one token serves all the actions of
  // this test, so using it does not spend it.
  Result hidden = post("action=hide&bug=1&serial=" + serial + "&token=" + token);
  EXPECT_TRUE(hidden.out.starts_with("Status: 303 See Other\r\nLocation: triage?bug=1&done=hidden"))
      << hidden.out << hidden.err;
  // Hiding takes the text out of the bug file itself, not just off the page.
  EXPECT_EQ(site.get("bugs/1")->find("first"), std::string::npos);
  // The comment is already hidden, so the same request again is a conflict. Its serial stays
  // valid, and restore below finds the comment by it.
  EXPECT_TRUE(post("action=hide&bug=1&serial=" + serial + "&token=" + token)
                  .out.starts_with("Status: 409 Conflict\r\n"));
  EXPECT_NE(desk("bug=1").out.find("(hidden)"), std::string::npos);
  Result restored = post("action=restore&bug=1&serial=" + serial + "&token=" + token);
  EXPECT_TRUE(restored.out.starts_with("Status: 303")) << restored.out;
  EXPECT_NE(site.get("bugs/1")->find("first"), std::string::npos);
  EXPECT_TRUE(post("action=hide&bug=9&serial=1&token=" + token)
                  .out.starts_with("Status: 404 Not Found\r\n"));
  // In form encoding "+" is a space and %3C and %3E are the angle brackets, so the title sent is
  // "Crash <on> boot". It is stored escaped, and the lines for "me" and the date stay as they
  // were.
  Result set =
      post("action=set&bug=1&title=Crash+%3Con%3E+boot&status=fixed&component=core&token=" + token);
  EXPECT_TRUE(set.out.starts_with("Status: 303 See Other\r\nLocation: triage?bug=1&done=set"))
      << set.out << set.err;
  EXPECT_TRUE(
      site.get("bugs/1")->starts_with("Crash &lt;on&gt; boot\nfixed\nme\ncore\n2026-01-01\n"))
      << *site.get("bugs/1");
  // A title of one space, a status the desk does not take, and values equal to those just stored,
  // which would change nothing. Any 4xx answer will do.
  for (std::string_view refused : {"action=set&bug=1&title=+&status=open&component=core",
                                   "action=set&bug=1&title=x&status=removed&component=core",
                                   "action=set&bug=1&title=Crash+%3Con%3E+boot&status=fixed&"
                                   "component=core"}) {
    Result result = post(std::string(refused) + "&token=" + token);
    EXPECT_TRUE(result.out.starts_with("Status: 4")) << refused << result.out;
  }

  Result banned = post("action=ban&address=192.0.2.0%2F24&hours=2&token=" + token);
  EXPECT_TRUE(banned.out.starts_with("Status: 303 See Other\r\nLocation: triage?bans&done=banned"))
      << banned.out;
  // Stops before the end time, which depends on when the test runs.
  EXPECT_NE(desk("bans").out.find("address <code>192.0.2.0/24</code>, until "), std::string::npos);
  EXPECT_TRUE(post("action=ban&address=nowhere&token=" + token)
                  .out.starts_with("Status: 400 Bad Request\r\n"));
  Result lifted = post("action=unban&address=192.0.2.0%2F24&token=" + token);
  EXPECT_TRUE(lifted.out.starts_with("Status: 303")) << lifted.out;
  // Lifting the only ban leaves no entry; an empty file and a missing one both pass.
  EXPECT_EQ(site.get("bans").value_or(""), "");
  std::string log = site.get("modlog").value_or("");
  // The third field is the bug and the fourth the count. For set the count is 2, in step with the
  // title and status that changed while the component stayed "core". A ban has no bug, and its
  // address fills the detail field.
  for (std::string_view line :
       {"\thide\t1\t1\t-\tby ann\n", "\trestore\t1\t1\t-\tby ann\n", "\tset\t1\t2\t-\tby ann\n",
        "\tban\t-\t1\taddress 192.0.2.0/24\tby ann\n",
        "\tunban\t-\t1\taddress 192.0.2.0/24\tby ann\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

// Basic credentials as an Authorization header value.
std::string basic(std::string_view userAndPassword) {
  // The standard Base64 alphabet, indexed by a 6-bit value.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  // Packs three bytes into 24 bits and writes them as four characters, so "ann" gives "YW5u".
  // Bytes missing at the end become "=": the 16 bytes of "ann:secret words" are five full groups
  // and one byte, which makes 24 characters ending in "==".
  for (std::size_t i = 0; i < userAndPassword.size(); i += 3) {
    // The cast comes before the shift because a char above 127 may be negative, and its sign bits
    // would spill over the other bytes.
    std::uint32_t n = static_cast<std::uint8_t>(userAndPassword[i]) << 16;
    if (i + 1 < userAndPassword.size()) n |= static_cast<std::uint8_t>(userAndPassword[i + 1]) << 8;
    if (i + 2 < userAndPassword.size()) n |= static_cast<std::uint8_t>(userAndPassword[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < userAndPassword.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < userAndPassword.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST_F(TriageRun, LighttpdLetsOnlyAModeratorsRightPasswordThrough) {
  // Serves this fixture's site, so the name and password added in SetUp are the ones that count.
  WebServer server(site);
  // The last two rows carry the right password and must still fail: it opens the desk, not the
  // files the desk relies on.
  struct Case {
    std::string_view what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool through;
  } cases[] = {
      {"no credentials", "/cgi-bin/triage", {}, false},
      {"a wrong password", "/cgi-bin/triage", {{"Authorization", basic("ann:wrong")}}, false},
      {"an unknown name", "/cgi-bin/triage", {{"Authorization", basic("bob:secret words")}}, false},
      {"a forged header", "/cgi-bin/triage", {{"Authorization", "Basic YW5uOg=="}}, false},
      {"the right password",
       "/cgi-bin/triage",
       {{"Authorization", basic("ann:secret words")}},
       true},
      {"the file itself",
       "/vrel/moderators",
       {{"Authorization", basic("ann:secret words")}},
       false},
      {"the secret", "/vrel/secret", {{"Authorization", basic("ann:secret words")}}, false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.target = c.target;
    request.headers = c.headers;
    HttpResponse response = server.request(request);
    if (c.through) {
      EXPECT_EQ(response.status, 200) << c.what << server.log();
      EXPECT_NE(response.body.find("<h1>Held posts</h1>"), std::string::npos) << c.what;
    } else {
      // Accepts 401 or 403, since a failed login and a forbidden file may be refused differently.
      // The body is searched too, so a refusal cannot carry the queue along.
      EXPECT_TRUE(response.status == 401 || response.status == 403)
          << c.what << ": " << response.status;
      EXPECT_EQ(response.body.find("Held posts"), std::string::npos) << c.what;
    }
  }
  // Another program never sees a client's credentials as its REMOTE_USER.
  HttpRequest other;
  other.target = "/cgi-bin/bugdates";
  other.headers = {{"Authorization", basic("ann:secret words")}};
  EXPECT_NE(server.request(other).status, 401);
}

}  // namespace
}  // namespace vrel::testing
