// SPDX-License-Identifier: MIT
// Black-box tests of vrelctl's moderation: command lines and their messages, hiding and putting
// back comments and bugs, bans, purges, header edits, and the checks and sweeps of the files
// they keep; then notepost, ticketpage and vrelctl at once, and rewrites that fail or are killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/hash.h"
#include "common/record.h"
#include "common/utctime.h"
#include "gtest/gtest.h"
#include "guard/limits.h"
#include "guard/waiting.h"
#include "store/archive.h"
#include "store/identity.h"
#include "store/postlog.h"
#include "store/store.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// Runs the programs on a site of files built afresh for each test, then compares exit status, both
// output streams and the exact bytes of the files left behind. The fixture seeds two bugs and
// keeps the records it wrote, so an expected bug file is spelled as the header plus the records
// that should stand in it, in order. Within a test the files carry the state from one command to
// the next: a comment number given to hide or restore counts in the list as the previous command
// left it, so steps cannot be reordered freely.
const std::string kHead = bugFile({"title", "open", "me", "part", "2026-12-22", "details"});

// A record opens with an empty line and ends with a line feed, so records can be joined to a
// header, or to each other, with nothing in between. The arguments go in as they are: a caller
// that wants entities or an escaped mark passes them already written so.
std::string rec(const std::string& name, const std::string& mark, const std::string& comment) {
  return "\n" + name + "\n" + mark + "\n" + comment + "\n";
}

// A user id whose digest holds a character that records store as an entity, and that digest.
std::string markupId() {
  // Counts up through u0, u1, u2 and so on until a digest qualifies. A fixed id would silently
  // stop testing the escaping if the digest function changed; the search finds a fitting one
  // again.
  for (int i = 0;; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, 1, 'u');
    if (useridhash(id).find_first_of("&<>\"'") != std::string::npos) return id;
  }
}

// The form in which notepost stores a mark. Expected files that hold a posted comment need it,
// while command lines and listings use the raw digest.
std::string escaped(std::string_view text) { return escapeMark(text); }

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  // A final line feed ends the last line and starts no new one: "a\nb\n" and "a\nb" both give two
  // lines, and an empty text gives none. Empty lines in the middle are kept.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    // With no line feed left, lf is npos and the length is huge; substr cuts it to what remains,
    // so the last line comes out whole.
    found.push_back(text.substr(at, lf - at));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  return found;
}

// The moderation log without its times: "command\tbug\tcount" per line.
std::vector<std::string> modLog(const std::string& text) {
  std::vector<std::string> found;
  // Cuts up to the first tab, so "2026-12-22T19:56:06Z\thide\t1\t2" becomes "hide\t1\t2". The time
  // is dropped because it is that of the run. A line without a tab stays whole, since npos + 1 is
  // 0, and so shows up in the comparison.
  for (const std::string& line : lines(text)) found.push_back(line.substr(line.find('\t') + 1));
  return found;
}

// Bug 1 has four comments, two by each of two marks, and bug 2 has one. Each test gets its own
// Site, so whatever one test damages or hides is unknown to the next.
class ModerateRun : public ::testing::Test {
 protected:
  // init has to come first, as it makes the settings file and the directories that the later lines
  // change. It is a fatal assertion because nothing after it means anything on a site that was not
  // set up.
  void SetUp() override {
    ASSERT_EQ(ctl({"init", dir}).status, 0);
    site.set("site.url", "https://bugs.example.org/");  // check warns of the loopback default
    // The posts in these tests send five fields (name, id, comment, captcha, bugid) immediately
    // after the captcha's file is written. This setting and the next depart from their defaults,
    // off and 3.
    site.set("captcha.five_field", "on");
    site.set("captcha.min_seconds", "0");
    site.put("bugs/lastbug", "2\n");
    marked = useridhash(markupId());
    plain = useridhash("plain");
    // The doubled backslash puts a backslash and an "n" into the record, not a line feed: a stored
    // comment stays on one line however many its sender typed. Listings show only its first line,
    // as "first ...".
    r1 = rec("Ann", plain, "first\\nsecond line");
    // This record and r4 carry the raw digest, while the one in bug 2 carries the escaped form of
    // the same mark. Tests that ban or purge by mark rely on that mixture.
    r2 = rec("Bob &amp; co", marked, "spam &lt;b&gt;");
    r3 = rec("Cy", plain, "third");
    // Written before marks were escaped: the raw digest.
    r4 = rec("Old", marked, "old spam");
    site.put("bugs/1", kHead + r1 + r2 + r3 + r4);
    site.put("bugs/2", kHead + rec("Di", escaped(marked), "more spam"));
  }

  // Leaves the judgement to the caller; commands that are expected to fail, or to warn through
  // their status, go through here rather than through ok.
  Result ctl(std::vector<std::string> args, std::string input = "") {
    return site.ctl(std::move(args), std::move(input));
  }
  // Runs vrelctl and expects success with nothing on standard error.
  std::string ok(std::vector<std::string> args) {
    Result result = ctl(args);
    // EXPECT and not ASSERT, here and below: a fatal assertion returns from the function without a
    // value, which does not compile in one that returns a string.
    EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
    EXPECT_EQ(result.err, "") << args[0];
    return result.out;
  }
  // A missing file reads as "(missing)", so a comparison fails with a readable message. An empty
  // file gives an empty string and is thus told apart from a missing one.
  std::string file(const std::string& rel) { return site.get(rel).value_or("(missing)"); }
  std::string logLine(std::int64_t time, const std::string& address, const std::string& bug,
                      const std::string& mark, const std::string& record) {
    // A post-log line refers to its comment by a key made from the record's bytes, so the record
    // passed here must be byte for byte the one in the bug file. No serial is given, unlike in the
    // lines that notepost writes.
    return store::postLogLine({time, address, bug, mark, store::recordKey(record)});
  }

  Site site;
  // Must stay below site, because members are initialised in the order of their declaration and
  // this one asks site for its path. The path ends in a slash, so expected messages append
  // "bugs/7" directly.
  const std::string dir = site.vrel();
  // The two marks are raw digests. r1 to r4 are numbered as comments prints them for bug 1 before
  // anything is hidden; their serials are one less, 0 to 3.
  std::string marked, plain, r1, r2, r3, r4;
};

TEST_F(ModerateRun, BadCommandLinesAreRefusedWithTheirMessageAndChangeNothing) {
  const std::string mark = marked;
  site.put("bugs/2", kHead + "\nname\nmark\n");
  // Status 2 stands for a command line that is wrong in itself, and 1 for a proper one that the
  // state of the files does not allow, such as a bug that does not exist.
  struct Case {
    std::vector<std::string> args;
    int status;
    // The text after "vrelctl: ", without the usage hint. A list with one bad number is refused as
    // a whole: "hide 1 2 9" must leave comment 2 in place although it exists.
    std::string message;
  } cases[] = {
      {{"hide", dir}, 2, "hide: the bug id BUG is needed"},
      {{"hide", dir, "x", "1"}, 2, "hide: 'x' is not a bug id"},
      {{"hide", dir, "01", "1"}, 2, "hide: '01' is not a bug id"},
      {{"hide", dir, "0", "1"}, 2, "hide: '0' is not a bug id"},
      {{"hide", dir, "1"}, 2, "hide: the numbers N of the comments are needed"},
      {{"hide", dir, "1", "0"}, 2, "hide: '0' is not a comment number"},
      {{"hide", dir, "1", "2x"}, 2, "hide: '2x' is not a comment number"},
      {{"hide", dir, "1", "2", "2"}, 2, "hide: comment 2 is given twice"},
      {{"hide", dir, "1", "--frob"}, 2, "hide: unknown option or extra argument '--frob'"},
      {{"hide", dir, "1", "2", "9"},
       1,
       "hide: bug 1 has no comment 9 (it has 4); nothing was changed"},
      {{"hide", dir, "7", "1"}, 1, "bug 7 does not exist (" + dir + "bugs/7)"},
      {{"restore", dir, "1", "1"},
       1,
       "restore: bug 1 has no hidden comment 1 (it has 0); nothing was changed"},
      {{"comments", dir, "1", "2"}, 2, "comments: unknown option or extra argument '2'"},
      {{"comments", dir, "3"}, 1, "bug 3 does not exist (" + dir + "bugs/3)"},
      {{"hide", dir, "2", "1"},
       1,
       dir + "bugs/2:7: not whole comment records; mend the file first (vrelctl check); nothing "
             "was changed"},
      {{"set", dir, "2", "--title", "t"},
       1,
       dir + "bugs/2:7: not whole comment records; mend the file first (vrelctl check); nothing "
             "was changed"},
      {{"hide-bug", dir, "1", "x"}, 2, "hide-bug: unknown option or extra argument 'x'"},
      {{"restore-bug", dir, "1"}, 1, "restore-bug: bug 1 is not removed"},
      {{"ban", dir}, 2, "ban: give --mark TEXT or --address ADDR[/PREFIX]"},
      {{"ban", dir, "--mark", mark, "--address", "10.0.0.1"},
       2,
       "ban: give --mark TEXT or --address ADDR[/PREFIX]"},
      {{"ban", dir, "--mark", "short"},
       2,
       "ban: --mark 'short' is not a mark (20 characters from space to \"{\", as comments prints "
       "it)"},
      {{"ban", dir, "--mark", "aaaaaaaaaaaaaaaaaaa}"},
       2,
       "ban: --mark 'aaaaaaaaaaaaaaaaaaa}' is not a mark (20 characters from space to \"{\", as "
       "comments prints it)"},
      {{"ban", dir, "--address", "10.0.0.300"},
       2,
       "ban: --address '10.0.0.300' is not an address or ADDR/PREFIX"},
      {{"ban", dir, "--address", "10.0.0.0/33"},
       2,
       "ban: --address '10.0.0.0/33' is not an address or ADDR/PREFIX"},
      {{"ban", dir, "--address", "10.0.0.1", "--for", "soon"},
       2,
       "ban: --for 'soon' is not an age (seconds, or digits and s, m, h or d, as 90m or 30d)"},
      {{"ban", dir, "--address", "10.0.0.1", "--for", "0"},
       2,
       "ban: --for '0' is not an age (seconds, or digits and s, m, h or d, as 90m or 30d)"},
      {{"ban", dir, "--address"}, 2, "ban: --address needs a value"},
      {{"unban", dir, "--address", "10.0.0.1", "--for", "1h"}, 2, "unban: --for is ban's"},
      {{"unban", dir, "--address", "10.0.0.1"}, 1, "unban: no ban on address 10.0.0.1"},
      {{"bans", dir, "x"}, 2, "bans: unknown option or extra argument 'x'"},
      {{"purge", dir}, 2, "purge: --mark TEXT is needed"},
      {{"purge", dir, "--mark", mark, "--forget=yes"}, 2, "purge: --forget takes no value"},
      {{"purge", dir, "--mark", mark, "5"}, 2, "purge: unknown option or extra argument '5'"},
      {{"set", dir, "1"},
       2,
       "set: give at least one of --title, --status, --reporter, --component, --details"},
      {{"set", dir, "1", "--title", "a\nb"}, 2, "set: the value of --title holds a line feed"},
      {{"set", dir, "1", "--status", "removed"}, 2, "set: the status 'removed' is set by hide-bug"},
      {{"set", dir, "1", "--title", "5 \xE2\x82\xAC"},
       2,
       "set: the value of --title holds U+20AC \"\xE2\x82\xAC\" at character 3, which is not in "
       "ISO-8859-1"},
      {{"set", dir, "1", "--title", "caf\xE9"},
       2,
       "set: the value of --title is not UTF-8: the byte 0xE9 at character 4; give --latin1 if "
       "the text is ISO-8859-1 already"},
      {{"set", dir, "1", "--latin1", "--details", "a\x1b[31m"},
       2,
       "set: the value of --details holds the control character 0x1B at character 2"},
      {{"set", dir, "1", "--latin1", "--latin1", "--title", "x"},
       2,
       "set: --latin1 is given twice"},
      {{"set", dir, "9", "--title", "x"}, 1, "bug 9 does not exist (" + dir + "bugs/9)"},
  };
  // One snapshot serves all cases, so a command that changes a file is noticed only at the end. To
  // find which one it was, take the snapshot inside the loop.
  auto before = site.snapshot();
  for (const Case& c : cases) {
    std::string shown = c.args[0] + " " + c.message;
    Result result = ctl(c.args);
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.out, "") << shown;
    // The pointer to --help follows only status 2; someone whose command was well formed gains
    // nothing from the usage text.
    EXPECT_EQ(result.err,
              "vrelctl: " + c.message + "\n" + (c.status == 2 ? "See vrelctl --help.\n" : ""))
        << shown;
  }
  // The empty lock files of the rewrites may be left behind; they hold nothing.
  auto after = site.snapshot();
  after.erase("bans.lock");
  after.erase("archive.lock");
  EXPECT_EQ(after, before);
}

TEST_F(ModerateRun, CommentsListWhatThePostLogKnows) {
  // The second line has r1's key but belongs to bug 2, so its time must not appear in the list of
  // bug 1. The torn line must be passed over without an error, and the address "-" is shown as it
  // stands.
  site.put("postlog", logLine(1797969366, "127.0.0.9", "1", plain, r1) +
                          logLine(1797969367, "2001:db8::1", "2", plain, r1) + "torn line\n" +
                          logLine(1797969368, "-", "1", marked, r2));
  // Comments 3 and 4 have no line in the post log, so both their time and their address are "-".
  // Comment 2 has a time but no known address. Entities in names and texts are turned back into
  // characters.
  EXPECT_EQ(ok({"comments", dir, "1"}),
            "1\tAnn\t" + plain + "\tfirst ...\t2026-12-22T19:56:06Z\t127.0.0.9\n" +   //
                "2\tBob & co\t" + marked + "\tspam <b>\t2026-12-22T19:56:08Z\t-\n" +  //
                "3\tCy\t" + plain + "\tthird\t-\t-\n" +                               //
                "4\tOld\t" + marked + "\told spam\t-\t-\n");
  // Latin-1 shown as UTF-8, control bytes and tabs kept out of the columns; a raw mark that
  // holds an entity's text is shown as it is.
  site.put("bugs/2",
           kHead + rec("Z\xE9\tx\x1b", plain, "caf\xE9") + rec("Y", "a&lt;cdefghijklmnopq", "x"));
  // The mark "a&lt;cdefghijklmnopq" already has the 20 characters of a mark. Decoding it would
  // leave 17, and the printed text could no longer be given to ban or purge.
  EXPECT_EQ(
      ok({"comments", dir, "2"}),
      "1\tZ\xC3\xA9 x?\t" + plain + "\tcaf\xC3\xA9\t-\t-\n2\tY\ta&lt;cdefghijklmnopq\tx\t-\t-\n");
  // Texts by the pages' display rule: a character sent as "&#N;" is itself, anything else as typed.
  site.put("bugs/2", kHead + rec("Ann&amp;#8217;s", plain, "it&amp;#8217;s &amp;#65;\\nnext"));
  // 8217 lies outside ISO-8859-1, so it is shown as the apostrophe it stands for. 65 is a plain
  // letter that needs no such reference, so "&#65;" must have been typed and stays as text.
  EXPECT_EQ(ok({"comments", dir, "2"}),
            "1\tAnn\xE2\x80\x99s\t" + plain + "\tit\xE2\x80\x99s &#65; ...\t-\t-\n");
}

TEST_F(ModerateRun, HiddenCommentsComeBackInTheirPlaces) {
  site.put("bugs/2", kHead);
  const std::string whole = file("bugs/1");
  // The numbers may come in any order, and all of them refer to the list before the command:
  // hiding 4 and 2 takes Old and Bob, with no shift after the first.
  EXPECT_EQ(ok({"hide", dir, "1", "4", "2"}), "bug 1: 2 comments hidden\n");
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r3);
  // A comment that arrives meanwhile.
  const std::string r5 = rec("Eve", plain, "late");
  site.put("bugs/1", kHead + r1 + r3 + r5);
  EXPECT_EQ(ok({"hide", dir, "1", "1"}), "bug 1: 1 comment hidden\n");
  EXPECT_EQ(file("bugs/1"), kHead + r3 + r5);
  // Without numbers, restore only lists what is hidden. The entries stand in the order of the
  // comments, not of the hiding: Ann was hidden last and is still number 1.
  std::vector<std::string> listed = lines(ok({"restore", dir, "1"}));
  ASSERT_EQ(listed.size(), 3U);
  // Only the first digits of the year are compared, since the rest of the time is that of the run.
  EXPECT_TRUE(listed[0].starts_with("1\tAnn\t" + plain + "\tfirst ...\t-\t-\thidden 20"))
      << listed[0];
  EXPECT_TRUE(listed[1].starts_with("2\tBob & co\t")) << listed[1];
  EXPECT_TRUE(listed[2].starts_with("3\tOld\t")) << listed[2];
  // Number 3 of the hidden list is Old, which must go back between Cy and the late comment and not
  // to the end of the file. The hidden list then shrinks to Ann and Bob for the next restore.
  EXPECT_EQ(ok({"restore", dir, "1", "3"}), "bug 1: 1 comment restored\n");
  EXPECT_EQ(file("bugs/1"), kHead + r3 + r4 + r5);
  EXPECT_EQ(ok({"restore", dir, "1", "2", "1"}), "bug 1: 2 comments restored\n");
  EXPECT_EQ(file("bugs/1"), whole + r5);
  // The emptied archive keeps its first line and is not removed.
  EXPECT_EQ(file("archive/1"), "vrel-archive 2\n");
  EXPECT_EQ(ok({"restore", dir, "1"}), "");
  EXPECT_EQ(modLog(file("modlog")), (std::vector<std::string>{"hide\t1\t2", "hide\t1\t1",
                                                              "restore\t1\t1", "restore\t1\t2"}));
  // After all the moves check has nothing to report except perhaps the owner warning, which
  // depends on who runs the test and does not affect the status.
  Result checked = ctl({"check", dir});
  EXPECT_EQ(checked.out, ownerWarning(dir));
  EXPECT_EQ(checked.status, 0);
}

TEST_F(ModerateRun, AMarkMatchesRawAndEscapedRecordsAlike) {
  // Guards the test itself: were the digest free of markup characters, both forms would be the
  // same bytes and the rest would prove nothing.
  ASSERT_NE(escaped(marked), marked);
  std::string listed = ok({"comments", dir, "2"});
  // Bug 2 stores the escaped form, yet the raw mark is printed, so a mark copied from any listing
  // can be handed to purge.
  EXPECT_EQ(listed, "1\tDi\t" + marked + "\tmore spam\t-\t-\n");
  // The three are Bob and Old, stored raw in bug 1, and Di, stored escaped in bug 2.
  EXPECT_EQ(ok({"purge", dir, "--mark", marked}), "hid 3 comments in 2 bugs\n");
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r3);
  EXPECT_EQ(file("bugs/2"), kHead);
  EXPECT_EQ(ok({"restore", dir, "1", "1", "2"}), "bug 1: 2 comments restored\n");
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r2 + r3 + r4);
  // A purge writes one line however many bugs it touched: "-" takes the place of the bug and the
  // count is the total.
  EXPECT_EQ(modLog(file("modlog")),
            (std::vector<std::string>{"purge\t-\t3\tmark " + marked, "restore\t1\t2"}));
}

TEST_F(ModerateRun, PurgeWithForgetErasesTheMarkEverywhere) {
  const std::string other = rec("Fay", plain, "keep me");
  // The last line has the key of no comment at all, only the mark, and must go too: lines are
  // forgotten by mark and not by way of the comments found.
  site.put("postlog", logLine(1797969366, "10.0.0.1", "1", plain, r1) +
                          logLine(1797969367, "10.0.0.2", "1", marked, r2) +
                          logLine(1797969368, "10.0.0.2", "2", marked, "x"));
  // Spreads the mark over all the places a comment can be in: Bob stays in bugs/1, Old goes to
  // archive/1 along with Cy, and Di goes to archive/2.bug with the whole bug. The purge has to
  // count one from each.
  ok({"hide", dir, "1", "4", "3"});
  ok({"hide-bug", dir, "2"});
  EXPECT_EQ(ok({"purge", dir, "--mark", marked, "--forget"}),
            "forgot 3 comments in 2 bugs and 2 post-log lines\n");
  EXPECT_EQ(file("bugs/1"), kHead + r1);
  store::ParsedHidden archive = store::parseAnyArchive(file("archive/1"));
  ASSERT_EQ(archive.records.size(), 1U);
  EXPECT_EQ(archive.records[0].bytes, r3);
  // Serials are never given again: the forgotten comments' are not taken by the ones after.
  EXPECT_EQ(archive.records[0].serial, 2U);
  // The hidden bug loses the comment but stays archived with its header, so it could still be
  // restored.
  EXPECT_EQ(file("archive/2.bug"), kHead);
  EXPECT_EQ(file("postlog"), logLine(1797969366, "10.0.0.1", "1", plain, r1));
  EXPECT_EQ(ok({"restore", dir, "1", "1"}), "bug 1: 1 comment restored\n");
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r3);
  EXPECT_EQ(modLog(file("modlog")),
            (std::vector<std::string>{"hide\t1\t2", "hide-bug\t2\t1",
                                      "purge --forget\t-\t3\tmark " + marked, "restore\t1\t1"}));
}

TEST_F(ModerateRun, AHiddenBugIsAStandInUntilItIsRestored) {
  site.put("bugs/2", kHead);
  const std::string whole = file("bugs/1");
  EXPECT_EQ(ok({"hide-bug", dir, "1"}), "bug 1 removed; restore-bug puts it back\n");
  // Six header lines remain, as in any bug file. Only the date survives from the bug; title and
  // status say that it is removed, and reporter, component and details are empty.
  EXPECT_EQ(file("bugs/1"), "(removed)\nremoved\n\n\n2026-12-22\n\n");
  EXPECT_EQ(file("archive/1.bug"), whole);
  Result again = ctl({"hide-bug", dir, "1"});
  EXPECT_EQ(again.err, "vrelctl: hide-bug: bug 1 is removed already\n");
  EXPECT_EQ(again.status, 1);
  Result set = ctl({"set", dir, "1", "--title", "x"});
  EXPECT_EQ(set.err, "vrelctl: set: bug 1 is removed; restore-bug it first\n");
  EXPECT_EQ(set.status, 1);
  // Its comments can still be listed and hidden; they go back with the bug.
  EXPECT_EQ(lines(ok({"comments", dir, "1"})).size(), 4U);
  // Acts on the archived copy, which is why the file in bugs does not change. Bob leaves that copy
  // and so does not return with restore-bug below.
  ok({"hide", dir, "1", "2"});
  EXPECT_EQ(file("bugs/1"), "(removed)\nremoved\n\n\n2026-12-22\n\n");
  // A comment appended to the stand-in by a poster that does not know removed bugs is kept.
  const std::string late = rec("Gil", plain, "late");
  site.put("bugs/1", file("bugs/1") + late);
  EXPECT_EQ(ok({"restore-bug", dir, "1"}), "bug 1 restored\n");
  // The archived bug as it now is, without Bob, followed by what was appended while it was
  // removed. Dropping the short file without looking for appended records would lose the late
  // comment.
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r3 + r4 + late);
  EXPECT_FALSE(site.exists("archive/1.bug"));
  EXPECT_EQ(modLog(file("modlog")),
            (std::vector<std::string>{"hide-bug\t1\t1", "hide\t1\t1", "restore-bug\t1\t1"}));
  EXPECT_EQ(ctl({"check", dir}).out, ownerWarning(dir));
}

TEST_F(ModerateRun, NotepostRefusesCommentsToAHiddenBugUntilItIsRestored) {
  auto post = [&](const std::string& text) {
    // The file is named after the captcha's words and holds their hash. It is written before every
    // post, so no post depends on what an earlier one left of it.
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    Call how;
    how.query = "name=a&id=b&comment=" + text + "&captcha=red+fox&bugid=1";
    return site.run("notepost", how).out;
  };
  ok({"hide-bug", dir, "1"});
  const std::string standIn = file("bugs/1");
  // The bug file exists, but the sender gets the same answer as if it did not, and nothing is
  // appended.
  EXPECT_EQ(post("refused"),
            "Content-Type:text/html;charset=iso-8859-1\r\n\n<p>Unable to find bug!");
  EXPECT_EQ(file("bugs/1"), standIn);
  ok({"restore-bug", dir, "1"});
  EXPECT_EQ(post("taken"), "Location: ../vrel/bugview.html?id=1\n\n");
  // The digest of "b" is compared unescaped, which holds as long as it has no character that is
  // stored as an entity. With another id, use escaped().
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r2 + r3 + r4 + rec("a", useridhash("b"), "taken"));
}

// The bans that vrelctl writes are the ones notepost reads: by mark, by address, and lifted.
TEST_F(ModerateRun, NotepostHoldsTheBansThatVrelctlWrites) {
  const std::string forbidden =
      "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Not "
      "allowed!";
  auto post = [&](const std::string& address) {
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    Call how;
    how.query = "name=a&id=b&comment=c&captcha=red+fox&bugid=2";
    how.env = {"REMOTE_ADDR=" + address};
    return site.run("notepost", how).out;
  };
  const std::string before = file("bugs/2");
  // The address is not banned yet, so the first refusal can come only from the mark. The mark's
  // ban is then lifted before the address is banned, so the second can come only from the address.
  ok({"ban", dir, "--mark", useridhash("b")});
  EXPECT_EQ(post("192.0.2.1"), forbidden);
  ok({"unban", dir, "--mark", useridhash("b")});
  ok({"ban", dir, "--address", "192.0.2.0/24", "--for", "1h"});
  EXPECT_EQ(post("192.0.2.1"), forbidden);
  EXPECT_EQ(file("bugs/2"), before);
  EXPECT_EQ(post("198.51.100.1"), "Location: ../vrel/bugview.html?id=2\n\n");
}

TEST_F(ModerateRun, BansAreRewrittenWholeAndListed) {
  // "-" in the place of the end time means a ban without end. The remark and the line written by
  // hand must survive each rewrite unchanged.
  site.put("bans", "# kept as written\naddress - 192.0.2.0/24\n");
  std::int64_t now = std::time(nullptr);
  EXPECT_EQ(ok({"ban", dir, "--mark", marked}), "banned mark '" + marked + "' for good\n");
  std::string banned = ok({"ban", dir, "--address", "10.1.2.3/8", "--for", "1h"});
  EXPECT_TRUE(banned.starts_with("banned address 10.0.0.0/8 until 20")) << banned;
  // A second ban of the same mark replaces the first.
  ok({"ban", dir, "--mark", marked, "--for", "2d"});
  std::vector<std::string> file_lines = lines(file("bans"));
  // The remark, the old ban and two new ones. The replaced mark leaves no line where it stood and
  // is added at the end, so it now follows the address that was banned after it.
  ASSERT_EQ(file_lines.size(), 4U);
  EXPECT_EQ(file_lines[0], "# kept as written");
  EXPECT_EQ(file_lines[1], "address - 192.0.2.0/24");
  // Skips "address ", which is 8 characters; stoll then stops at the space before the range.
  std::int64_t until = std::stoll(file_lines[2].substr(8));
  EXPECT_GE(until, now + 3600);
  // Two seconds of slack for the time that passes between reading the clock here and the command
  // reading it.
  EXPECT_LE(until, now + 3602);
  EXPECT_EQ(file_lines[2], "address " + std::to_string(until) + " 10.0.0.0/8");
  EXPECT_TRUE(file_lines[3].starts_with("mark ")) << file_lines[3];
  EXPECT_TRUE(file_lines[3].ends_with(" " + marked)) << file_lines[3];
  std::vector<std::string> listed = lines(ok({"bans", dir}));
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0], "address\tforever\t192.0.2.0/24");
  EXPECT_EQ(listed[1], "address\t" + utcText(until) + "\t10.0.0.0/8");
  EXPECT_TRUE(listed[2].ends_with("\t" + marked)) << listed[2];
  EXPECT_EQ(ok({"unban", dir, "--address", "10.9.9.9/8"}),
            "lifted the ban on address 10.0.0.0/8\n");
  EXPECT_EQ(ok({"unban", dir, "--mark", marked}), "lifted the ban on mark '" + marked + "'\n");
  EXPECT_EQ(file("bans"), "# kept as written\naddress - 192.0.2.0/24\n");
  // An end of 5 is five seconds into 1970. A ban that has run out is still listed, marked as
  // ended, rather than left out.
  site.put("bans", "address 5 10.0.0.0/8\n");
  EXPECT_EQ(ok({"bans", dir}), "address\tended 1970-01-01T00:00:05Z\t10.0.0.0/8\n");
  // Each line says what was banned or unbanned, the mark (spaces and all) last.
  std::vector<std::string> logged = modLog(file("modlog"));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "ban\t-\t1\tmark " + marked, "ban\t-\t1\taddress 10.0.0.0/8",
                        "ban\t-\t1\tmark " + marked, "unban\t-\t1\taddress 10.0.0.0/8",
                        "unban\t-\t1\tmark " + marked}));
}

TEST_F(ModerateRun, SetRewritesTheHeaderAndKeepsEveryComment) {
  // An option's value may follow an equals sign or stand as the next argument. The date has no
  // option and keeps its line.
  EXPECT_EQ(ok({"set", dir, "1", "--status", "fixed", "--details=see 2"}),
            "bug 1: 2 header lines set\n");
  EXPECT_EQ(file("bugs/1"), "title\nfixed\nme\npart\n2026-12-22\nsee 2\n" + r1 + r2 + r3 + r4);
  // An empty value is a value: it clears the reporter and counts as one of the three lines set.
  // With --latin1 the byte 0xE9 is stored as given.
  ok({"set", dir, "1", "--latin1", "--title", "caf\xE9", "--reporter", "", "--component", "c"});
  EXPECT_EQ(file("bugs/1"), "caf\xE9\nfixed\n\nc\n2026-12-22\nsee 2\n" + r1 + r2 + r3 + r4);
  // Without --latin1 the text is UTF-8, stored as ISO-8859-1.
  ok({"set", dir, "1", "--reporter", "Ren\xC3\xA9\x65"});
  // The literal is split after \xE9 because a hex escape takes every hex digit that follows, and
  // the "e" of the name is one. The \x65 above avoids the same trap.
  EXPECT_EQ(file("bugs/1"),
            "caf\xE9\nfixed\nRen\xE9"
            "e\nc\n2026-12-22\nsee 2\n" +
                r1 + r2 + r3 + r4);
  EXPECT_EQ(modLog(file("modlog")),
            (std::vector<std::string>{"set\t1\t2", "set\t1\t3", "set\t1\t1"}));
}

TEST_F(ModerateRun, InitAddsTheSettingsAndNeverOverwritesThem) {
  EXPECT_NE(file("settings").find("postlog.max_age"), std::string::npos);
  // A file with a single line is still the site's own: init must not fill in the settings it
  // lacks. Only when the file is gone does it write the defaults.
  site.put("settings", "limit.comments = 1/60\n");
  ok({"init", dir});
  EXPECT_EQ(file("settings"), "limit.comments = 1/60\n");
  site.remove("settings");
  ok({"init", dir});
  EXPECT_EQ(file("settings"), store::defaultSettingsText());
}

// settings lists every setting in force with where it came from: the file's line, or the
// default (with the line that could not be used); a missing file is a warning, an unreadable
// one a failure.
TEST_F(ModerateRun, SettingsListsWhatIsInForceAndWhence) {
  site.put("settings",
           "limit.comments = 1/60\nfrob = 1\n# limit.bugs = 1/1\nlimit.captchas = lots\n"
           "proxies =  10.0.0.1, ::1 \nlimit.comments = 2/60\nfilter.suspect_cutoff = off\n");
  EXPECT_EQ(ok({"settings", dir}),
            "limit.captchas = 30/600 (default; settings:4 cannot be used)\n"
            "limit.wrong_answers = 10/600 (default)\n"
            "limit.comments = 1/60 (settings:1; default 20/3600)\n"
            "limit.bugs = 5/86400 (default)\n"
            "limit.searches = 30/60 (default)\n"
            "limit.ipv6_56 = 4 (default)\n"
            "limit.ipv6_48 = 16 (default)\n"
            "captcha.max_age = 3600 (default)\n"
            "captcha.min_seconds = 3 (default)\n"
            "captcha.five_field = off (default)\n"
            "captcha.max_outstanding = 10000 (default)\n"
            "captcha.min_life = 300 (default)\n"
            "proxies = 10.0.0.1, ::1 (settings:5; default empty)\n"
            "postlog.max_age = 30d (default)\n"
            "site.url = http://127.0.0.1:8080/ (default)\n"
            "search.max_bytes = 64M (default)\n"
            "cache.max_age = off (default)\n"
            "moderation.max_held = 1000 (default)\n"
            "moderation.max_doubtful = 200 (default)\n"
            "moderation.first_posts = off (default)\n"
            "filter.hold = spam (default)\n"
            "filter.max_links = 2 (default)\n"
            "filter.timeout = 2 (default)\n"
            "filter.min_trained = 50 (default)\n"
            "filter.spam_cutoff = 0.5 (default)\n"
            "filter.suspect_cutoff = off (settings:7; default 0.9)\n"
            "mail.to = (default)\n"
            "mail.from = vrel@localhost (default)\n"
            "mail.sendmail = /usr/sbin/sendmail (default)\n"
            "mail.every = 600 (default)\n");
  site.remove("settings");
  EXPECT_EQ(ok({"settings", dir}), "warning: " + dir +
                                       "settings: missing, so no limits hold (vrelctl init adds "
                                       "it with every default)\n");
  // A directory in the file's place makes reading fail even for root, whom taking away the
  // permissions would not stop.
  ASSERT_EQ(::mkdir(site.path("settings").c_str(), 0700), 0);
  Result unreadable = ctl({"settings", dir});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err,
            "vrelctl: settings: " + dir + "settings: cannot be read: Is a directory\n");
  EXPECT_EQ(ctl({"settings", dir, "extra"}).status, 2);
}

TEST_F(ModerateRun, CheckNamesEveryDamagedFileOfModeration) {
  site.put("bugs/2", kHead);
  EXPECT_EQ(ctl({"check", dir}).out, ownerWarning(dir));
  site.remove("settings");
  Result warned = ctl({"check", dir});
  EXPECT_EQ(warned.out, "warning: " + dir +
                            "settings: missing, so no limits hold (vrelctl init adds it with "
                            "every default)\n" +
                            ownerWarning(dir));
  EXPECT_EQ(warned.status, 0);

  // From here on each file gets its own kind of damage, all at once, so the test also shows that
  // check goes on after the first fault.
  site.put("settings", "limit.comments = 1/60\nfrob = 3\nlimit.captchas = many\n");
  site.put("bans", "mark - " + marked + "\nban 10.0.0.1\n");
  site.put("postlog", logLine(1797969366, "-", "1", plain, r1) + "nonsense\n");
  site.put("modlog", "2026-12-22T19:56:06Z\thide\t1\t2\nhide\t1\n");
  site.put("archive/2", "junk");
  site.put("archive/x", "");
  site.put("archive/1.new", "");
  // The new copies of a bug file and of the bans that a killed rewrite left.
  site.put("bugs/1.new", "");
  site.put("bans.new", "");
  site.put("archive/1.bug", file("bugs/1"));
  // A hide killed between its steps: comment 3 of bug 1 (serial 2) in both places, which the
  // serials tell (bytes alone never make a copy).
  store::Sidecar sidecar{4, {}};
  // Builds the list of serials for bug 1: each line has a serial, the offset where the record
  // ends, counted from the first record and not from the start of the file, and the record's hash.
  // The 4 above is one past the last serial used, 3.
  std::uint64_t end = 0;
  std::uint64_t serial = 0;
  for (const std::string& record : {r1, r2, r3, r4}) {
    end += record.size();
    sidecar.lines.push_back({serial++, std::nullopt, end, store::recordHash(record)});
  }
  site.put("records/1", store::sidecarText(sidecar));
  // The archived record has serial 2, the same as the third comment still in the bug file. That
  // equality is what makes it a double.
  site.put("archive/1", store::archiveTextV2({{2, std::nullopt, 0, r3}}));
  site.put("bugs/2", "(removed)\nremoved\n\n\n2026-12-22\n\n");
  Result checked = ctl({"check", dir});
  EXPECT_EQ(checked.status, 1);
  std::vector<std::string> reported = lines(checked.out);
  auto leftover = [&](const std::string& rel) {
    return dir + rel + ".new: left by a rewrite of " + dir + rel +
           " that ended early, which still holds what it held; remove it (rm '" + dir + rel +
           ".new') when no vrelctl is running";
  };
  // The order matters, as the lines are compared one by one: bug files' leftovers, settings, bans,
  // logs, removed bugs, archives, and the bans' leftover near the end.
  std::vector<std::string> expected{
      leftover("bugs/1"),
      dir + "settings:2: unknown setting 'frob'",
      dir + "settings:3: limit.captchas: 'many' is not COUNT/SECONDS or off; the default is used",
      // No site.url line: the loopback default holds.
      "warning: " + dir + "settings: site.url is http://127.0.0.1:8080/, a loopback address",
      dir + "bans:2: expected \"KIND UNTIL VALUE\"",
      dir + "postlog:2: not a line of this log",
      dir + "modlog:2: not a line of this log",
      dir + "bugs/2: removed, but " + dir + "archive/2.bug that holds the bug is missing",
      dir +
          "archive/1.bug: bug 1 is not removed; a hide-bug or restore-bug ended early "
          "(vrelctl restore-bug drops the copy)",
      leftover("archive/1"),
      dir + "archive/x: not an archive's name (a bug id, or a bug id and .bug or .torn)",
      dir +
          "archive/1: 1 record is also in the bug's comments by serial, left by a rewrite that "
          "ended early",
      dir +
          "archive/2: line 1: not a moderation archive (no "
          "\"vrel-archive 1\" or 2 line)",
      leftover("bans"),
  };
  // The warning is empty for some users who run the test. Otherwise its line feed is cut off,
  // because lines() has taken it from the reported line too.
  if (std::string owner = ownerWarning(dir); !owner.empty())
    expected.push_back(owner.substr(0, owner.size() - 1));
  // Fatal, so that the loop below cannot index past the reported lines.
  ASSERT_EQ(reported.size(), expected.size()) << checked.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compares beginnings only, since some messages go on after the part that is fixed here.
    EXPECT_TRUE(reported[i].starts_with(expected[i])) << reported[i] << "\n" << expected[i];
  }
  // The double is skipped: the hidden list does not hold it, and a restore drops the copy.
  EXPECT_EQ(ok({"restore", dir, "1"}), "");
  // The hide removes the double as a side effect and says so. Comment 3 itself is not touched: the
  // copy in the bug file is the one that counts.
  EXPECT_EQ(ok({"hide", dir, "1", "1"}),
            "bug 1: 1 comment hidden; dropped 1 archived copy of comments that the bug file "
            "holds\n");
  EXPECT_EQ(file("bugs/1"), kHead + r2 + r3 + r4);
  ok({"restore", dir, "1", "1"});
  EXPECT_EQ(file("bugs/1"), kHead + r1 + r2 + r3 + r4);
  EXPECT_EQ(ok({"restore-bug", dir, "1"}),
            "bug 1 is not removed; dropped the copy that an earlier run left\n");
  EXPECT_FALSE(site.exists("archive/1.bug"));
}

TEST_F(ModerateRun, SweepTakesItsAgesFromTheSettings) {
  site.put("settings", "captcha.max_age = 60\npostlog.max_age = 1d\n");
  std::int64_t now = std::time(nullptr);
  // Sets a file's times back by so many seconds. It must run after the file is written, as writing
  // would make it new again.
  auto age = [&](const std::string& rel, std::int64_t seconds) {
    utimbuf times{static_cast<time_t>(now - seconds), static_cast<time_t>(now - seconds)};
    ASSERT_EQ(utime(site.path(rel).c_str(), &times), 0) << rel;
  };
  for (const char* rel :
       {"captchas/1.png", "captchas/1.words", "captchas/1.wav", "captchas/2.png",
        "captchas/2.words", "captchas/3.words", "captchas/red fox.txt", "captchas/notes"}) {
    site.put(rel, "x");
  }
  // Only the picture is made old. Its .words and .wav are new but must go with it, and 3.words
  // goes because it has no picture at all.
  age("captchas/1.png", 120);
  {
    // The inner block ends this list's life before vrelctl works on the same file, which a list
    // still open here might hold up.
    guard::WaitingList list(site.path("waiting"), 10000, guard::kCounterLockWait);
    for (std::uint32_t n : {1U, 2U}) list.enter(n, guard::Owner{1, 1, 1}, now, {});
  }
  age("captchas/red fox.txt", 120);
  // As old as the files that are removed, but its name is not one of a captcha's, so the sweep has
  // to leave it alone.
  age("captchas/notes", 120);
  std::string fresh = logLine(now - 3600, "-", "1", plain, r1);
  // postlog.max_age is 1d, 86400 seconds: the line of two days ago goes and the one of an hour ago
  // stays. The moderation log loses its old line in the same sweep.
  site.put("postlog", logLine(now - 2 * 86400, "-", "1", plain, r1) + fresh);
  site.put("modlog", store::modLogLine(now - 2 * 86400, "hide", "1", 1) +
                         store::modLogLine(now, "hide", "1", 2));
  EXPECT_EQ(ok({"sweep", dir}), "");
  for (const char* gone : {"captchas/1.png", "captchas/1.words", "captchas/1.wav",
                           "captchas/3.words", "captchas/red fox.txt"}) {
    EXPECT_FALSE(site.exists(gone)) << gone;
  }
  for (const char* kept : {"captchas/2.png", "captchas/2.words", "captchas/notes"}) {
    EXPECT_TRUE(site.exists(kept)) << kept;
  }
  EXPECT_EQ(file("postlog"), fresh);
  EXPECT_EQ(file("modlog"), store::modLogLine(now, "hide", "1", 2));
  // The waiting list forgets the picture that the sweep removed.
  guard::WaitingList list(site.path("waiting"), 10000, guard::kCounterLockWait);
  ASSERT_FALSE(list.failed()) << list.error();
  // Pictures 1 and 2 were entered and picture 1 was swept, so one is left.
  EXPECT_EQ(list.count(), 1U);
}

// Two identical comments are two comments: post "plus one" twice and "other" once with one name
// and id, hide the first; restore lists it, check is clean, and hiding the second drops nothing.
TEST_F(ModerateRun, IdenticalCommentsAreEachThemselves) {
  auto post = [&](const std::string& text) {
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    Call how;
    how.query = "name=Ann&id=same&comment=" + text + "&captcha=red+fox&bugid=2";
    how.env = {"REMOTE_ADDR=127.0.0.5"};
    return site.run("notepost", how).out;
  };
  site.put("bugs/2", kHead);
  for (const char* text : {"plus+one", "plus+one", "other"}) {
    ASSERT_EQ(post(text), "Location: ../vrel/bugview.html?id=2\n\n") << text;
  }
  // Both posts yield these same bytes, so neither the text nor a hash of it can tell the two
  // comments apart.
  const std::string plusOne = rec("Ann", escaped(useridhash("same")), "plus one");
  const std::string other = rec("Ann", escaped(useridhash("same")), "other");
  EXPECT_EQ(file("bugs/2"), kHead + plusOne + plusOne + other);
  // Each has a post-log line of its own: the serial tells them apart.
  std::vector<std::string> logged = lines(file("postlog"));
  ASSERT_EQ(logged.size(), 3U);
  std::set<std::string> serials;
  for (const std::string& line : logged) {
    std::optional<store::PostLogEntry> entry = store::parsePostLogLine(line);
    ASSERT_TRUE(entry && entry->serial) << line;
    serials.insert(std::to_string(*entry->serial));
  }
  EXPECT_EQ(serials, (std::set<std::string>{"0", "1", "2"}));

  EXPECT_EQ(ok({"hide", dir, "2", "1"}), "bug 2: 1 comment hidden\n");
  EXPECT_EQ(file("bugs/2"), kHead + plusOne + other);
  std::vector<std::string> hidden = lines(ok({"restore", dir, "2"}));
  ASSERT_EQ(hidden.size(), 1U);
  EXPECT_TRUE(hidden[0].starts_with("1\tAnn\t")) << hidden[0];
  EXPECT_NE(hidden[0].find("\tplus one\t"), std::string::npos) << hidden[0];
  // It shows the time it was sent and the address, from its own post-log line.
  EXPECT_NE(hidden[0].find("\t127.0.0.5\thidden "), std::string::npos) << hidden[0];
  // The hidden comment's bytes are still in the bug file, as its twin's. A check that went by
  // bytes would report a double here.
  Result checked = ctl({"check", dir});
  EXPECT_EQ(checked.out, ownerWarning(dir));
  EXPECT_EQ(checked.status, 0);
  // The message must not speak of a dropped copy: the twin already archived has another serial and
  // stays, which makes two in the list below.
  EXPECT_EQ(ok({"hide", dir, "2", "1"}), "bug 2: 1 comment hidden\n");
  EXPECT_EQ(file("bugs/2"), kHead + other);
  EXPECT_EQ(lines(ok({"restore", dir, "2"})).size(), 2U);
  EXPECT_EQ(ok({"restore", dir, "2", "2", "1"}), "bug 2: 2 comments restored\n");
  EXPECT_EQ(file("bugs/2"), kHead + plusOne + plusOne + other);
  // Purged without --forget and restored, they keep their serials and their times.
  store::History before;
  std::string error;
  ASSERT_TRUE(store::readHistory(dir, "2", before, error)) << error;
  EXPECT_EQ(ok({"purge", dir, "--mark", useridhash("same")}), "hid 3 comments in 1 bug\n");
  EXPECT_EQ(ok({"restore", dir, "2", "1", "2", "3"}), "bug 2: 3 comments restored\n");
  store::History after;
  ASSERT_TRUE(store::readHistory(dir, "2", after, error)) << error;
  EXPECT_EQ(after, before);
  EXPECT_EQ(ctl({"check", dir}).out, ownerWarning(dir));
}

// A torn last record (a crash before an append's sync) is set aside whole in archive/<id>.torn and
// cut off before the next comment, which then stands under its own name; readers show the
// unfinished record as today until then; check names the kept piece.
TEST_F(ModerateRun, ATornTailIsSetAsideBeforeTheNextComment) {
  auto post = [&](const std::string& text) {
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    Call how;
    how.query = "name=Eve&id=eve&comment=" + text + "&captcha=red+fox&bugid=2";
    return site.run("notepost", how);
  };
  const std::string eve = escaped(useridhash("eve"));
  // In the first round the torn piece follows the bare header; in the second it follows a comment
  // that notepost wrote itself.
  for (bool withSidecar : {false, true}) {
    site.put("bugs/2", kHead);
    // Clears what the previous round left, so that archive/2.torn can be compared with this
    // round's piece alone.
    for (const char* rel : {"records/2", "archive/2.torn"}) site.remove(rel);
    if (withSidecar) {
      ASSERT_EQ(post("before").status, 0);
    }
    const std::string whole = file("bugs/2");
    // Breaks off inside the text, without the closing line feed. Appending straight after it would
    // run the next comment's empty line into this one and leave a damaged record in the middle of
    // the file.
    const std::string torn = "\nMal\n" + eve + "\nhalf a com";
    site.put("bugs/2", whole + torn);
    Call page;
    page.query = "id=2";
    std::string shown = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
    shown += whole;
    shown += torn;
    // Reading repairs nothing: the page sends the file's bytes as they are, with the torn end.
    EXPECT_EQ(site.run("ticketpage", page).out, shown);
    Result result = post("after");
    // The sender of the new comment sees an ordinary success; only standard error tells of the
    // piece set aside, with its length counted from the empty line that opens it.
    EXPECT_EQ(result.out, "Location: ../vrel/bugview.html?id=2\n\n");
    EXPECT_EQ(result.err, "notepost: ../vrel/bugs/2: its last " + std::to_string(torn.size()) +
                              " bytes were no whole comment record (a write that a crash cut "
                              "short, never acknowledged); set aside in ../vrel/archive/2.torn "
                              "and cut off before the append\n");
    EXPECT_EQ(file("bugs/2"), whole + rec("Eve", eve, "after")) << withSidecar;
    EXPECT_EQ(file("archive/2.torn"), torn);
    std::vector<std::string> listed = lines(ok({"comments", dir, "2"}));
    ASSERT_FALSE(listed.empty());
    // The new comment is the last, so its number equals the length of the list: 1 in the first
    // round and 2 in the second.
    EXPECT_TRUE(listed.back().starts_with(std::to_string(listed.size()) + "\tEve\t" +
                                          useridhash("eve") + "\tafter\t"))
        << listed.back();
    Result checked = ctl({"check", dir});
    EXPECT_EQ(checked.out, dir +
                               "archive/2.torn: the unfinished last comment record that "
                               "notepost cut off " +
                               dir +
                               "bugs/2 before it appended (never acknowledged to its "
                               "sender); look at it and remove it\n" +
                               ownerWarning(dir));
    // The kept piece is a finding and not a warning, so check goes on failing until someone has
    // looked at the file and removed it.
    EXPECT_EQ(checked.status, 1);
  }
}

}  // namespace
}  // namespace vrel::testing
