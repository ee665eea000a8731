// SPDX-License-Identifier: MIT
// Tests of the admission guard: bans and charges, the settling of a judged answer, the waiting
// captchas, the post-log line, and one line per fault.
#include "guard/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/cgi.h"
#include "common/hash.h"
#include "gtest/gtest.h"
#include "guard/held.h"
#include "guard/waiting.h"
#include "store/captcha.h"
#include "store/files.h"
#include "store/postlog.h"
#include "store/store.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

constexpr std::int64_t kNow = 1200;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {dir_.at("settings"), dir_.at("bans"),    dir_.at("counters"), dir_.at("captchas/"),
              dir_.at("postlog"),  dir_.at("waiting"), dir_.at("held/"),    dir_.at("marks"),
              dir_.at("suspects"), dir_.at("filter")};
    ASSERT_EQ(::mkdir(paths_.captchaDir.c_str(), 0755), 0);
    err_ = ::open(dir_.at("err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(err_, 0);
  }
  void TearDown() override { ::close(err_); }

  // A guard for one request from remote (none: a console run) at now.
  std::unique_ptr<Guard> guard(std::optional<std::string> remote, std::int64_t now = kNow) {
    CgiEnvironment env;
    env.remoteAddr = std::move(remote);
    return std::make_unique<Guard>("test", env, now, err_, paths_);
  }
  // Whether one request of action from remote is admitted.
  bool admitted(Action action, const std::string& remote, std::int64_t now = kNow) {
    return !guard(remote, now)->admit(action);
  }
  // Lays out captcha number with its tie of words, made at made.
  void picture(std::uint32_t number, const std::string& words, std::int64_t made) {
    std::ofstream(store::picturePath(paths_.captchaDir, number)) << "png";
    std::ofstream(store::tiePath(paths_.captchaDir, number)) << words << '\n';
    struct timespec times[2] = {{made, 0}, {made, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store::tiePath(paths_.captchaDir, number).c_str(), times, 0),
              0);
  }
  // The number of waiting captchas under the cap of the default settings, or under cap.
  std::uint64_t waiting(std::uint64_t cap = 10000) {
    return WaitingList(paths_.waiting, cap, kCounterLockWait).count();
  }
  // Enters pictures as waiting for client, made at kNow.
  void wait(std::initializer_list<std::uint32_t> numbers, std::uint64_t cap = 10000,
            const std::string& client = "127.0.0.9") {
    WaitingList list(paths_.waiting, cap, kCounterLockWait);
    for (std::uint32_t n : numbers) list.enter(n, ownerOf(store::parseAddress(client)), kNow, {});
  }
  std::string logged() const { return dir_.get("err"); }
  bool exists(std::string_view rel) const { return ::access(dir_.at(rel).c_str(), F_OK) == 0; }

  TempDir dir_;
  GuardPaths paths_;
  int err_ = -1;
};

TEST_F(GuardTest, WithoutSettingsNothingIsLimited) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(admitted(Action::kPicture, "127.0.0.2"));
  EXPECT_NE(::access(paths_.counters.c_str(), F_OK), 0);  // no table made for nothing
  EXPECT_EQ(logged(), "");
}

TEST_F(GuardTest, LimitsCountPerAddressAndConsoleRunsAreFree) {
  dir_.put("settings", "limit.captchas = 2/600\nlimit.comments = 1/600\n");
  EXPECT_TRUE(admitted(Action::kPicture, "127.0.0.2"));
  EXPECT_TRUE(admitted(Action::kAudio, "127.0.0.2"));  // audio counts as a captcha too
  std::optional<std::string> refused = guard("127.0.0.2", 1300)->admit(Action::kPicture);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Status: 429 Too Many Requests\r\nRetry-After: 1100\r\n"))
      << *refused;
  EXPECT_TRUE(admitted(Action::kPicture, "127.0.0.3", 1300));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard(std::nullopt)->admit(Action::kPicture));

  // All or none: a comment refused for its comments counts no wrong answer either.
  dir_.put("settings", "limit.wrong_answers = 2/600\nlimit.comments = 1/600\n");
  EXPECT_TRUE(admitted(Action::kComment, "127.0.0.4"));
  EXPECT_FALSE(admitted(Action::kComment, "127.0.0.4"));
  dir_.put("settings", "limit.wrong_answers = 2/600\nlimit.comments = 2/600\n");
  EXPECT_TRUE(admitted(Action::kComment, "127.0.0.4"));
  EXPECT_FALSE(admitted(Action::kComment, "127.0.0.4"));
}

// A refund lowers only what its own charge raised: a second refund of one request, or one
// without a charge, lowers nothing.
TEST_F(GuardTest, ARefundTakesBackItsOwnChargeOnce) {
  dir_.put("settings", "limit.comments = 2/600\n");
  std::unique_ptr<Guard> first = guard("127.0.0.5");
  ASSERT_FALSE(first->admit(Action::kComment));
  EXPECT_TRUE(admitted(Action::kComment, "127.0.0.5"));
  first->refund();
  first->refund();
  guard("127.0.0.5")->refund();  // never admitted: nothing to take back
  EXPECT_TRUE(admitted(Action::kComment, "127.0.0.5"));
  EXPECT_FALSE(admitted(Action::kComment, "127.0.0.5"));
}

TEST_F(GuardTest, BansByAddressAndMark) {
  dir_.put("bans", "address - 127.0.0.0/30\nmark - spam mark\n");
  const std::string forbidden =
      "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
      "<p>Not allowed!";
  EXPECT_EQ(guard("127.0.0.3")->admit(Action::kPicture), forbidden);
  EXPECT_EQ(guard("127.0.0.9")->admit(Action::kComment), std::nullopt);
  EXPECT_EQ(guard("127.0.0.9")->admit(Action::kComment, "spam mark"), forbidden);
  EXPECT_EQ(guard(std::nullopt)->admit(Action::kComment, "spam mark"), forbidden);
}

// A right answer is no wrong answer, a wrong one no post, and a claimed picture waits no
// longer.
TEST_F(GuardTest, JudgingSettlesTheCharges) {
  dir_.put("settings",
           "limit.wrong_answers = 1/600\nlimit.bugs = 1/600\ncaptcha.min_seconds = 0\n");
  wait({1, 2, 3, 4, 5});
  picture(1, "red fox", kNow);
  std::unique_ptr<Guard> right = guard("127.0.0.2");
  ASSERT_FALSE(right->admit(Action::kBug));
  EXPECT_EQ(right->judge({"Red Fox", "1"}).verdict, Verdict::kPass);
  EXPECT_EQ(waiting(), 4u);
  right.reset();
  // The wrong answer was taken back, so another comes in; the bug was not.
  picture(2, "red fox", kNow);
  std::unique_ptr<Guard> wrong = guard("127.0.0.2");
  std::optional<std::string> refused = wrong->admit(Action::kBug);
  ASSERT_TRUE(refused);
  EXPECT_EQ(waiting(), 4u) << "a refused request claims nothing";

  dir_.put("settings",
           "limit.wrong_answers = 1/600\nlimit.comments = 1/600\ncaptcha.min_seconds = 0\n");
  std::unique_ptr<Guard> comment = guard("127.0.0.3");
  ASSERT_FALSE(comment->admit(Action::kComment));
  EXPECT_EQ(comment->judge({"red cat", "2"}).verdict, Verdict::kWrongWords);
  EXPECT_FALSE(::access(store::tiePath(paths_.captchaDir, 2).c_str(), F_OK) == 0);
  EXPECT_EQ(waiting(), 3u);
  comment.reset();
  // The comment was taken back, the wrong answer stands.
  EXPECT_FALSE(admitted(Action::kComment, "127.0.0.3"));
  EXPECT_EQ(logged(), "");
}

TEST_F(GuardTest, WhatAnAnswerClaims) {
  dir_.put("settings", "captcha.max_age = 60\n");
  wait({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  picture(1, "red fox", kNow - 61);
  picture(2, "red fox", kNow);
  dir_.put("captchas/grim lake.txt", std::to_string(hash("grim lake")));
  struct Case {
    std::string what;
    Answer answer;
    Verdict verdict;
    std::uint64_t waiting;  // after the judgement
  } cases[] = {
      {"expired picture", {"red fox", "1"}, Verdict::kExpired, 9},
      {"no words, picture claimed", {std::nullopt, "2"}, Verdict::kWrongWords, 8},
      {"the picture used up", {"red fox", "2"}, Verdict::kUsed, 8},
      {"never made", {"red fox", "3"}, Verdict::kExpired, 8},
      {"malformed picture", {"red fox", "2x"}, Verdict::kWrong, 8},
      {"nothing to claim", {}, Verdict::kWrong, 8},
      // A settings file without captcha.five_field takes no answer by words alone.
      {"five fields", {"grim lake", std::nullopt}, Verdict::kWrong, 8},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Guard> g = guard("127.0.0.2");
    ASSERT_FALSE(g->admit(Action::kComment)) << c.what;
    EXPECT_EQ(g->judge(c.answer).verdict, c.verdict) << c.what;
    EXPECT_EQ(waiting(), c.waiting) << c.what;
  }
  EXPECT_EQ(::access(dir_.at("captchas/grim lake.txt").c_str(), F_OK), 0);
  EXPECT_EQ(logged(), "");
}

// Where the five-field form is taken, its answer uses up every picture of its words, so that
// one solved picture gives one post; with a settings file only while the newest of them is young.
TEST_F(GuardTest, FiveFieldAnswersUseUpEveryPictureOfTheirWords) {
  struct Case {
    std::string what;
    std::optional<std::string> settings;
    std::int64_t age;  // of the pictures of the words
    Verdict first;
  } cases[] = {
      {"no settings file", std::nullopt, 100000, Verdict::kPass},
      {"taken", "captcha.five_field = on\ncaptcha.max_age = 60\ncaptcha.min_seconds = 0\n", 0,
       Verdict::kPass},
      {"taken, expired", "captcha.five_field = on\ncaptcha.max_age = 60\n", 61, Verdict::kWrong},
      {"not taken", "captcha.five_field = off\ncaptcha.min_seconds = 0\n", 0, Verdict::kWrong},
  };
  for (const Case& c : cases) {
    if (c.settings) {
      dir_.put("settings", *c.settings);
    } else {
      ::unlink(paths_.settings.c_str());
    }
    ::unlink(paths_.waiting.c_str());
    wait({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (std::uint32_t number : {4u, 5u}) {
      picture(number, "red fox", kNow - c.age);
      std::string error;
      ASSERT_TRUE(store::addToIndex(paths_.captchaDir, "red fox", number, error)) << error;
    }
    picture(6, "grim lake", kNow);
    dir_.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    struct timespec times[2] = {{kNow - c.age, 0}, {kNow - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.at("captchas/red fox.txt").c_str(), times, 0), 0);
    // The pictures are spent with the answer file.
    const bool spent = c.first == Verdict::kPass;
    EXPECT_EQ(guard("127.0.0.2")->judge({"red fox", std::nullopt}).verdict, c.first) << c.what;
    for (std::uint32_t number : {4u, 5u}) {
      EXPECT_NE(::access(store::tiePath(paths_.captchaDir, number).c_str(), F_OK) == 0, spent)
          << c.what;
      EXPECT_NE(::access(store::picturePath(paths_.captchaDir, number).c_str(), F_OK) == 0, spent)
          << c.what;
    }
    EXPECT_NE(::access(store::indexPath(paths_.captchaDir, "red fox").c_str(), F_OK) == 0, spent)
        << c.what;
    EXPECT_EQ(::access(store::tiePath(paths_.captchaDir, 6).c_str(), F_OK), 0) << c.what;
    if (c.settings) {
      EXPECT_EQ(waiting(), spent ? 8u : 10u) << c.what;
    }
    // Neither the words nor a picture of them is taken twice.
    picture(5, "red fox", kNow);
    EXPECT_EQ(guard("127.0.0.2")->judge({"red fox", std::nullopt}).verdict, Verdict::kWrong)
        << c.what;
    EXPECT_EQ(guard("127.0.0.2")->judge({"red fox", "4"}).verdict,
              spent ? Verdict::kUsed : (c.age > 0 ? Verdict::kExpired : Verdict::kPass))
        << c.what;
    ::unlink(store::tiePath(paths_.captchaDir, 5).c_str());
    ::unlink(store::indexPath(paths_.captchaDir, "red fox").c_str());
    ::unlink(dir_.at("captchas/red fox.txt").c_str());
  }
  EXPECT_EQ(logged(), "");
}

// A right answer is held, never refused, when the honeypot was filled in or it came too soon;
// without a settings file nothing is held.
TEST_F(GuardTest, DoubtfulRightAnswersAreHeld) {
  struct Case {
    std::string what;
    bool settings;
    std::int64_t age;  // of the picture
    std::optional<std::string_view> honeypot;
    Judgement judgement;
  } cases[] = {
      {"in time", true, 3, std::nullopt, {Verdict::kPass, {}}},
      {"empty honeypot", true, 3, "", {Verdict::kPass, {}}},
      {"too soon", true, 2, std::nullopt, {Verdict::kHold, kHeldForHaste}},
      {"at once", true, 0, "", {Verdict::kHold, kHeldForHaste}},
      {"honeypot", true, 100, "x", {Verdict::kHold, kHeldForHoneypot}},
      {"no settings, at once", false, 0, "x", {Verdict::kPass, {}}},
  };
  for (const Case& c : cases) {
    if (c.settings) {
      dir_.put("settings", "limit.comments = 5/600\n");
    } else {
      ::unlink(paths_.settings.c_str());
    }
    picture(1, "red fox", kNow - c.age);
    EXPECT_EQ(guard("127.0.0.2")->judge({"red fox", "1", c.honeypot}), c.judgement) << c.what;
    // A wrong answer is wrong, whatever the signals.
    picture(1, "red fox", kNow);
    EXPECT_EQ(guard("127.0.0.2")->judge({"red cat", "1", c.honeypot}).verdict, Verdict::kWrongWords)
        << c.what;
  }

  // The held post is kept with the request's time, address and mark; a fault gives its count
  // back.
  dir_.put("settings", "limit.comments = 1/600\n");
  std::unique_ptr<Guard> g = guard("127.0.0.2");
  ASSERT_FALSE(g->admit(Action::kComment));
  EXPECT_EQ(g->hold(false, "7", "mark", "\nAnn\nmark\nhi\n", kHeldForHaste), Kept::kKept);
  g.reset();
  std::vector<std::string> names;
  ASSERT_TRUE(store::listDir(paths_.held, names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(parseHeld(dir_.get("held/" + names[0])),
            (HeldPost{HeldPost::Kind::kComment, "7", kNow, "127.0.0.2", "mark",
                      std::string(kHeldForHaste), "\nAnn\nmark\nhi\n"}));
  EXPECT_FALSE(admitted(Action::kComment, "127.0.0.2")) << "a held comment counts";
  paths_.held = dir_.at("settings/");  // no folder can be made there
  g = guard("127.0.0.3");
  ASSERT_FALSE(g->admit(Action::kComment));
  EXPECT_EQ(g->hold(true, "", std::nullopt, "Title\nopen\n\n\n2024-01-01\n\n", "x"), Kept::kFailed);
  g.reset();
  EXPECT_TRUE(admitted(Action::kComment, "127.0.0.3"));
  EXPECT_NE(logged().find("test: " + paths_.held), std::string::npos) << logged();
}

// With a settings file an answer comes by POST, from no other site's page.
TEST_F(GuardTest, AnswersComeByPostFromTheSiteOnly) {
  const std::string postOnly = postOnlyResponse();
  const std::string otherSite = otherSiteResponse();
  EXPECT_EQ(postOnly,
            "Status: 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: "
            "text/html;charset=iso-8859-1\r\n\r\n<p>Answers are taken by POST only!");
  EXPECT_EQ(otherSite,
            "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Form "
            "sent from another site!");
  struct Case {
    std::optional<std::string> method, origin;
    std::string withSettings;  // the response; empty: goes on
  } cases[] = {
      {"POST", std::nullopt, ""},
      {"POST", "https://bugs.example.org", ""},
      {"POST", "https://BUGS.example.org:443", ""},
      {std::nullopt, std::nullopt, ""},
      {"GET", std::nullopt, postOnly},
      {"HEAD", "https://bugs.example.org", postOnly},
      {"POST", "null", otherSite},
      {"POST", "http://bugs.example.org", otherSite},
      {"POST", "https://bugs.example.org:8443", otherSite},
      {"POST", "https://evil.example", otherSite},
  };
  for (bool present : {false, true}) {
    if (present) dir_.put("settings", "site.url = https://bugs.example.org/tracker/\n");
    for (const Case& c : cases) {
      CgiEnvironment env;
      env.method = c.method;
      env.origin = c.origin;
      std::optional<std::string> refusal = Guard("test", env, kNow, err_, paths_).screen();
      EXPECT_EQ(refusal.value_or(""), present ? c.withSettings : "")
          << c.method.value_or("-") << " " << c.origin.value_or("-");
    }
  }
  EXPECT_EQ(logged(), "");
}

// A site left with the shipped site.url is its own on any address: an answer may name the
// address it was sent to, by Host, HTTPS and a listed proxy's X-Forwarded-Proto.
TEST_F(GuardTest, AnAnswerMayNameTheAddressItCameTo) {
  dir_.put("settings", "site.url = http://127.0.0.1:8080/\nproxies = 10.0.0.0/8\n");
  const std::string otherSite = otherSiteResponse();
  struct Case {
    std::string origin;
    std::optional<std::string> host, https, proto;
    std::string peer;
    std::string out;  // empty: goes on
  } cases[] = {
      {"http://127.0.0.1:8080", "vrel.test", std::nullopt, std::nullopt, "192.0.2.1", ""},
      {"http://vrel.test", "vrel.test", std::nullopt, std::nullopt, "192.0.2.1", ""},
      {"https://vrel.test", "vrel.test:443", "on", std::nullopt, "192.0.2.1", ""},
      {"https://vrel.test", "vrel.test", std::nullopt, "https", "10.1.2.3", ""},
      {"https://vrel.test", "vrel.test", std::nullopt, "https", "192.0.2.1", otherSite},
      {"http://vrel.test", "vrel.test", std::nullopt, "https", "10.1.2.3", otherSite},
      {"http://vrel.test", "vrel.test", std::nullopt, "https", "192.0.2.1", ""},
      {"http://evil.example", "vrel.test", std::nullopt, std::nullopt, "192.0.2.1", otherSite},
      {"http://vrel.test:8081", "vrel.test:8080", std::nullopt, std::nullopt, "192.0.2.1",
       otherSite},
      {"null", "vrel.test", std::nullopt, std::nullopt, "192.0.2.1", otherSite},
      {"http://vrel.test", std::nullopt, std::nullopt, std::nullopt, "192.0.2.1", otherSite},
      {"http://vrel.test", "vrel.test/x", std::nullopt, std::nullopt, "192.0.2.1", otherSite},
  };
  for (const Case& c : cases) {
    CgiEnvironment env;
    env.method = "POST";
    env.origin = c.origin;
    env.host = c.host;
    env.https = c.https;
    env.forwardedProto = c.proto;
    env.remoteAddr = c.peer;
    std::optional<std::string> refusal = Guard("test", env, kNow, err_, paths_).screen();
    EXPECT_EQ(refusal.value_or(""), c.out)
        << c.origin << " " << c.host.value_or("-") << " " << c.proto.value_or("-") << " " << c.peer;
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(GuardTest, WaitingPlacesAreCappedAndGivenBack) {
  dir_.put("settings",
           "limit.captchas = 1/600\ncaptcha.max_outstanding = 3\ncaptcha.min_life = 0\n");
  {
    std::unique_ptr<Guard> g = guard("127.0.0.2");
    ASSERT_FALSE(g->admit(Action::kPicture));
    EXPECT_FALSE(g->takePlace(7));
    EXPECT_EQ(waiting(3), 1u);
    // Not kept: the picture was never made, and its place goes back.
  }
  EXPECT_EQ(waiting(3), 0u);
  // At the cap the client holding the most gives up its oldest picture, files and all.
  picture(1, "red fox", kNow - 10);
  picture(2, "grim lake", kNow - 20);
  picture(3, "blue cat", kNow - 30);
  dir_.put("captchas/grim lake.txt", "1");
  {
    WaitingList list(paths_.waiting, 3, kCounterLockWait);
    list.enter(3, ownerOf(store::parseAddress("127.0.0.3")), kNow - 30, {});  // oldest of all
    list.enter(2, ownerOf(store::parseAddress("127.0.0.4")), kNow - 20, {});
    list.enter(1, ownerOf(store::parseAddress("127.0.0.4")), kNow - 10, {});
  }
  {
    std::unique_ptr<Guard> g = guard("127.0.0.5");
    ASSERT_FALSE(g->admit(Action::kPicture));
    EXPECT_FALSE(g->takePlace(8));
    g->keepPlace();
  }
  EXPECT_EQ(waiting(3), 3u);
  EXPECT_FALSE(exists("captchas/2.png") || exists("captchas/2.words") ||
               exists("captchas/grim lake.txt"));
  EXPECT_TRUE(exists("captchas/1.png") && exists("captchas/3.words"));
  // An expired picture goes before any other.
  dir_.put("settings",
           "limit.captchas = 1/600\ncaptcha.max_outstanding = 3\ncaptcha.max_age = 25\n"
           "captcha.min_life = 0\n");
  {
    std::unique_ptr<Guard> g = guard("127.0.0.6");
    ASSERT_FALSE(g->admit(Action::kPicture));
    EXPECT_FALSE(g->takePlace(9));
    g->keepPlace();
  }
  EXPECT_FALSE(exists("captchas/3.png") || exists("captchas/3.words"));
  EXPECT_TRUE(exists("captchas/1.png"));

  // A list held past the wait: 503, and the captcha is not counted against the visitor.
  int held = ::open(paths_.waiting.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    std::unique_ptr<Guard> g = guard("127.0.0.7");
    ASSERT_FALSE(g->admit(Action::kPicture));
    std::optional<std::string> busy = g->takePlace(10);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->starts_with("Status: 503 Service Unavailable\r\nRetry-After: 60\r\n"))
        << *busy;
  }
  ::close(held);
  EXPECT_TRUE(admitted(Action::kPicture, "127.0.0.7"));
}

// Past limit.wrong_answers an answer to a picture is still matched: a right one passes, a
// wrong one (or one to no picture) gets the limit's 429 and uses its picture up; the other
// limits and the five-field form are refused before anything is claimed, as ever.
TEST_F(GuardTest, PastItsWrongAnswersOnlyAWrongAnswerIsRefused) {
  dir_.put("settings",
           "limit.wrong_answers = 1/600\nlimit.comments = 2/600\ncaptcha.min_seconds = 0\n"
           "captcha.five_field = on\n");
  picture(1, "red fox", kNow);
  std::unique_ptr<Guard> spent = guard("127.0.0.2");
  ASSERT_FALSE(spent->admit(Action::kComment, std::nullopt, true));
  ASSERT_EQ(spent->judge({"blue cat", "1"}).verdict, Verdict::kWrongWords);
  spent.reset();
  struct Case {
    std::string what;
    Answer answer;
    Verdict verdict;  // kTooMany: admit() refused it already when not to a picture
    bool used;        // picture 2 is used up after it
  } cases[] = {
      {"right", {"Red Fox", "2"}, Verdict::kPass, true},
      {"wrong words", {"red cat", "2"}, Verdict::kTooMany, true},
      {"no words", {std::nullopt, "2"}, Verdict::kTooMany, true},
      {"a picture never made", {"red fox", "9"}, Verdict::kTooMany, false},
      {"five fields", {"red fox", std::nullopt}, Verdict::kTooMany, false},
  };
  for (const Case& c : cases) {
    picture(2, "red fox", kNow);
    ::unlink(store::tombstoneTablePath(paths_.captchaDir).c_str());
    std::unique_ptr<Guard> g = guard("127.0.0.2");
    std::optional<std::string> refused =
        g->admit(Action::kComment, std::nullopt, c.answer.picture.has_value());
    if (!c.answer.picture) {
      ASSERT_TRUE(refused) << c.what;
      EXPECT_TRUE(refused->starts_with("Status: 429 Too Many Requests\r\nRetry-After: "));
    } else {
      ASSERT_FALSE(refused) << c.what;
      const Judgement judged = g->judge(c.answer);
      EXPECT_EQ(judged.verdict, c.verdict) << c.what;
      if (c.verdict == Verdict::kTooMany) {
        EXPECT_EQ(refusalOf(judged), tooManyResponse(judged.retryAfter)) << c.what;
        EXPECT_GT(judged.retryAfter, 0) << c.what;
      }
    }
    EXPECT_EQ(exists("captchas/2.words"), !c.used) << c.what;
  }
  // Each wrong one took its comment back and the right one kept its: one more comment, then
  // limit.comments refuses before anything is claimed, an answer to a picture too.
  EXPECT_FALSE(guard("127.0.0.2")->admit(Action::kComment, std::nullopt, true));
  EXPECT_TRUE(guard("127.0.0.2")->admit(Action::kComment, std::nullopt, true)) << "comments";
  EXPECT_EQ(logged(), "");
}

// An IPv6 client counts by its /64 and by the /56 and the /48 around it, each block with its
// multiple of the limit; "off" leaves a block uncounted, and IPv4 counts whole.
TEST_F(GuardTest, IPv6CountsByItsBlocksToo) {
  struct Case {
    std::string what;
    std::string settings;
    std::vector<std::pair<std::string, bool>> requests;  // client, admitted
  } cases[] = {
      {"each /64 its own, the /56 four, the /48 six",
       "limit.searches = 2/600\nlimit.ipv6_56 = 2\nlimit.ipv6_48 = 3\n",
       {{"2001:db8:0:100::1", true},
        {"2001:db8:0:100::2", true},
        {"2001:db8:0:100:1::", false},  // the same /64
        {"2001:db8:0:101::", true},
        {"2001:db8:0:102::", true},
        {"2001:db8:0:1ff::", false},  // a fresh /64 of a spent /56
        {"2001:db8:0:200::", true},
        {"2001:db8:0:200::1", true},
        {"2001:db8:0:201::", false},  // its /56 holds two, but the /48 six
        {"2001:db8:1::", true}}},
      {"the /56 off",
       "limit.searches = 1/600\nlimit.ipv6_56 = off\nlimit.ipv6_48 = 2\n",
       {{"2001:db8:0:100::", true}, {"2001:db8:0:101::", true}, {"2001:db8:0:ff00::", false}}},
      {"IPv4 whole",
       "limit.searches = 1/600\n",
       {{"192.0.2.1", true}, {"192.0.2.2", true}, {"192.0.2.1", false}}},
  };
  for (const Case& c : cases) {
    dir_.put("settings", c.settings);
    ::unlink(paths_.counters.c_str());
    for (const auto& [client, admit] : c.requests) {
      EXPECT_EQ(admitted(Action::kSearch, client), admit) << c.what << ": " << client;
    }
  }
  EXPECT_EQ(logged(), "");
}

// At the cap no picture younger than captcha.min_life gives way: when all are, the new one is
// refused with 503 and its captcha not counted.
TEST_F(GuardTest, YoungPicturesAreNotGivenAway) {
  dir_.put("settings",
           "limit.captchas = 1/600\ncaptcha.max_outstanding = 2\ncaptcha.min_life = 300\n");
  {
    WaitingList list(paths_.waiting, 2, kCounterLockWait);
    list.enter(1, ownerOf(store::parseAddress("127.0.0.3")), kNow - 299, {});
    list.enter(2, ownerOf(store::parseAddress("127.0.0.3")), kNow - 10, {});
  }
  picture(1, "red fox", kNow - 299);
  std::optional<std::string> busy;
  {
    std::unique_ptr<Guard> g = guard("127.0.0.5");
    ASSERT_FALSE(g->admit(Action::kPicture));
    busy = g->takePlace(8);
  }
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->starts_with("Status: 503 Service Unavailable\r\nRetry-After: 60\r\n"));
  EXPECT_TRUE(exists("captchas/1.words"));
  EXPECT_EQ(waiting(2), 2u);
  // Not counted: a second minute later it gets its picture, in the place of the one now 300 s old.
  std::unique_ptr<Guard> g = guard("127.0.0.5", kNow + 1);
  ASSERT_FALSE(g->admit(Action::kPicture));
  EXPECT_FALSE(g->takePlace(8));
  g->keepPlace();
  EXPECT_FALSE(exists("captchas/1.words"));
  EXPECT_EQ(logged(), "");
}

// Whatever the traffic, the captcha folder holds at most its waiting pictures' files (picture,
// tie, answer file, index) and the tombstone table: evicted, answered and wrong pictures leave
// no index or marker file behind.
TEST_F(GuardTest, TheCaptchaFolderStaysBounded) {
  constexpr std::uint64_t kCap = 5;
  dir_.put("settings",
           "limit.captchas = off\nlimit.wrong_answers = off\nlimit.comments = off\n"
           "captcha.max_outstanding = 5\ncaptcha.min_life = 0\ncaptcha.min_seconds = 0\n");
  const char* words[] = {"red fox", "grim lake", "blue cat"};
  for (std::uint32_t n = 1; n <= 300; ++n) {
    const std::string client = "2001:db8:" + std::to_string(n % 7) + "::1";
    const std::string text = words[n % 3];
    {
      std::unique_ptr<Guard> g = guard(client, kNow + n);
      ASSERT_FALSE(g->admit(Action::kPicture));
      ASSERT_FALSE(g->takePlace(n));
      picture(n, text, kNow + n);
      dir_.put("captchas/" + text + ".txt", std::to_string(hash(text)));
      std::string error;
      ASSERT_TRUE(store::addToIndex(paths_.captchaDir, text, n, error)) << error;
      g->keepPlace();
    }
    if (n % 4 == 0) {
      std::unique_ptr<Guard> g = guard(client, kNow + n);
      ASSERT_FALSE(g->admit(Action::kComment, std::nullopt, true));
      g->judge({n % 8 == 0 ? text : "wrong words", std::to_string(n - 1)});
    }
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(paths_.captchaDir)) {
    ++files;
  }
  EXPECT_LE(files, 4 * kCap + 1);
  EXPECT_LE(waiting(kCap), kCap);
  EXPECT_EQ(logged(), "");
}

// Contention on the counters lets nothing through uncounted: a request that cannot have the
// lock in time is refused for now, and nothing of it is judged.
TEST_F(GuardTest, ACounterTableHeldTooLongRefusesForNow) {
  dir_.put("settings", "limit.wrong_answers = 10/600\n");
  ASSERT_TRUE(admitted(Action::kComment, "127.0.0.2"));  // makes the table
  int held = ::open(paths_.counters.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (Action action : {Action::kPicture, Action::kComment, Action::kBug}) {
    std::optional<std::string> busy = guard("127.0.0.2")->admit(action);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->starts_with("Status: 503 Service Unavailable\r\nRetry-After: ")) << *busy;
  }
  ::close(held);
  EXPECT_NE(logged().find("the lock stayed taken for the whole wait"), std::string::npos)
      << logged();
}

TEST_F(GuardTest, PostLogLineOfAStoredPost) {
  guard("127.0.0.2")->logPost("12", "mark", "the record\n");
  guard(std::nullopt)->logPost("3", std::nullopt, "a header\n");
  EXPECT_EQ(
      dir_.get("postlog"),
      store::postLogLine({kNow, "127.0.0.2", "12", "mark", store::recordKey("the record\n")}) +
          store::postLogLine({kNow, "-", "3", "-", store::recordKey("a header\n")}));
  EXPECT_EQ(logged(), "");
}

// A post whose guard cannot read its files is refused before its answer is judged, with one
// line; a search goes on with a line for each.
TEST_F(GuardTest, UnreadableFilesRefuseAPostButNotASearch) {
  struct Case {
    std::string what;
    std::string path;  // made a folder, so that it cannot be read
    std::string settings;
  } cases[] = {
      {"settings", paths_.settings, ""},
      {"bans", paths_.bans, "limit.comments = 1/600\n"},
      {"counters", paths_.counters, "limit.comments = 1/600\n"},
      {"waiting", paths_.waiting, "captcha.max_outstanding = 5\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& path :
         {paths_.settings, paths_.bans, paths_.counters, paths_.waiting}) {
      ::rmdir(path.c_str());
      ::unlink(path.c_str());
    }
    if (!c.settings.empty()) dir_.put("settings", c.settings + "limit.searches = 1/600\n");
    ASSERT_EQ(::mkdir(c.path.c_str(), 0755), 0) << c.what;
    ASSERT_EQ(::ftruncate(err_, 0), 0);
    picture(1, "red fox", kNow);
    std::optional<std::string> refused = guard("127.0.0.2")->admit(Action::kComment, "x");
    EXPECT_EQ(refused, uncheckedResponse()) << c.what;
    EXPECT_TRUE(exists("captchas/1.words")) << c.what;
    std::string line = logged();
    EXPECT_TRUE(line.starts_with("test: " + c.path + ": ")) << c.what << ": " << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.what << ": " << line;
    ASSERT_EQ(::ftruncate(err_, 0), 0);
    // A search takes no picture off the waiting list, so it never reads it.
    EXPECT_FALSE(guard("127.0.0.2")->admit(Action::kSearch)) << c.what;
    const std::string lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.what == "waiting" ? 0 : 1)
        << c.what << ": " << lines;
  }
}

TEST_F(GuardTest, FaultsAfterAdmissionCostOneLineEach) {
  dir_.put("settings", "limit.comments = 1/600\nlimit.comments = oops\ncaptcha.min_seconds = 0\n");
  ASSERT_EQ(::mkdir(paths_.postLog.c_str(), 0755), 0);  // the post log cannot be written
  picture(1, "red fox", kNow);
  std::unique_ptr<Guard> g = guard("127.0.0.2");
  EXPECT_FALSE(g->admit(Action::kComment, "x"));
  EXPECT_EQ(g->judge({"red fox", "1"}).verdict, Verdict::kPass);
  g->refund();
  g->logPost("1", "x", "record\n");
  g.reset();
  std::string lines = logged();
  // The malformed line and the post log.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_NE(lines.find("test: " + paths_.settings + ":2: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("test: " + paths_.postLog + ": "), std::string::npos) << lines;
}

}  // namespace
}  // namespace vrel::guard
