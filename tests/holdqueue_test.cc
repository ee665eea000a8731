// SPDX-License-Identifier: MIT
// Black-box tests of the hold queue and the spam filter: notepost and newticket holding a post,
// the queue's bound, first posts, links, vrelctl held, approve, reject, train and sweep, and the
// filter taught by moderation (with the real bogofilter where it is installed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/hash.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "guard/held.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kBug = bugFile({"title", "status", "reporter", "component", "date", "details"});
const std::string kHeldAnswer =
    "Status: 202 Accepted\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
    "<p>Thank you: your post waits for a moderator!";
const std::string kFullAnswer =
    "Status: 503 Service Unavailable\r\nRetry-After: 60\r\n"
    "Content-Type: text/html;charset=iso-8859-1\r\n\r\n"
    "<p>Too many posts wait for a moderator: please try again later!";
const std::string kFloodAnswer =
    "Status: 429 Too Many Requests\r\nRetry-After: 600\r\n"
    "Content-Type: text/html;charset=iso-8859-1\r\n\r\n"
    "<p>Too many posts from your address wait for a moderator: please try again later!";

std::string commentRecord(const std::string& id, const std::string& comment) {
  return "\nAnn\n" + recordMark(useridhash(id)) + "\n" + comment + "\n";
}

std::string utc(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool haveBogofilter() {
  return ::access("/usr/bin/bogofilter", X_OK) == 0 && ::access("/usr/bin/bogoutil", X_OK) == 0;
}

class HoldQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "1");
    site.put("bugs/1", kBug);
    site.put("settings", "captcha.min_seconds = 0\n");
  }

  // Leaves captcha 7 of "red fox", made a minute ago.
  void captcha() const {
    site.put("captchas/7.png", "picture");
    site.put("captchas/7.words", "red fox\n");
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    std::time_t made = std::time(nullptr) - 60;
    timespec times[2] = {{made, 0}, {made, 0}};
    utimensat(AT_FDCWD, site.path("captchas/7.words").c_str(), times, 0);
  }

  // POSTs body to program with a fresh picture.
  Result post(const std::string& program, const std::string& body) const {
    captcha();
    Call how;
    how.env = {"REQUEST_METHOD=POST", "REMOTE_ADDR=127.0.0.2",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(body.size())};
    how.input = body;
    if (!path.empty()) how.env.push_back("PATH=" + path);
    return site.run(program, how);
  }
  Result comment(const std::string& comment, const std::string& id = "abc",
                 const std::string& extra = "") const {
    return post("notepost", "name=Ann&id=" + id + "&comment=" + comment +
                                "&captcha=red+fox&bugid=1&picture=7" + extra);
  }

  Result ctl(const std::string& command, std::vector<std::string> rest = {}) const {
    Call how;
    how.args = {command, site.vrel()};
    how.args.insert(how.args.end(), rest.begin(), rest.end());
    if (!path.empty()) how.env.push_back("PATH=" + path);
    return site.run("vrelctl", how);
  }

  // The ids of the held posts, oldest first.
  std::vector<std::string> heldIds() const {
    std::vector<std::string> ids;
    std::string listing = ctl("held").out;
    for (std::size_t at = 0; at < listing.size();) {
      std::size_t end = listing.find('\n', at);
      ids.push_back(listing.substr(at, listing.find('\t', at) - at));
      at = end + 1;
    }
    return ids;
  }

  Site site;
  // PATH of the programs run; empty: the system's default.
  std::string path;
};

// A held comment is approved with the time it was sent and its sender; a held bug takes its id
// only then; a rejected post is gone. Bad ids change nothing.
TEST_F(HoldQueue, HeldPostsAreApprovedOrRejected) {
  const std::int64_t sent = std::time(nullptr) - 3600;
  guard::HeldPost held{guard::HeldPost::Kind::kComment,
                       "1",
                       sent,
                       "127.0.0.9",
                       useridhash("abc"),
                       "the hidden field was filled in",
                       commentRecord("abc", "kept")};
  site.put("held/" + std::to_string(sent) + "-1-0", guard::heldText(held));
  ASSERT_EQ(comment("second", "abc", "&subject=x").out, kHeldAnswer);
  ASSERT_EQ(post("newticket", "title=T&details=d&captcha=red+fox&picture=7&subject=x").out,
            kHeldAnswer);
  std::vector<std::string> ids = heldIds();
  ASSERT_EQ(ids.size(), 3u) << ctl("held").out;
  Result listed = ctl("held");
  EXPECT_NE(listed.out.find(ids[0] + "\tcomment\t1\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t127.0.0.9\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\tAnn: kept\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\tbug\t-\t"), std::string::npos) << listed.out;

  auto before = site.snapshot();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"1-2-3"}, {ids[0], "9-9-9"}}) {
    EXPECT_EQ(ctl("approve", args).status, 1) << args.back();
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"../settings"}, {ids[0], ids[0]}}) {
    EXPECT_EQ(ctl("reject", args).status, 2);
  }
  EXPECT_EQ(site.snapshot(), before);

  Result approved = ctl("approve", {ids[0], ids[2]});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, ids[0] + ": comment appended to bug 1\n" + ids[2] + ": filed as bug 2\n");
  EXPECT_EQ(site.get("bugs/1"), kBug + commentRecord("abc", "kept"));
  EXPECT_EQ(site.get("bugs/2"), "T\nopen\n\n\n" + site.get("bugs/2")->substr(9, 10) + "\nd\n");
  // The comment's stored time and its post-log line are the time it was sent.
  const std::string sentField = std::string(" ").append(std::to_string(sent)).append(" ");
  EXPECT_NE(site.get("records/1")->find(sentField), std::string::npos) << *site.get("records/1");
  EXPECT_TRUE(site.get("postlog")->starts_with(utc(sent) + "\t127.0.0.9\t1\t"))
      << *site.get("postlog");
  EXPECT_TRUE(site.exists("marks"));

  EXPECT_EQ(ctl("reject", {ids[1]}).out, ids[1] + ": rejected\n");
  EXPECT_TRUE(heldIds().empty());
  EXPECT_EQ(site.get("bugs/1"), kBug + commentRecord("abc", "kept"));
  EXPECT_NE(site.get("modlog")->find("\tapprove\t"), std::string::npos) << *site.get("modlog");
  EXPECT_NE(site.get("modlog")->find("\treject\t"), std::string::npos);
}

// reject's line for a held post id that bug holds already.
std::string storedAlready(const std::string& id, const std::string& bug) {
  std::string line = "vrelctl: reject: ";
  line += id;
  line += ": stored in bug ";
  line += bug;
  line += " already (an approval cut short); it still waits: approve ";
  line += id;
  line += " takes it out of the queue\n";
  return line;
}

// An approval that a crash cut short between the append and the queue leaves the comment in both;
// check names it, reject finds it stored and leaves it, and approving again only takes it out of
// the queue, whether the record kept its identity line or lost it. The same for a bug filed from
// the queue.
TEST_F(HoldQueue, AnApprovalCutShortIsNotMadeTwice) {
  const std::int64_t sent = std::time(nullptr) - 3600;
  const std::string record = commentRecord("abc", "same words");
  site.put("settings", "captcha.min_seconds = 0\nsite.url = https://bugs.example.org/\n");
  ASSERT_EQ(comment("same+words").out, "Location: ../vrel/bugview.html?id=1\n\n");
  guard::HeldPost held{
      guard::HeldPost::Kind::kComment,  "1",   sent, "127.0.0.9", useridhash("abc"),
      "the hidden field was filled in", record};
  const std::string id = std::to_string(sent) + "-1-0";
  site.put("held/" + id, guard::heldText(held));
  EXPECT_EQ(ctl("approve", {id}).out, id + ": comment appended to bug 1\n");
  const std::string twice = kBug + record + record;
  EXPECT_EQ(site.get("bugs/1"), twice);
  const std::string sidecar = *site.get("records/1");

  for (bool lineLost : {false, true}) {
    SCOPED_TRACE(lineLost ? "identity line lost" : "identity line kept");
    site.put("held/" + id, guard::heldText(held));
    if (lineLost)
      site.put("records/1", sidecar.substr(0, sidecar.rfind('\n', sidecar.size() - 2) + 1));
    Result checked = ctl("check");
    EXPECT_NE(checked.out.find("held/" + id + ": stands in bug 1 already"), std::string::npos)
        << checked.out;
    Result rejected = ctl("reject", {id});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(rejected.err, storedAlready(id, "1"));
    EXPECT_TRUE(site.exists("held/" + id));
    Result again = ctl("approve", {id});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, id + ": comment stood in bug 1 already (an approval cut short); taken "
                              "out of the queue\n");
    EXPECT_EQ(site.get("bugs/1"), twice);
    EXPECT_TRUE(heldIds().empty());
  }

  // A bug: its held file notes the last id before the filing, and the bug is found above it.
  guard::HeldPost bug{
      guard::HeldPost::Kind::kBug,   "", sent, "127.0.0.9", "-", "the hidden field was filled in",
      "T\nopen\n\n\n2024-01-01\nd\n"};
  site.put("held/" + id, guard::heldText(bug));
  EXPECT_EQ(ctl("approve", {id}).out, id + ": filed as bug 2\n");
  bug.filingAfter = 1;
  site.put("held/" + id, guard::heldText(bug));
  EXPECT_NE(ctl("check").out.find("held/" + id + ": filed as bug 2 already"), std::string::npos);
  EXPECT_EQ(ctl("reject", {id}).err, storedAlready(id, "2"));
  EXPECT_EQ(ctl("approve", {id}).out,
            id + ": filed as bug 2 already (an approval cut short); taken out of the queue\n");
  EXPECT_EQ(site.get("bugs/lastbug"), "2\n");
  EXPECT_FALSE(site.exists("bugs/3"));
  EXPECT_TRUE(heldIds().empty());
}

// Moderators racing to approve the same held bug: one files it, the others find it gone.
TEST_F(HoldQueue, RacingApprovalsStoreAPostOnce) {
  guard::HeldPost bug{guard::HeldPost::Kind::kBug,
                      "",
                      std::time(nullptr),
                      "127.0.0.9",
                      "-",
                      "the hidden field was filled in",
                      "T\nopen\n\n\n2024-01-01\nd\n"};
  const std::string id = std::to_string(bug.sent) + "-1-0";
  site.put("held/" + id, guard::heldText(bug));
  std::vector<Result> results(8);
  std::vector<std::thread> racers;
  for (Result& result : results) {
    racers.emplace_back([&result, &id, this] { result = ctl("approve", {id}); });
  }
  for (std::thread& racer : racers) racer.join();
  int filed = 0;
  for (const Result& result : results) {
    if (result.status == 0) {
      EXPECT_EQ(result.out, id + ": filed as bug 2\n");
      ++filed;
    } else {
      // Gone before it looked, or while it waited for the lock.
      EXPECT_TRUE(result.err.starts_with("vrelctl: approve: no post " + id + " waits (") ||
                  result.err == "vrelctl: approve: " + id + ": taken out of the queue meanwhile\n")
          << result.err;
    }
  }
  EXPECT_EQ(filed, 1);
  EXPECT_EQ(site.get("bugs/lastbug"), "2\n");
  EXPECT_FALSE(site.exists("bugs/3"));
}

// Past moderation.max_held a post that would be held gets 503 and is not kept; one that passes
// is stored as ever.
TEST_F(HoldQueue, AFullQueueGivesWayOrRefuses) {
  site.put("settings",
           "captcha.min_seconds = 0\nmoderation.max_held = 1\nmoderation.max_doubtful = 1\n"
           "moderation.first_posts = on\n");
  // The honeypot's bin gives way by age, and takes no room from the others.
  EXPECT_EQ(comment("one", "abc", "&subject=x").out, kHeldAnswer);
  EXPECT_EQ(comment("two", "abc", "&subject=x").out, kHeldAnswer);
  EXPECT_EQ(ctl("held").out.find("Ann: one"), std::string::npos);
  EXPECT_EQ(comment("three").out, kHeldAnswer);
  EXPECT_EQ(heldIds().size(), 2u);
  // The full bin's most-held address is the sender's own: refused.
  Result flood = comment("four");
  EXPECT_EQ(flood.out, kFloodAnswer);
  EXPECT_EQ(flood.err, "");
  EXPECT_EQ(post("newticket", "title=T&details=www.a+www.b+www.c&captcha=red+fox&picture=7").out,
            kFloodAnswer);
  // No post of the full bin has an address to give way: the queue is full.
  for (const std::string& id : heldIds()) site.remove("held/" + id);
  guard::HeldPost old{guard::HeldPost::Kind::kComment, "1", 5, "-", "-", "filter",
                      commentRecord("abc", "old")};
  site.put("held/5-1-0", guard::heldText(old));
  Result full = comment("five");
  EXPECT_EQ(full.out, kFullAnswer);
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(heldIds(), std::vector<std::string>{"5-1-0"});
}

// With first_posts on a mark's comments wait until one is approved; the empty user id always
// waits. More links than filter.max_links hold a post whatever its mark.
TEST_F(HoldQueue, FirstPostsAndLinksAreHeld) {
  site.put("settings", "captcha.min_seconds = 0\nmoderation.first_posts = on\n");
  EXPECT_EQ(comment("hello").out, kHeldAnswer);
  EXPECT_EQ(comment("again").out, kHeldAnswer);
  EXPECT_EQ(ctl("approve", {heldIds()[0]}).status, 0);
  EXPECT_EQ(comment("known now").out, "Location: ../vrel/bugview.html?id=1\n\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(comment("anyone", "").out, kHeldAnswer);
  EXPECT_EQ(comment("http://a+www.b.example+https://c", "abc").out, kHeldAnswer);
  EXPECT_EQ(comment("http://a+https://www.b.example", "abc").out,
            "Location: ../vrel/bugview.html?id=1\n\n");
  EXPECT_EQ(post("newticket", "title=T&details=www.a+www.b+www.c&captcha=red+fox&picture=7").out,
            kHeldAnswer);
  std::string listing = ctl("held").out;
  EXPECT_NE(listing.find("\tfirst-post\t"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tlinks\tAnn: http://a"), std::string::npos) << listing;
}

// sweep drops held posts older than postlog.max_age, says so, and keeps the rest.
TEST_F(HoldQueue, SweepDropsOldHeldPosts) {
  const std::int64_t now = std::time(nullptr);
  guard::HeldPost held{guard::HeldPost::Kind::kBug,  "", now - 31 * 86400, "-", "-", "x",
                       "T\nopen\n\n\n2024-01-01\n\n"};
  site.put("held/1-1-0", guard::heldText(held));
  held.sent = now - 86400;
  site.put("held/2-1-0", guard::heldText(held));
  Result swept = ctl("sweep");
  EXPECT_EQ(swept.status, 0) << swept.err;
  EXPECT_EQ(swept.out,
            "dropped 1 held post older than postlog.max_age, as rejected (the filter learnt "
            "nothing)\n");
  EXPECT_EQ(heldIds(), std::vector<std::string>{"2-1-0"});
}

// A trained filter holds spam and passes good text, links and all; a sure spam makes its user id
// suspect until an approval; moderation teaches it, restore takes a spam training back, and a
// broken database holds nothing but what the links rule holds, and logs one line.
TEST_F(HoldQueue, TheFilterLearnsFromModeration) {
  if (!haveBogofilter()) GTEST_SKIP() << "bogofilter-bdb is not installed";
  ASSERT_EQ(ctl("init").status, 0);
  site.set("captcha.min_seconds", "0");
  site.set("filter.min_trained", "3");
  ASSERT_TRUE(site.exists("filter/wordlist.db"));
  std::vector<std::string> spam, good;
  for (int i = 0; i < 4; ++i) {
    std::string n = std::to_string(i);
    site.put("spam" + n, "cheap pills casino viagra winner prize money offer " + n + "\n");
    site.put("good" + n, "the build fails on arm64 when the linker flag is set " + n + "\n");
    spam.push_back(site.path("spam" + n));
    good.push_back(site.path("good" + n));
  }
  // Until min_trained of each kind are learnt, nothing is judged.
  std::vector<std::string> args = {"--spam"};
  args.insert(args.end(), spam.begin(), spam.end());
  EXPECT_EQ(ctl("train", args).out,
            "learnt 4 messages as spam (run 1); the filter holds 4 spam and 0 good\n");
  EXPECT_EQ(comment("cheap+pills+casino+viagra").out, "Location: ../vrel/bugview.html?id=1\n\n");
  args = {"--good"};
  args.insert(args.end(), good.begin(), good.end());
  EXPECT_EQ(ctl("train", args).status, 0);
  EXPECT_EQ(site.get("filter/counts"), "spam 4\ngood 4\n");

  Result held = comment("cheap+pills+casino+viagra+winner", "seller");
  EXPECT_EQ(held.out, kHeldAnswer);
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(comment("the+linker+fails+on+arm64").out, "Location: ../vrel/bugview.html?id=1\n\n");
  // A trained filter weighs links itself: a good text with many passes.
  EXPECT_EQ(comment("the+linker+fails+http://a+http://b+http://c").out,
            "Location: ../vrel/bugview.html?id=1\n\n");
  EXPECT_NE(ctl("held").out.find("\tfilter\t"), std::string::npos);
  // So sure a spam that its user id is suspect: whatever it sends next waits, until a
  // moderator approves one of its posts.
  EXPECT_EQ(comment("the+linker+fails+on+arm64", "seller").out, kHeldAnswer);
  EXPECT_NE(ctl("held").out.find("\tsuspect\t"), std::string::npos);
  EXPECT_EQ(comment("the+linker+fails+on+arm64", "seller", "&x=1").out, kHeldAnswer);
  std::vector<std::string> waiting = heldIds();
  ASSERT_EQ(waiting.size(), 3u);
  ASSERT_EQ(ctl("reject", {waiting[2]}).status, 0);
  waiting.pop_back();

  // Approved: learnt as good, the suspicion lifted; hidden as spam: turned over; restored:
  // forgotten.
  ASSERT_EQ(ctl("approve", {waiting[0]}).status, 0);
  EXPECT_EQ(site.get("filter/counts"), "spam 5\ngood 5\n");
  ASSERT_EQ(ctl("approve", {waiting[1]}).status, 0);
  EXPECT_EQ(site.get("filter/counts"), "spam 5\ngood 6\n");
  EXPECT_EQ(comment("the+build+fails+on+arm64", "seller").out,
            "Location: ../vrel/bugview.html?id=1\n\n");
  EXPECT_EQ(ctl("hide", {"1", "1"}).status, 0);  // plain: nothing learnt
  EXPECT_EQ(site.get("filter/counts"), "spam 5\ngood 6\n");
  Result hidden = ctl("hide", {"1", "3", "--spam"});  // the first approved one, now third
  EXPECT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_EQ(site.get("filter/counts"), "spam 6\ngood 5\n");
  EXPECT_EQ(ctl("restore", {"1", "2"}).status, 0);  // number 2 of the hidden: the spam one
  EXPECT_EQ(site.get("filter/counts"), "spam 5\ngood 5\n");
  EXPECT_NE(site.get("filter/trained")->find(" none\n"), std::string::npos);

  // A rejected post is learnt as spam, and its user id is suspect.
  EXPECT_EQ(comment("prize+money+offer+casino", "other").out, kHeldAnswer);
  EXPECT_EQ(ctl("reject", heldIds()).status, 0);
  EXPECT_EQ(site.get("filter/counts"), "spam 6\ngood 5\n");
  EXPECT_EQ(comment("the+build+fails+on+arm64", "other").out, kHeldAnswer);

  site.put("filter/wordlist.db", "not a database");
  Result broken = comment("cheap+pills+casino+viagra+winner", "third");
  EXPECT_EQ(broken.out, "Location: ../vrel/bugview.html?id=1\n\n");
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
  EXPECT_NE(broken.err.find("notepost: bogofilter exited with status 3"), std::string::npos)
      << broken.err;
  // Without a verdict of the filter the links rule stands again.
  Result links = comment("the+linker+fails+http://a+http://b+http://c", "fourth");
  EXPECT_EQ(links.out, kHeldAnswer);
  EXPECT_EQ(std::count(links.err.begin(), links.err.end(), '\n'), 1) << links.err;
}

// Without bogofilter there is no filter and no fault: a trained site judges by the other guards
// alone and logs nothing; approve, reject, train and hide --spam do their work and say so in one
// line, exit 0. A retried approve says what became of the post.
TEST_F(HoldQueue, WithoutBogofilterTheFilterIsOff) {
  site.put("nobin/.keep", "");
  path = site.path("nobin");
  ASSERT_EQ(ctl("init").status, 0);
  site.set("captcha.min_seconds", "0");
  site.set("filter.min_trained", "1");
  site.put("filter/counts", "spam 5\ngood 5\n");
  const std::string off = "the spam filter is off: bogofilter is not installed\n";

  Result passed = comment("cheap+pills+casino+viagra");
  EXPECT_EQ(passed.out, "Location: ../vrel/bugview.html?id=1\n\n");
  EXPECT_EQ(passed.err, "");
  // The links rule stands in for the filter, as while it is untrained.
  Result linked = comment("see+http://a+http://b+http://c", "other");
  EXPECT_EQ(linked.out, kHeldAnswer);
  EXPECT_EQ(linked.err, "");
  ASSERT_EQ(comment("more+http://a+http://b+http://c", "third").out, kHeldAnswer);
  std::vector<std::string> ids = heldIds();
  ASSERT_EQ(ids.size(), 2u);

  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"approve", {ids[0]}, off + ids[0] + ": comment appended to bug 1\n"},
      {"reject", {ids[1]}, off + ids[1] + ": rejected\n"},
      {"train", {"--spam", site.path("bugs/1")}, off},
      {"hide", {"1", "1", "--spam"}, "bug 1: 1 comment hidden\n" + off},
  };
  for (const Case& c : cases) {
    Result result = ctl(c.command, c.args);
    EXPECT_EQ(result.status, 0) << c.command << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.command;
    EXPECT_EQ(result.out, c.out) << c.command;
  }
  EXPECT_EQ(site.get("filter/counts"), "spam 5\ngood 5\n");
  EXPECT_FALSE(site.exists("filter/trained"));
  EXPECT_TRUE(heldIds().empty());
  EXPECT_NE(site.get("suspects").value_or(""), "") << "a rejected comment's mark is suspect";

  Result again = ctl("approve", {ids[0]});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "vrelctl: approve: no post " + ids[0] + " waits (" + site.vrel() + "held/" +
                           ids[0] +
                           "): approved, rejected or swept already, or never held; nothing was "
                           "changed\n");
}

}  // namespace
}  // namespace vrel::testing
