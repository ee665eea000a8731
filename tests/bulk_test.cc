// SPDX-License-Identifier: MIT
// Black-box tests of moderation in bulk: drop, the selectors that approve, reject and drop take,
// held --summary, teaching by reason in one run, and untrain taking a run back (with the real
// bogofilter where it is installed).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "guard/held.h"
#include "guard/marks.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// Runs vrelctl on a throw-away site and checks what its bulk commands print, store and leave
// alone. hold() writes posts straight into held/, ctl() runs a command, and listed() and
// wordlist() turn the state that results into strings to compare. That state is in the site's
// files, so the calls in a test build on each other: what one run teaches or one drop removes is
// where the next expectation starts. The learning test runs the real bogofilter and is skipped
// without it.
const std::string kBug = bugFile({"title", "status", "reporter", "component", "date", "details"});
// hold() adds its n in seconds, so n = 200 is 22:16:40Z, the very limit that a --before case below
// uses.
constexpr std::int64_t kSent = 1700000000;  // 2023-11-14T22:13:20Z

bool haveBogofilter() {
  return ::access("/usr/bin/bogofilter", X_OK) == 0 && ::access("/usr/bin/bogoutil", X_OK) == 0;
}

// The name is the same for each post, so two records differ only in their mark line and their
// words.
std::string commentRecord(const std::string& id, const std::string& comment) {
  return "\nAnn\n" + recordMark(useridhash(id)) + "\n" + comment + "\n";
}

class Bulk : public ::testing::Test {
 protected:
  // Each post from hold() names bug 1, so that bug is laid here. Its bytes are kBug exactly, which
  // lets a test show that a drop left it untouched.
  void SetUp() override {
    site.put("bugs/lastbug", "1");
    site.put("bugs/1", kBug);
    site.put("settings", "captcha.min_seconds = 0\n");
  }

  // Puts the data directory right after the command, so rest holds only options and IDs:
  // ctl("drop", {"--reason", "filter"}) runs drop, the directory, --reason, filter.
  Result ctl(const std::string& command, std::vector<std::string> rest = {}) const {
    Call how;
    how.args = {command, site.vrel()};
    how.args.insert(how.args.end(), rest.begin(), rest.end());
    return site.run("vrelctl", how);
  }

  // Holds a comment of user id at address, sent kSent + n, under id "<sent>-1-<n>".
  std::string hold(int n, const std::string& address, const std::string& userId,
                   const std::string& reason, const std::string& words) const {
    // No check runs on the way in: the reason is whatever the test says. An empty userId is stored
    // as the mark "-", which --mark - selects.
    guard::HeldPost post{guard::HeldPost::Kind::kComment,
                         "1",
                         kSent + n,
                         address,
                         userId.empty() ? "-" : useridhash(userId),
                         reason,
                         commentRecord(userId, words)};
    // hold(100, ...) gives 1700000100-1-100. Use a new n for each post in a test, since the same n
    // would overwrite the earlier file.
    std::string id = std::to_string(post.sent) + "-1-" + std::to_string(n);
    site.put("held/" + id, guard::heldText(post));
    return id;
  }

  // The ids that held lists with args.
  std::string listed(const std::vector<std::string>& args) const {
    std::string ids;
    std::istringstream lines(ctl("held", args).out);
    // Keeps the text before the first tab and adds a space, so expected lists end in a space too.
    // A line without a tab is kept whole, so an unexpected message shows up as a mismatch.
    for (std::string line; std::getline(lines, line);) ids += line.substr(0, line.find('\t')) + " ";
    return ids;
  }

  // The wordlist's tokens with a count, as bogoutil dumps them.
  std::string wordlist() const {
    std::string out;
    FILE* dump =
        ::popen(("/usr/bin/bogoutil -d '" + site.path("filter/wordlist.db") + "'").c_str(), "r");
    char buffer[4096];
    // If popen failed, dump is null, the loop is skipped and the result is empty.
    for (std::size_t n; dump != nullptr && (n = std::fread(buffer, 1, sizeof buffer, dump)) > 0;) {
      out.append(buffer, n);
    }
    if (dump != nullptr) ::pclose(dump);
    std::string kept;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string token, spam, good;
      fields >> token >> spam >> good;
      // A token whose counts went back to zero can still stand in the database. Skipping it lets a
      // list after untrain equal the one from before the training.
      if (spam == "0" && good == "0") continue;
      // The date is the last field and says nothing about the counts, so it is cut: "cheap 2 0
      // 20240101" becomes "cheap 2 0".
      kept += line.substr(0, line.rfind(' '));  // without the date
      kept += '\n';
    }
    return kept;
  }

  Site site;
};

// Each selector alone and together (all must match); refusals change nothing.
TEST_F(Bulk, SelectorsTakeThePostsTheyAllMatch) {
  const std::string a = hold(0, "192.0.2.7", "one", "haste", "a");
  const std::string b = hold(100, "192.0.2.9", "two", "filter", "b");
  const std::string c = hold(200, "2001:db8::1", "one", "links", "c");
  // This address lies just outside 2001:db8::/32, and the reason is the full wording that --reason
  // honeypot has to find.
  const std::string d = hold(300, "2001:db9::1", "", "the hidden field was filled in", "d");
  const std::string e = hold(400, "198.51.100.1", "two", "suspect", "e");
  // The limit 22:16:40Z is the moment c was sent, and c is not listed, so --before leaves out its
  // own limit. The bare date lists nothing although the posts were sent that evening, so it means
  // the start of the day. ::/0 takes the IPv6 posts only.
  struct Case {
    std::vector<std::string> args;
    std::string ids;
  } cases[] = {
      {{}, a + " " + b + " " + c + " " + d + " " + e + " "},
      {{"--address", "192.0.2.0/24"}, a + " " + b + " "},
      {{"--address", "192.0.2.9"}, b + " "},
      {{"--address", "2001:db8::/32"}, c + " "},
      {{"--address", "::/0"}, c + " " + d + " "},
      {{"--mark", useridhash("one")}, a + " " + c + " "},
      {{"--mark", "-"}, d + " "},
      {{"--reason", "honeypot"}, d + " "},
      {{"--reason", "filter"}, b + " "},
      {{"--before", "2023-11-14T22:16:40Z"}, a + " " + b + " "},
      {{"--before", "2023-11-14"}, ""},
      {{"--before", "1h"}, a + " " + b + " " + c + " " + d + " " + e + " "},
      {{"--mark", useridhash("two"), "--address", "192.0.2.0/24"}, b + " "},
      {{"--mark", useridhash("two"), "--reason", "links"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.empty() ? "all" : k.args[0] + " " + k.args[1]);
    EXPECT_EQ(listed(k.args), k.ids);
  }
  // The third refusal is a wording that a held post can carry, yet the selector takes only the
  // short names.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"--address", "192.0.2."},
       "drop: --address takes an address or ADDR/PREFIX (192.0.2.0/24, 2001:db8::/32), not "
       "'192.0.2.'"},
      {{"--reason", "spam"},
       "drop: --reason takes one of haste, honeypot, filter, links, suspect, first-post, "
       "new-link, not 'spam'"},
      {{"--reason", "answered too soon after the picture"},
       "drop: --reason takes one of haste, honeypot, filter, links, suspect, first-post, "
       "new-link, not 'answered too soon after the picture'"},
      {{"--before", "yesterday"},
       "drop: --before takes a time (2024-05-01T12:00:00Z), a date (2024-05-01) or an AGE (2h, "
       "7d), not 'yesterday'"},
      {{a, "--reason", "haste"}, "drop: IDs or selectors, not both"},
      {{}, "drop: the ID of a held post is needed"},
  };
  for (const Refusal& r : refusals) {
    Result refused = ctl("drop", r.args);
    EXPECT_EQ(refused.status, 2);
    // Only the first line of the error is compared; what follows it is left open.
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')), "vrelctl: " + r.err);
  }
  EXPECT_EQ(listed({}), a + " " + b + " " + c + " " + d + " " + e + " ");

  // A drop takes the selected posts out and nothing else.
  Result dropped = ctl("drop", {"--address", "192.0.2.0/24", "--reason", "filter"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(dropped.out, b + ": dropped\n");
  // Selectors that match nothing give a message, not an error, and the list below shows that no
  // post went.
  EXPECT_EQ(ctl("drop", {"--reason", "new-link"}).out, "no held post matches\n");
  EXPECT_EQ(listed({}), a + " " + c + " " + d + " " + e + " ");
  EXPECT_FALSE(site.exists("suspects"));
  EXPECT_FALSE(site.exists("marks"));
  EXPECT_EQ(site.get("bugs/1"), kBug);
  EXPECT_NE(site.get("modlog").value_or("").find("\tdrop\t-\t1\n"), std::string::npos);
}

TEST_F(Bulk, SummaryCountsByReasonAddressAndMark) {
  hold(0, "192.0.2.7", "one", "haste", "a");
  hold(1, "192.0.2.7", "one", "haste", "b");
  hold(2, "192.0.2.9", "two", "answered too soon after the picture", "c");
  hold(3, "2001:db8::1", "", "filter", "d");
  const std::string one = useridhash("one");
  const std::string two = useridhash("two");
  // The reason line says 3 because the long wording on the third post is counted with the two that
  // say haste.
  EXPECT_EQ(ctl("held", {"--summary"}).out,
            "4 held posts\n"
            "reason\thaste\t3\n"
            "reason\tfilter\t1\n"
            "address\t192.0.2.7\t2\n"
            "address\t192.0.2.9\t1\n"
            "address\t2001:db8::1\t1\n"
            "mark\t" +
                one + "\t2\n" + "mark\t" + two + "\t1\n" + "mark\t-\t1\n");
  EXPECT_EQ(ctl("held", {"--summary", "--reason", "filter"}).out,
            "1 held post\nreason\tfilter\t1\naddress\t2001:db8::1\t1\nmark\t-\t1\n");
}

// Spam and approve teach by reason, in one run each; untrain takes a run back to the wordlist's
// very counts; drop teaches and marks nothing.
TEST_F(Bulk, AnswersTeachByReasonAndUntrainTakesARunBack) {
  if (!haveBogofilter()) GTEST_SKIP() << "bogofilter-bdb is not installed";
  // An assertion, since each later step needs the site that init sets up.
  ASSERT_EQ(ctl("init").status, 0);
  const std::string start = wordlist();
  hold(0, "192.0.2.7", "bot1", "haste", "cheap pills casino");
  hold(1, "192.0.2.7", "bot2", "filter", "cheap pills winner");
  hold(2, "192.0.2.7", "bot3", "links", "casino prize money");
  Result rejected = ctl("spam", {"--address", "192.0.2.7"});
  EXPECT_EQ(rejected.status, 0) << rejected.err;
  // Three posts are rejected but only two are learnt, as the reason decides what teaches.
  EXPECT_NE(rejected.out.find("run 1: the filter learnt 2 messages as spam\n"), std::string::npos)
      << rejected.out;
  EXPECT_EQ(site.get("filter/counts"), "spam 2\ngood 0\n");
  // A spam marks its user id suspect, haste or not.
  for (const char* bot : {"bot1", "bot2", "bot3"}) {
    std::string error;
    EXPECT_TRUE(guard::isKnownMark(site.path("suspects"), useridhash(bot), error)) << bot;
  }
  // Kept to show further down that approving leaves the suspects as they were.
  const std::string suspects = site.get("suspects").value_or("");
  const std::string spammed = wordlist();
  EXPECT_NE(spammed, start);

  hold(3, "192.0.2.8", "ann", "first-post", "the build fails on arm64");
  hold(4, "192.0.2.8", "bob", "honeypot", "the linker flag is wrong");
  hold(5, "192.0.2.8", "cyd", "filter", "cheap words");
  // Takes cyd's post out before the approve by address, which then finds two posts. The drop
  // prints no run, and the approve is run 2, so a drop uses up no number.
  Result dropped = ctl("drop", {"--reason", "filter"});
  EXPECT_EQ(dropped.out.find("run "), std::string::npos) << dropped.out;
  Result approved = ctl("approve", {"--address", "192.0.2.8"});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_NE(approved.out.find("run 2: the filter learnt 1 message as good\n"), std::string::npos)
      << approved.out;
  EXPECT_EQ(site.get("filter/counts"), "spam 2\ngood 1\n");
  EXPECT_EQ(site.get("suspects").value_or(""), suspects);

  Result runs = ctl("runs");
  EXPECT_EQ(runs.out.substr(0, 2), "1\t");
  // The pattern reaches over the line end to show that run 2 comes directly after run 1.
  EXPECT_NE(runs.out.find("\treject\tspam\t2 messages\n2\t"), std::string::npos) << runs.out;
  EXPECT_NE(runs.out.find("\tapprove\tgood\t1 message\n"), std::string::npos) << runs.out;

  // The newer run goes first, so the wordlist must equal spammed after this step and start after
  // the next.
  Result untrained = ctl("untrain", {"2"});
  EXPECT_EQ(untrained.status, 0) << untrained.err;
  EXPECT_EQ(untrained.out, "run 2 taken back: the filter holds 2 spam and 0 good\n");
  EXPECT_EQ(wordlist(), spammed);
  // The good line stays, and a none line for the same comment follows it.
  EXPECT_EQ(site.get("filter/trained"), "1 0 good\n1 0 none\n");
  EXPECT_EQ(ctl("untrain", {"1"}).out, "run 1 taken back: the filter holds 0 spam and 0 good\n");
  EXPECT_EQ(wordlist(), start);
  EXPECT_EQ(ctl("runs").out, "");
  Result again = ctl("untrain", {"1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "vrelctl: untrain: no run 1 is kept (runs lists them; only the last 20 are); "
            "nothing was changed\n");
  // A malformed number ends with 2, a number that is not kept with 1.
  EXPECT_EQ(ctl("untrain", {"x"}).status, 2);

  // train is a run too; the last 20 are kept.
  site.put("spamtext", "cheap pills\n");
  for (int i = 0; i < 21; ++i) ASSERT_EQ(ctl("train", {"--spam", site.path("spamtext")}).status, 0);
  Result kept = ctl("runs");
  // Runs 1 and 2, untrained, keep their numbers; of 3 to 23, the last 20 are kept.
  EXPECT_EQ(kept.out.substr(0, 2), "4\t");
  EXPECT_EQ(std::count(kept.out.begin(), kept.out.end(), '\n'), 20);
  // The output ends in a newline, so the search starts one character before it and finds the end
  // of the last line but one. The three characters after that open the last line.
  EXPECT_EQ(kept.out.substr(kept.out.rfind('\n', kept.out.size() - 2) + 1, 3), "23\t");
}

}  // namespace
}  // namespace vrel::testing
