// SPDX-License-Identifier: MIT
// Black-box tests of notepost's six-field form and of the guards in front of every answer: the
// picture's tie, expiry, bans, per-address limits, removed bugs, a held lock, the post log, and
// the guards' own file faults.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/cgi.h"
#include "common/digest.h"
#include "common/hash.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "store/postlog.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
const std::string kBug = bugFile({"title", "status", "reporter", "component", "date", "details"});
const std::string kRemoved = bugFile({"title", "removed", "reporter", "component", "date", ""});
const std::string kIncorrect = kHeader + "Captcha incorrect";
const std::string kNoBug = kHeader + "<p>Unable to find bug!";
const std::string kNotSaved = kHeader + "<p>Unable to save comment!";
const std::string kForbidden =
    "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Not allowed!";
// The refusals of an answer to a picture.
const std::string kRefusedStart =
    "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n";
const std::string kWrongWords = kRefusedStart + "<p>Captcha words did not match the picture!";
const std::string kExpiredPicture = kRefusedStart + "<p>Captcha expired: the picture is too old!";
const std::string kUsedPicture =
    kRefusedStart + "<p>Captcha used already: each picture takes one answer!";
const std::string kTooManyEnd = "\r\n\r\n<p>Too many requests, try again later!";

using Snapshot = std::map<std::string, std::string>;

std::string redirect(const std::string& bugid) {
  return "Location: ../vrel/bugview.html?id=" + bugid + "\n\n";
}

std::string record(const std::string& name, const std::string& id, const std::string& comment) {
  return "\n" + name + "\n" + recordMark(useridhash(id)) + "\n" + comment + "\n";
}

std::string form(const std::string& comment, const std::string& captcha, const std::string& bugid,
                 const std::optional<std::string>& picture, const std::string& id = "abc") {
  std::string text =
      "name=Ann&id=" + id + "&comment=" + comment + "&captcha=" + captcha + "&bugid=" + bugid;
  if (picture) text += "&picture=" + *picture;
  return text;
}

// The snapshot without names, and without records/: the identity lines hold the time of the run.
Snapshot without(Snapshot files, std::initializer_list<std::string> names) {
  for (const std::string& name : names) files.erase(name);
  std::erase_if(files, [](const auto& file) {
    return file.first == "records" || file.first.starts_with("records/");
  });
  return files;
}

class NotepostGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "12345");
    site.put("bugs/1", kBug);
    site.put("bugs/12345", kBug);
    site.put("bugs/2", kRemoved);
    captcha(7, "red fox", 0);
  }

  // Leaves captcha number with its picture, audio, tie (made age seconds ago) and answer file.
  void captcha(std::uint32_t number, const std::string& words, std::int64_t age) {
    const std::string n = std::to_string(number);
    site.put("captchas/" + n + ".png", "picture");
    site.put("captchas/" + n + ".wav", "audio");
    site.put("captchas/" + n + ".words", words + "\n");
    site.put("captchas/" + words + ".txt", std::to_string(hash(words)));
    std::time_t made = std::time(nullptr) - age;
    timespec times[2] = {{made, 0}, {made, 0}};
    utimensat(AT_FDCWD, site.path("captchas/" + n + ".words").c_str(), times, 0);
  }
  bool captchaGone(std::uint32_t number) const {
    const std::string n = std::to_string(number);
    return !site.exists("captchas/" + n + ".png") && !site.exists("captchas/" + n + ".wav") &&
           !site.exists("captchas/" + n + ".words");
  }

  Result post(const std::string& query, const std::string& address = "") const {
    Call how;
    how.query = query;
    if (!address.empty()) how.env.push_back("REMOTE_ADDR=" + address);
    return site.run("notepost", how);
  }

  Site site;
};

TEST_F(NotepostGuards, APictureTakesOnlyItsOwnWordsAndOnlyOnce) {
  struct Case {
    std::string what;
    std::string captcha;
    std::string bugid;
    std::string out;
  } cases[] = {
      {"exact", "red+fox", "1", redirect("1")},
      {"case and spaces", "+Red++FOX+", "1", redirect("1")},
      {"escaped tab", "red%09fox", "1", redirect("1")},
      {"long bug id", "red+fox", "12345", redirect("12345")},
      {"other words", "red+cat", "1", kWrongWords},
      {"no answer", "", "1", kWrongWords},
      {"a right answer to a missing bug", "red+fox", "9", kNoBug},
      {"a removed bug", "red+fox", "2", kNoBug},
      {"19 digits", "red+fox", std::string(19, '1'), kNoBug},
  };
  for (const Case& c : cases) {
    captcha(7, "red fox", 0);
    Snapshot before = site.snapshot();
    Result result = post(form("hi", c.captcha, c.bugid, "7"));
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.status, c.out == redirect(c.bugid) ? 0 : 1) << c.what;
    // Right or wrong, the picture is used up, with its words' answer file.
    EXPECT_TRUE(captchaGone(7)) << c.what;
    EXPECT_FALSE(site.exists("captchas/red fox.txt")) << c.what;
    Snapshot expected = without(before, {"captchas/7.png", "captchas/7.wav", "captchas/7.words",
                                         "captchas/red fox.txt", "postlog"});
    if (c.out == redirect(c.bugid)) expected["bugs/" + c.bugid] += record("Ann", "abc", "hi");
    // The tombstone that tells a later answer "used", in its table.
    EXPECT_EQ(without(site.snapshot(), {"postlog", "captchas/tombstones.used"}), expected)
        << c.what;
    // A second answer to the same picture is refused, the right one too.
    EXPECT_EQ(post(form("again", "red+fox", "1", "7")).out, kUsedPicture) << c.what;
    site.remove("captchas/tombstones.used");
  }
}

TEST_F(NotepostGuards, RefusalsThatTouchNoPicture) {
  // Five fields keep their four-digit ids; a picture number that is no number finds no tie.
  struct Case {
    std::string query;
    std::string out;
  } cases[] = {
      {form("hi", "red+fox", "12345", std::nullopt), kNoBug},
      {form("hi", "red+fox", "1", "abc"), kIncorrect},
      {form("hi", "red+fox", "1", "4294967296"), kIncorrect},
      {form("hi", "red+fox", "1", ""), kIncorrect},
      // Neither tie nor tombstone: expired, as far as anyone can tell.
      {form("hi", "red+fox", "1", "8"), kExpiredPicture},
  };
  for (const Case& c : cases) {
    captcha(7, "red fox", 0);
    Snapshot before = site.snapshot();
    Result result = post(c.query);
    EXPECT_EQ(result.out, c.out) << c.query;
    // The five-field refusal of the bug id has used the answer file up, as it always did.
    if (c.out == kNoBug) before.erase("captchas/red fox.txt");
    EXPECT_EQ(site.snapshot(), before) << c.query;
  }
}

TEST_F(NotepostGuards, PicturesOfTheSameWordsKeepTheirOwnAnswers) {
  captcha(8, "red fox", 0);
  EXPECT_EQ(post(form("one", "red+fox", "1", "7")).out, redirect("1"));
  EXPECT_EQ(post(form("two", "red+fox", "1", "8")).out, redirect("1"));
  EXPECT_EQ(site.get("bugs/1"), kBug + record("Ann", "abc", "one") + record("Ann", "abc", "two"));
}

TEST_F(NotepostGuards, AnAnswerPastItsAgeIsWrong) {
  site.put("settings", "captcha.max_age = 60\n");
  captcha(7, "red fox", 120);
  EXPECT_EQ(post(form("late", "red+fox", "1", "7")).out, kExpiredPicture);
  EXPECT_TRUE(captchaGone(7));
  captcha(7, "red fox", 30);
  EXPECT_EQ(post(form("in time", "red+fox", "1", "7")).out, redirect("1"));
  // Without a settings file answers do not expire.
  site.remove("settings");
  captcha(7, "red fox", 100000);
  EXPECT_EQ(post(form("old", "red+fox", "1", "7")).out, redirect("1"));
}

// With a settings file an answer comes by POST from the site's own pages, and by picture unless
// the five-field form is turned on; where it is taken, it spends every picture of its words.
TEST_F(NotepostGuards, WithSettingsTheDoorIsClosed) {
  const std::string postOnly = std::string("Status: 405 Method Not Allowed\r\nAllow: POST\r\n") +
                               "Content-Type: text/html;charset=iso-8859-1\r\n\r\n" +
                               "<p>Answers are taken by POST only!";
  const std::string otherSite = std::string("Status: 403 Forbidden\r\n") +
                                "Content-Type: text/html;charset=iso-8859-1\r\n\r\n" +
                                "<p>Form sent from another site!";
  site.put("settings", "site.url = https://bugs.example.org/tracker/\n");
  site.put("captchas/red fox.numbers", "7\n");
  auto send = [this](const std::string& program, const std::string& method, const std::string& body,
                     const std::optional<std::string>& origin) {
    Call how;
    how.env = {"REQUEST_METHOD=" + method, "REMOTE_ADDR=127.0.0.2"};
    if (origin) how.env.push_back("HTTP_ORIGIN=" + *origin);
    if (method == "POST") {
      how.env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
      how.env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
      how.input = body;
    } else {
      how.query = body;
    }
    return site.run(program, how);
  };
  struct Case {
    std::string program, method, body;
    std::optional<std::string> origin;
    std::string out;
  } refused[] = {
      {"notepost", "GET", form("hi", "red+fox", "1", "7"), std::nullopt, postOnly},
      {"notepost", "HEAD", form("hi", "red+fox", "1", std::nullopt), std::nullopt, postOnly},
      {"newticket", "GET", "title=t&captcha=red+fox&picture=7", std::nullopt, postOnly},
      {"notepost", "POST", form("hi", "red+fox", "1", "7"), "null", otherSite},
      {"notepost", "POST", form("hi", "red+fox", "1", "7"), "https://evil.example", otherSite},
      {"newticket", "POST", "title=t&captcha=red+fox&picture=7", "http://bugs.example.org",
       otherSite},
      {"notepost", "POST", form("hi", "red+fox", "1", std::nullopt), std::nullopt, kIncorrect},
  };
  for (const Case& c : refused) {
    // The counters aside (a refused five-field answer counts as wrong), nothing changes.
    Snapshot before = without(site.snapshot(), {"counters"});
    Result result = send(c.program, c.method, c.body, c.origin);
    EXPECT_EQ(result.out, c.out) << c.program << " " << c.method << " " << c.body;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(without(site.snapshot(), {"counters"}), before)
        << c.program << " " << c.method << " " << c.body;
  }
  site.put("settings",
           "site.url = https://bugs.example.org/tracker/\ncaptcha.five_field = on\n"
           "captcha.min_seconds = 0\n");
  EXPECT_EQ(send("notepost", "POST", form("five", "red+fox", "1", std::nullopt),
                 "https://BUGS.example.org:443")
                .out,
            redirect("1"));
  // The picture of those words is spent too: one solved picture, one post.
  EXPECT_TRUE(captchaGone(7));
  EXPECT_FALSE(site.exists("captchas/red fox.numbers"));
  EXPECT_EQ(send("notepost", "POST", form("again", "red+fox", "1", "7"), std::nullopt).out,
            kUsedPicture);
  EXPECT_EQ(site.get("bugs/1"), kBug + record("Ann", "abc", "five"));
}

// A right answer with a filled honeypot, or sent too soon, keeps its post for a moderator: 202,
// nothing shown, nothing lost.
TEST_F(NotepostGuards, DoubtfulPostsAreHeldWhole) {
  const std::string held = std::string("Status: 202 Accepted\r\n") +
                           "Content-Type: text/html;charset=iso-8859-1\r\n\r\n" +
                           "<p>Thank you: your post waits for a moderator!";
  site.put("settings", "limit.comments = 5/3600\n");
  struct Case {
    std::string program, body;
    std::int64_t age;
    std::string out, kind, reason, kept;
  } cases[] = {
      {"notepost", form("bot", "red+fox", "1", "7") + "&subject=http%3A%2F%2Fx", 10, held,
       "comment", "honeypot", "\nbug 1\n" + record("Ann", "abc", "bot")},
      {"notepost", form("quick", "red+fox", "12345", "7") + "&subject=", 1, held, "comment",
       "haste", "\nbug 12345\n" + record("Ann", "abc", "quick")},
      {"newticket", "title=T&details=d&captcha=red+fox&picture=7&subject=x", 10, held, "bug",
       "honeypot", "\nbug \n"},
      {"notepost", form("quick", "red+fox", "2", "7"), 0, kNoBug, "", "", ""},
  };
  for (const Case& c : cases) {
    captcha(7, "red fox", c.age);
    Call how;
    how.env = {"REQUEST_METHOD=POST", "REMOTE_ADDR=127.0.0.2",
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(c.body.size())};
    how.input = c.body;
    Snapshot before = site.snapshot();
    Result result = site.run(c.program, how);
    EXPECT_EQ(result.out, c.out) << c.body;
    EXPECT_EQ(result.err, "") << c.body;
    EXPECT_TRUE(captchaGone(7)) << c.body;
    std::vector<std::string> added;
    for (const auto& [name, bytes] : site.snapshot()) {
      if (name.starts_with("held/") && !before.contains(name)) added.push_back(bytes);
    }
    EXPECT_EQ(site.get("bugs/1"), kBug) << c.body;
    EXPECT_FALSE(site.exists("bugs/12346") || site.exists("postlog")) << c.body;
    if (c.kind.empty()) {
      EXPECT_TRUE(added.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(added.size(), 1u) << c.body;
    EXPECT_TRUE(added[0].starts_with("file:vrel held 1\nkind " + c.kind + "\n")) << added[0];
    EXPECT_NE(added[0].find("\naddress 127.0.0.2\n"), std::string::npos) << added[0];
    EXPECT_NE(added[0].find("\nreason " + c.reason + "\n"), std::string::npos) << added[0];
    EXPECT_NE(added[0].find(c.kept.substr(0, c.kept.find('\n', 1) + 1)), std::string::npos);
    if (c.kind == "bug") {
      EXPECT_NE(added[0].find("\nT\nopen\n\n\n"), std::string::npos) << added[0];
      EXPECT_TRUE(added[0].ends_with("\nd\n")) << added[0];
      continue;
    }
    // The record as it would have been stored.
    EXPECT_TRUE(added[0].ends_with(c.kept.substr(c.kept.find('\n', 1)))) << added[0];
  }
}

TEST_F(NotepostGuards, BannedSendersAreRefusedBeforeTheAnswer) {
  site.put("bans", "address - 10.0.0.0/8\nmark - " + useridhash("spammer") + "\n" + "mark 1 " +
                       useridhash("ended") + "\n");
  struct Case {
    std::string query;
    std::string address;
    std::string out;
  } cases[] = {
      {form("hi", "red+fox", "1", "7"), "10.1.2.3", kForbidden},
      {form("hi", "red+fox", "1", std::nullopt), "10.1.2.3", kForbidden},
      {form("hi", "red+fox", "1", "7", "spammer"), "127.0.0.2", kForbidden},
      {form("hi", "red+fox", "1", std::nullopt, "spammer"), "", kForbidden},
      {form("hi", "red+fox", "1", "7", "ended"), "127.0.0.2", redirect("1")},
      {form("hi", "red+fox", "1", "7"), "11.1.2.3", redirect("1")},
  };
  for (const Case& c : cases) {
    captcha(7, "red fox", 0);
    Snapshot before = site.snapshot();
    Result result = post(c.query, c.address);
    EXPECT_EQ(result.out, c.out) << c.query << " from " << c.address;
    if (c.out == kForbidden) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(site.snapshot(), before) << c.query;
    }
  }
}

TEST_F(NotepostGuards, LimitsRefuseWithNothingUsedUp) {
  site.put("settings",
           "limit.wrong_answers = 2/600\nlimit.comments = 3/3600\ncaptcha.min_seconds = 0\n");
  // Right answers are no wrong answers.
  for (int i = 0; i < 3; ++i) {
    captcha(7, "red fox", 0);
    EXPECT_EQ(post(form("ok", "red+fox", "1", "7"), "127.0.0.2").out, redirect("1")) << i;
  }
  captcha(7, "red fox", 0);
  Snapshot before = site.snapshot();
  Result full = post(form("fourth", "red+fox", "1", "7"), "127.0.0.2");
  EXPECT_TRUE(full.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: ")) << full.out;
  EXPECT_TRUE(full.out.ends_with(kTooManyEnd)) << full.out;
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(without(site.snapshot(), {"counters"}), without(before, {"counters"}));

  // Wrong answers from another address: two are judged, the third is refused unjudged.
  for (int i = 0; i < 2; ++i) {
    captcha(7, "red fox", 0);
    EXPECT_EQ(post(form("bad", "red+cat", "1", "7"), "127.0.0.3").out, kWrongWords) << i;
  }
  captcha(7, "red fox", 0);
  before = site.snapshot();
  Result limited = post(form("right", "red+fox", "1", std::nullopt), "127.0.0.3");
  EXPECT_TRUE(limited.out.starts_with("Status: 429")) << limited.out;
  EXPECT_EQ(without(site.snapshot(), {"counters"}), without(before, {"counters"}));
  // A third address, and a run without one, are not held back.
  EXPECT_EQ(post(form("other", "red+fox", "1", "7"), "127.0.0.4").out, redirect("1"));
  captcha(7, "red fox", 0);
  EXPECT_EQ(post(form("console", "red+fox", "1", "7")).out, redirect("1"));
}

TEST_F(NotepostGuards, EachAcceptedCommentIsLogged) {
  EXPECT_EQ(post(form("first", "red+fox", "1", "7"), "127.0.0.2").out, redirect("1"));
  captcha(7, "red fox", 0);
  EXPECT_EQ(post(form("second", "red+fox", "12345", "7", "%3Cme%3E")).out, redirect("12345"));
  EXPECT_EQ(post(form("refused", "red+fox", "1", "7")).out, kUsedPicture);
  std::string log = site.get("postlog").value_or("");
  std::regex line(
      "20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\t([^\t]*)\t([0-9]+)\t([^\t]*)\t"
      "([0-9a-f]{16})\t([0-9]+)\n");
  std::vector<std::vector<std::string>> fields;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    fields.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5]});
  }
  EXPECT_EQ(fields, (std::vector<std::vector<std::string>>{
                        // The serial of each record in its bug: the first comment of each.
                        {"127.0.0.2", "1", useridhash("abc"),
                         store::recordKey(record("Ann", "abc", "first")), "0"},
                        {"-", "12345", useridhash("%3Cme%3E"),
                         store::recordKey(record("Ann", "%3Cme%3E", "second")), "0"},
                    }))
      << log;
}

// A lock held by a hung process delays a post by the bounded wait only, and stores nothing.
TEST_F(NotepostGuards, AHeldLockRefusesAfterABoundedWait) {
  int held = open(site.path("bugs/1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  Result result = post(form("waits", "red+fox", "1", "7"));
  auto took = std::chrono::steady_clock::now() - start;
  close(held);
  // 503 with a text of its own since a lock not had in time is the server's fault.
  EXPECT_EQ(
      result.out,
      "Status: 503 Service Unavailable\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>The "
      "bug is busy: the comment was not saved. Please try again in a moment!");
  EXPECT_EQ(result.status, 1);
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(site.get("bugs/1"), kBug);
  EXPECT_FALSE(site.exists("postlog"));
}

// The guards' files failing: one that the guard cannot read refuses the post for now, with the
// picture left unanswered; a malformed line and a post log that cannot be written let it
// through. Each fault leaves one line for the error log.
TEST_F(NotepostGuards, GuardFaultsLeaveOneLine) {
  struct Case {
    std::string what;
    std::function<void()> fault;
    std::string logged;  // found in the one line
    bool refused;
  } cases[] = {
      {"counters unwritable",
       [&] {
         site.put("settings", "limit.comments = 5/3600\ncaptcha.min_seconds = 0\n");
         site.put("counters/in-the-way", "");
       },
       "counters", true},
      {"settings unreadable", [&] { site.put("settings/in-the-way", ""); }, "settings", true},
      {"settings malformed",
       [&] { site.put("settings", "limit.comments = lots\ncaptcha.min_seconds = 0\n"); },
       "settings:1", false},
      {"post log unwritable", [&] { site.put("postlog/in-the-way", ""); }, "postlog", false},
  };
  for (const Case& c : cases) {
    site.remove("settings");
    site.remove("counters");
    site.remove("postlog");
    c.fault();
    // Made a while ago: captcha.min_seconds holds nothing back.
    captcha(7, "red fox", 5);
    std::string before = site.get("bugs/1").value_or("");
    Result result = post(form("through", "red+fox", "1", "7"), "127.0.0.2");
    if (c.refused) {
      EXPECT_EQ(result.out, uncheckedResponse()) << c.what;
      EXPECT_EQ(result.status, 1) << c.what;
      EXPECT_EQ(site.get("bugs/1"), before) << c.what;
      EXPECT_TRUE(site.exists("captchas/7.words")) << c.what;
    } else {
      EXPECT_EQ(result.out, redirect("1")) << c.what;
      EXPECT_EQ(result.status, 0) << c.what;
      EXPECT_EQ(site.get("bugs/1"), before + record("Ann", "abc", "through")) << c.what;
    }
    EXPECT_TRUE(result.err.starts_with("notepost: ")) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.logged), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << c.what << ": " << result.err;
  }
}

// Malformed settings fall back to the defaults, so a typo weakens no guard.
TEST_F(NotepostGuards, MalformedSettingsTakeTheDefaults) {
  site.put("settings", "limit.wrong_answers = ten\n");
  for (int i = 0; i < 10; ++i) {
    captcha(7, "red fox", 0);
    EXPECT_EQ(post(form("bad", "red+cat", "1", "7"), "127.0.0.5").out, kWrongWords) << i;
  }
  captcha(7, "red fox", 0);
  Result limited = post(form("bad", "red+cat", "1", "7"), "127.0.0.5");
  EXPECT_TRUE(limited.out.starts_with("Status: 429")) << limited.out;
  // Judged all the same, as a right answer past the limit would be: one answer per picture.
  EXPECT_TRUE(captchaGone(7));
}

}  // namespace
}  // namespace vrel::testing
