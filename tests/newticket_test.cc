// SPDX-License-Identifier: MIT
// Black-box tests of newticket: a filed bug and its traces, every refusal with the data
// directory checked before and after, the guards, and racing filings beside vrelctl new.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/cgi.h"
#include "common/utctime.h"
#include "gtest/gtest.h"
#include "store/captcha.h"
#include "store/postlog.h"
#include "testing/helpers.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kFormType = "CONTENT_TYPE=application/x-www-form-urlencoded";
const std::string kRefused =
    "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n";
const std::string kWrongWords = kRefused + "<p>Captcha words did not match the picture!";
const std::string kExpired = kRefused + "<p>Captcha expired: the picture is too old!";

std::string redirect(int id) {
  return "Status: 302 Found\r\nLocation: ../vrel/bugview.html?id=" + std::to_string(id) +
         "\r\n\r\n";
}

// Today's date in UTC as the header's fifth line holds it.
std::string today() { return utcText(std::time(nullptr)).substr(0, 10); }

using Snapshot = std::map<std::string, std::string>;

Result vrelctl(const Site& site, std::vector<std::string> args) {
  return site.ctl(std::move(args));
}

class NewticketRun : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "2");
    site.put("bugs/1", "one\nopen\n\n\n2026-01-01\n\n");
    site.put("bugs/2", "two\nopen\n\n\n2026-01-01\n\n");
    picture(7, "red fox");
  }

  // Leaves captcha number's picture, answer file and tie of words.
  void picture(int number, const std::string& words) {
    site.put("captchas/" + std::to_string(number) + ".png", "png");
    site.put("captchas/" + words + ".txt", "1");
    site.put("captchas/" + std::to_string(number) + ".words", words + "\n");
  }

  Call post(const std::string& body, std::vector<std::string> env = {}) {
    Call how;
    how.env = {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=" + std::to_string(body.size())};
    for (std::string& entry : env) how.env.push_back(std::move(entry));
    how.input = body;
    return how;
  }
  Result run(const Call& how) { return site.run("newticket", how); }

  // The snapshot with the files of captcha 7 gone, as every judged answer leaves it; the
  // tombstone table, which tells a later answer "used", is left out (see tombstoned()).
  static Snapshot usedUp(Snapshot before) {
    before.erase("captchas/7.png");
    before.erase("captchas/7.words");
    before.erase("captchas/red fox.txt");
    before.erase("captchas/tombstones.used");
    return before;
  }
  // The snapshot without the tombstone table.
  static Snapshot untabled(Snapshot files) {
    files.erase("captchas/tombstones.used");
    return files;
  }
  bool tombstoned(std::uint32_t number) {
    return store::hasTombstone(site.path("captchas/"), number, std::time(nullptr), std::nullopt);
  }

  Site site;
};

TEST_F(NewticketRun, FilesTheNextIdAndRedirects) {
  Snapshot before = site.snapshot();
  Result result =
      run(post("title=Caf%E9+%3Cb%3E+crashes&component=ui&reporter=Ann&details=1%0D%0A2+C%3A%5Cnew&"
               "captcha=Red+Fox&picture=7",
               {"REMOTE_ADDR=127.0.0.9"}));
  EXPECT_EQ(result.out, redirect(3));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string header =
      "Caf\xE9 &lt;b&gt; crashes\nopen\nAnn\nui\n" + today() + "\n1\\n2 C:&#92;new\n";
  EXPECT_EQ(site.get("bugs/3"), header);
  EXPECT_EQ(site.get("bugs/lastbug"), "3\n");
  std::optional<std::string> log = site.get("postlog");
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  std::optional<store::PostLogEntry> entry =
      store::parsePostLogLine(std::string_view(*log).substr(0, log->size() - 1));
  ASSERT_TRUE(entry) << *log;
  EXPECT_EQ(entry->address, "127.0.0.9");
  EXPECT_EQ(entry->bug, "3");
  EXPECT_EQ(entry->mark, "-");
  EXPECT_EQ(entry->key, store::recordKey(header));

  Snapshot after = usedUp(before);
  after["bugs/3"] = "file:" + header;
  after["bugs/lastbug"] = "file:3\n";
  after["postlog"] = "file:" + *log;
  after["bugs/lastbug.lock"] = "file:";
  EXPECT_EQ(untabled(site.snapshot()), after);
  EXPECT_TRUE(tombstoned(7));
}

// Each refusal: its exact bytes, and the data directory as it was but for a picture that a
// judged answer used up.
TEST_F(NewticketRun, Refusals) {
  const std::string ok = "&captcha=red+fox&picture=7";
  struct Case {
    std::string body;
    std::string out;
    bool judged;  // the answer was looked at, so the picture is gone
  } cases[] = {
      {"component=c" + ok, kRefused + "<p>Title missing!", false},
      {"title=" + ok, kRefused + "<p>Title missing!", false},
      {"title=%20%01" + ok, kRefused + "<p>Title missing!", false},
      {"title=" + std::string(201, 't') + ok, kRefused + "<p>Title too long!", false},
      {"title=t&component=" + std::string(61, 'c') + ok, kRefused + "<p>Component too long!",
       false},
      {"title=t&reporter=" + std::string(61, 'r') + ok, kRefused + "<p>Reporter too long!", false},
      {"title=t&details=" + std::string(4001, 'd') + ok, kRefused + "<p>Details too long!", false},
      {"title=t&captcha=red+cat&picture=7", kWrongWords, true},
      // No answer to judge: the picture stays, as it does for comments.
      {"title=t&captcha=&picture=7", kRefused + "Captcha incorrect", false},
      {"title=t&captcha=red+fox&picture=8", kExpired, false},
      {"title=t&captcha=red+fox", kRefused + "Captcha incorrect", false},
      {"title=t&captcha=red+fox&picture=07x", kRefused + "Captcha incorrect", false},
      {"title=t&captcha=" + std::string(25, 'r') + "&picture=7", kRefused + "Captcha incorrect",
       false},
  };
  for (const Case& c : cases) {
    Snapshot before = site.snapshot();
    Result result = run(post(c.body));
    EXPECT_EQ(result.out, c.out) << c.body.substr(0, 60);
    EXPECT_EQ(result.status, 1) << c.body.substr(0, 60);
    EXPECT_EQ(result.err, "") << c.body.substr(0, 60);
    Snapshot after = untabled(site.snapshot());
    after.erase("counters");
    EXPECT_EQ(after, c.judged ? usedUp(before) : untabled(before)) << c.body.substr(0, 60);
    EXPECT_EQ(tombstoned(7), c.judged) << c.body.substr(0, 60);
    site.remove("captchas/tombstones.used");
    picture(7, "red fox");
  }

  // The body's own faults.
  Snapshot before = site.snapshot();
  Call large = post("title=t" + ok);
  large.env[2] = "CONTENT_LENGTH=16385";
  large.input = std::string(16385, 'x');
  EXPECT_EQ(run(large).out,
            "Status: 413 Content Too Large\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
            "<p>Request too large!");
  Call cut = post("title=t" + ok);
  cut.input.pop_back();
  EXPECT_EQ(run(cut).out, kRefused + "Captcha incorrect");
  // A bug is never filed from an address: a GET's query is no form.
  Call get;
  get.query = "title=t" + ok;
  get.env = {"REQUEST_METHOD=GET"};
  EXPECT_EQ(run(get).out, kRefused + "<p>Title missing!");
  EXPECT_EQ(site.snapshot(), before);

  // The right answer on an expired picture is wrong, and uses it up.
  site.put("settings", "captcha.max_age = 1\ncaptcha.min_seconds = 0\n");
  site.put("captchas/7.words", "red fox\n");
  ASSERT_EQ(::utime(site.path("captchas/7.words").c_str(), nullptr), 0);
  struct utimbuf old {};
  old.actime = old.modtime = std::time(nullptr) - 10;
  ASSERT_EQ(::utime(site.path("captchas/7.words").c_str(), &old), 0);
  EXPECT_EQ(run(post("title=t" + ok)).out, kExpired);
  EXPECT_FALSE(site.exists("captchas/7.words"));
  EXPECT_FALSE(site.exists("bugs/3"));
}

TEST_F(NewticketRun, BansAndLimits) {
  const std::string body = "title=t&captcha=red+fox&picture=7";
  site.put("bans", "address - 10.0.0.0/8\n");
  site.put("settings",
           "limit.bugs = 2/86400\nlimit.wrong_answers = 3/600\ncaptcha.min_seconds = 0\n");
  Snapshot before = site.snapshot();
  Result banned = run(post(body, {"REMOTE_ADDR=10.1.2.3"}));
  EXPECT_EQ(banned.out,
            "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
            "<p>Not allowed!");
  EXPECT_EQ(banned.status, 1);
  EXPECT_EQ(site.snapshot(), before);

  // Two bugs a day from one address; a wrong answer is no filed bug.
  const std::vector<std::string> from = {"REMOTE_ADDR=192.0.2.5"};
  EXPECT_EQ(run(post("title=t&captcha=no&picture=7", from)).out, kWrongWords);
  for (int id = 3; id <= 4; ++id) {
    picture(7, "red fox");
    EXPECT_EQ(run(post(body, from)).out, redirect(id));
  }
  picture(7, "red fox");
  Result over = run(post(body, from));
  EXPECT_TRUE(over.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: ")) << over.out;
  EXPECT_TRUE(over.out.ends_with("<p>Too many requests, try again later!"));
  EXPECT_TRUE(site.exists("captchas/7.words")) << "a refused request judges no answer";
  EXPECT_FALSE(site.exists("bugs/5"));
  // Another address has its own count.
  EXPECT_EQ(run(post(body, {"REMOTE_ADDR=192.0.2.6"})).out, redirect(5));
}

// A store fault is 500 with one log line; bug files the server may not write have a text of
// their own, as no retry helps until the admin mends them.
TEST_F(NewticketRun, StoreFaultsRefuseWithOneLogLine) {
  const std::string status =
      "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n";
  struct Case {
    std::string what;
    std::function<void()> fault;
    std::string out;
    std::string logged;
  } cases[] = {
      {"no bugs/lastbug", [&] { site.remove("bugs/lastbug"); }, "<p>Unable to save bug!",
       "newticket: ../vrel/bugs/lastbug: "},
      {"bugs/ the server may not write", [&] { ::chmod(site.path("bugs").c_str(), 0555); },
       "<p>Server error: the bug cannot be stored, as the server may not write its files. "
       "Please tell the site's admin!",
       "newticket: ../vrel/bugs/lastbug.lock: cannot open the lock: Permission denied"},
  };
  // As another user than the files' owner, for whom permissions bind (root's never do).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  site.openToAll();
  for (const Case& c : cases) {
    c.fault();
    Call how = post("title=t&captcha=red+fox&picture=7");
    how.uid = 65534;
    Result result = run(how);
    EXPECT_EQ(result.out, status + c.out) << c.what;
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_TRUE(result.err.starts_with(c.logged)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what;
    EXPECT_FALSE(site.exists("bugs/3")) << c.what;
    EXPECT_FALSE(site.exists("bugs/newbug.tmp")) << c.what;
    picture(7, "red fox");
    site.put("bugs/lastbug", "2");
    site.remove("bugs/lastbug.lock");
  }
}

// A counter table that cannot be opened refuses the filing for now, before its answer is judged,
// with one line; right and wrong answers alike.
TEST_F(NewticketRun, ACounterTableFaultRefusesWithOneLine) {
  site.put("settings", "limit.bugs = 5/3600\ncaptcha.min_seconds = 0\n");
  site.put("counters/in-the-way", "");
  const std::vector<std::string> from = {"REMOTE_ADDR=192.0.2.5"};
  for (const std::string body :
       {"title=t&captcha=red+cat&picture=7", "title=t&captcha=red+fox&picture=7"}) {
    Snapshot before = site.snapshot();
    Result result = run(post(body, from));
    EXPECT_EQ(result.out, uncheckedResponse()) << body;
    EXPECT_EQ(result.err, "newticket: ../vrel/counters: cannot be opened: Is a directory\n");
    EXPECT_EQ(site.snapshot(), before) << body;
  }
}

// Web filings and vrelctl new at once: distinct ids, every file whole, a clean check.
TEST(NewticketRace, ParallelFilingsGetDistinctIds) {
  Site site;
  ASSERT_EQ(vrelctl(site, {"init", site.vrel()}).status, 0);
  site.set("captcha.min_seconds", "0");
  constexpr int kFilings = 32;
  for (int i = 0; i < kFilings; i += 2) {
    site.put("captchas/" + std::to_string(100 + i) + ".words", "w" + std::to_string(i) + " x\n");
  }
  StartingGate gate;
  std::vector<Process> running;
  for (int i = 0; i < kFilings; ++i) {
    Call how;
    how.inChild = gate.wait();
    if (i % 2 == 0) {
      std::string body = "title=web+" + std::to_string(i) + "&captcha=w" + std::to_string(i) +
                         "+x&picture=" + std::to_string(100 + i);
      how.env = {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=" + std::to_string(body.size())};
      how.input = body;
      running.push_back(site.start("newticket", how));
    } else {
      how.args = {"new", site.vrel(), "--title", "console " + std::to_string(i)};
      running.push_back(site.start("vrelctl", how));
    }
  }
  gate.release();
  std::set<std::string> titles;
  for (int i = 0; i < kFilings; ++i) {
    Result result = running[i].wait();
    EXPECT_EQ(result.status, 0) << i << ": " << result.out << result.err;
    EXPECT_EQ(result.err, "") << i;
  }
  std::optional<std::string> last = site.get("bugs/lastbug");
  EXPECT_EQ(last, std::to_string(kFilings) + "\n");
  for (int id = 1; id <= kFilings; ++id) {
    std::optional<std::string> bytes = site.get("bugs/" + std::to_string(id));
    ASSERT_TRUE(bytes) << id;
    EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 6) << *bytes;
    titles.insert(bytes->substr(0, bytes->find('\n')));
  }
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(kFilings));
  EXPECT_TRUE(titles.contains("web 0") && titles.contains("console 31"));
  Result check = vrelctl(site, {"check", site.vrel()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace vrel::testing
