// SPDX-License-Identifier: MIT
// Black-box tests of notepost: stored records and redirects, every refusal with the data directory
// checked before and after, hostile values, POST bodies, permissions and a failing write.
// Overlapping requests are in notepost_race_test.cc.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "common/cgi.h"
#include "common/digest.h"
#include "common/hash.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

// Runs notepost as a CGI program on a small site and judges it from outside: by its output, error
// text, exit status and the files it leaves. A test puts an answer file in place, takes a
// snapshot, sends a form, and compares a second snapshot with the first, edited to show what that
// request may change. A right answer is used up even when the post then fails at its bug, so loops
// put it back, while an earlier refusal must leave it there. Stored posts are compared without the
// time-bearing files, refusals against the whole snapshot.
const std::string kHeader(kCgiHeader);
const std::string kFormType = "CONTENT_TYPE=application/x-www-form-urlencoded";

using Snapshot = std::map<std::string, std::string>;

// A snapshot without the post log and records/, whose lines hold the time of the run.
Snapshot withoutLog(Snapshot files) {
  files.erase("postlog");
  // A snapshot can name the directory itself as well as its files, so both forms are dropped. The
  // slash in the prefix keeps a sibling whose name merely begins with "records" in the comparison.
  std::erase_if(files, [](const auto& file) {
    return file.first == "records" || file.first.starts_with("records/");
  });
  return files;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's posts. Cases
// looped over inside one test do share a site.
class NotepostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last bug is 3 but bug 2 gets no file, which gives the refusal tests a number within the
    // range that still has no bug. Bug 3 already holds a comment, so an append after an earlier
    // record is covered too.
    site.put("bugs/lastbug", "3");
    site.put("bugs/1", kBug);
    site.put("bugs/3", kBug + record("earlier", "x", "an earlier comment"));
    site.put("captchas/1038914061.png", "picture");
    answer("red fox");
  }

  // Leaves the answer file of a captcha's words, holding their word hash.
  void answer(const std::string& words) {
    // The file name carries the words decoded, with a space, while the forms send them as
    // "red+fox". The content is the hash in decimal; a file whose content differs from it is
    // refused as a wrong answer.
    site.put("captchas/" + words + ".txt", std::to_string(hash(words)));
  }

  // Runs notepost and checks that it printed nothing to standard error.
  Result run(const Call& how) {
    // A test that expects a line in the error log must call site.run itself, since a call through
    // here fails on any error output.
    Result result = site.run("notepost", how);
    EXPECT_EQ(result.err, "") << "query " << how.query.value_or("(unset)");
    return result;
  }
  Result get(const std::string& query) {
    Call how;
    how.query = query;
    return run(how);
  }
  Result postBody(const std::string& body, std::vector<std::string> env = {}) {
    Call how;
    how.env = {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=" + std::to_string(body.size())};
    for (std::string& entry : env) how.env.push_back(std::move(entry));
    how.input = body;
    return run(how);
  }

  // The snapshot after a stored record: the answer file gone, the record at the bug file's end.
  static Snapshot stored(Snapshot before, const std::string& words, const std::string& bugid,
                         const std::string& added) {
    // Works on its own copy, so the caller's snapshot stays as taken. The log is dropped here, so
    // the other side of the comparison must go through withoutLog too. The bug must already be in
    // the snapshot: the += would otherwise make an entry holding the record alone.
    before = withoutLog(std::move(before));
    before.erase("captchas/" + words + ".txt");
    before["bugs/" + bugid] += added;
    return before;
  }

  Site site;
};

TEST_F(NotepostRun, StoresOneRecordAndRedirects) {
  // The longest values that are accepted: 14, 19 and 2047 bytes. One byte more in each is refused
  // in RefusalsLeaveEverythingAsItWas.
  const std::string n14 = "Fourteen+bytes", i19 = "nineteen-bytes-id-x", c2047(2047, 'c');
  // The digest line is 20 characters before escaping: an empty id gives 20 spaces, and the digest
  // of "abc" takes 23 bytes because its "<" is stored as "&lt;". Empty parts between ampersands
  // are skipped, and fields after the fifth are ignored.
  struct Case {
    std::string query;
    std::string bugid;
    std::string added;  // the record that the bug file must grow by
  } cases[] = {
      {form("Ann", "abc", "hello+world", "red+fox", "1"), "1",
       "\nAnn\n(6m&lt;$:)%0G_{[jE*B6jt\nhello world\n"},
      {form("Ann", "abc", "hi", "red%20fox", "3"), "3", record("Ann", "abc", "hi")},
      {form("", "", "", "red+fox", "1"), "1", "\n\n" + std::string(20, ' ') + "\n\n"},
      {"name&id&comment&captcha=red+fox&bugid=1", "1", record("", "", "")},
      {form(n14, i19, c2047, "red+fox", "1"), "1",
       record("Fourteen bytes", i19, std::string(2047, 'c'))},
      {"&&" + form("a", "b", "c", "red+fox", "1") + "&&&name=x&comment=y", "1",
       record("a", "b", "c")},
      {form("a", "b", "line%0D%0Anext%0Aend%0D", "red+fox", "1"), "1",
       record("a", "b", "line\\nnext\\nend")},
      // Markup from the name, the comment and the digest is stored escaped.
      {form("%3Cb%3E", "abc", "%3Cscript%3E%26%22%27", "red+fox", "1"), "1",
       "\n&lt;b&gt;\n(6m&lt;$:)%0G_{[jE*B6jt\n&lt;script&gt;&amp;&quot;&#39;\n"},
      // A sent backslash, raw or escaped, is told apart from the line-feed marker.
      {form("a%5Cb", "b", "C:\\new%5Ctemp%0A", "red+fox", "1"), "1",
       record("a&#92;b", "b", "C:&#92;new&#92;temp\\n")},
      // Terminal controls never reach the file: C0 but TAB, DEL and C1 are dropped.
      {form("a%1Bb", "b", "%1B[31mred%07%09tab%7F%85%9F%A0", "red+fox", "1"), "1",
       record("ab", "b", "[31mred\ttab\xA0")},
      {form("%E9", "%E9", "caf%E9+100%25", "red+fox", "1"), "1",
       record("\xE9", "%E9", "caf\xE9 100%")},
      // The bug id is used as sent, not as a number.
      {form("a", "b", "c", "red+fox", "007"), "007", record("a", "b", "c")},
  };
  // The id "007" is accepted only because a file of that very name exists; without it the same id
  // is refused in BugRefusalsUseTheAnswerUpAndWriteNothing.
  site.put("bugs/007", kBug);
  for (const Case& c : cases) {
    // Must come before the snapshot: the previous case used the answer up, and stored() takes it
    // out of the snapshot as the expected change.
    answer("red fox");
    // Taken anew for each case because the bug files keep growing through the loop; only this
    // case's growth is compared.
    Snapshot before = site.snapshot();
    Result result = get(c.query);
    EXPECT_EQ(result.out, redirect(c.bugid)) << "query " << c.query;
    EXPECT_EQ(result.status, 0) << "query " << c.query;
    EXPECT_EQ(withoutLog(site.snapshot()), stored(before, "red fox", c.bugid, c.added))
        << "query " << c.query;
    // Checks the expected text itself: a record has a line feed in front and one after the name,
    // the digest and the comment, four in all. A sent line break must therefore be stored as the
    // two characters "\n", as in "line\nnext\nend", or it would read as a further line of the
    // file.
    EXPECT_EQ(std::count(c.added.begin(), c.added.end(), '\n'), 4) << "query " << c.query;
  }
}

TEST_F(NotepostRun, RefusalsLeaveEverythingAsItWas) {
  answer(std::string(25, 'a'));  // a name that no answer within the capacity can give
  // An answer file that exists but does not match: this one holds a number other than the hash of
  // its words, the next no number at all.
  site.put("captchas/wrong number.txt", "12345");
  site.put("captchas/no number.txt", "none");
  site.put("captchas/....txt", std::to_string(hash("...")));
  const std::string big(100 * 1024, 'x');
  // Lengths count before decoding: five "%3C" decode to five characters but are 15 bytes as sent,
  // so they are refused like 15 letters. When several fields are too long, the name is reported
  // before the user id and the user id before the comment.
  struct Case {
    std::string query;
    std::string out;
  } cases[] = {
      {form("a", "b", "c", "Red+fox", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "red++fox", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "red+fox+", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "red%2Bfox", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", std::string(25, 'a'), "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "wrong+number", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "no+number", "1"), kCaptchaIncorrect},
      {"name=a&id=b&comment=c&bugid=1", kCaptchaIncorrect},
      {"name=a&id=b&captcha=red+fox&comment=c&bugid=1", kCaptchaIncorrect},
      {"", kCaptchaIncorrect},
      // Hostile captcha values: no path leaves the captchas directory, none is created.
      {form("a", "b", "c", "..%2F..%2Fbugs%2F1", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "..%2Fcaptchas%2Fred+fox", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "%2F", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "..", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "%00", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "red%00fox", "1"), kCaptchaIncorrect},
      {form("a", "b", "c", "1038914061.png%00", "1"), kCaptchaIncorrect},
      // Too long as sent: refused before the captcha is looked at, so it stays usable.
      {form(std::string(15, 'n'), "b", "c", "red+fox", "1"), kHeader + "<p>Name too long!"},
      {form("%3C%3C%3C%3C%3C", "b", "c", "red+fox", "1"), kHeader + "<p>Name too long!"},
      {form("a", std::string(20, 'i'), "c", "red+fox", "1"), kHeader + "<p>User id too long!"},
      {form("a", "b", std::string(2048, 'c'), "red+fox", "1"), kHeader + "<p>Comment too long!"},
      {form(std::string(15, 'n'), std::string(20, 'i'), std::string(2048, 'c'), "red+fox", "1"),
       kHeader + "<p>Name too long!"},
      {form("a", std::string(20, 'i'), std::string(2048, 'c'), "", ""),
       kHeader + "<p>User id too long!"},
      // 100 KB query strings.
      {form(big, "b", "c", "red+fox", "1"), kHeader + "<p>Name too long!"},
      {form("a", "b", big, "red+fox", "1"), kHeader + "<p>Comment too long!"},
      {form("a", "b", "c", big, "1"), kCaptchaIncorrect},
      {std::string(100 * 1024, '&'), kCaptchaIncorrect},
  };
  // The answer is not put back between cases. SetUp's "red fox" must outlive the whole loop, so a
  // refusal that used it up fails its own snapshot check.
  for (const Case& c : cases) {
    Snapshot before = site.snapshot();
    Result result = get(c.query);
    EXPECT_EQ(result.out, c.out) << "query " << c.query.substr(0, 200);
    EXPECT_EQ(result.status, 1) << "query " << c.query.substr(0, 200);
    // Compared whole, without withoutLog: a refused post may not add to the post log or records/
    // either. EXPECT_TRUE keeps a failure from printing both snapshots.
    EXPECT_TRUE(site.snapshot() == before) << "query " << c.query.substr(0, 200);
  }
}

// A field counts only in its own place. Here id comes first and name second, so both stay empty,
// while comment, captcha and bugid stand third to fifth and are taken.
TEST_F(NotepostRun, FieldsOutOfPlaceFillNothing) {
  Snapshot before = site.snapshot();
  Result result = get("id=b&name=a&comment=c&captcha=red+fox&bugid=1");
  EXPECT_EQ(result.out, redirect("1"));
  EXPECT_EQ(withoutLog(site.snapshot()), stored(before, "red fox", "1", record("", "", "c")));
}

TEST_F(NotepostRun, BugRefusalsUseTheAnswerUpAndWriteNothing) {
  // Makes bugs/4 a directory, so that id names something that exists but cannot be a bug file.
  site.put("bugs/4/inside", "a directory, not a bug file");
  const std::string big(100 * 1024, '1');
  // Ids such as "1a", "1/" and "-1" must not be read as bug 1 by their digits. The long value goes
  // in through c_str() because the elements of the braced list must share one type.
  for (std::string bugid : {"12345", "1a", "a", "1%2F", "/1", "..", "..%2F..%2Fbugs%2F1", "1/",
                            "1%0D%0A", "1%0A", "-1", "+1", "", "2", "007", "4", "0", big.c_str()}) {
    // The captcha is settled before the bug is looked for, so the previous round's refusal has
    // removed the answer.
    answer("red fox");
    Snapshot before = site.snapshot();
    Result result = get(form("a", "b", "c", "red+fox", bugid));
    EXPECT_EQ(result.out, kNoBug) << "bugid " << bugid.substr(0, 40);
    EXPECT_EQ(result.status, 1) << "bugid " << bugid.substr(0, 40);
    // The missing answer file is the one change allowed; a new file under bugs/ or a line in the
    // post log would fail the comparison.
    before.erase("captchas/red fox.txt");
    EXPECT_TRUE(site.snapshot() == before) << "bugid " << bugid.substr(0, 40);
  }
}

TEST_F(NotepostRun, AnAnswerIsUsedOnce) {
  EXPECT_EQ(get(form("a", "b", "first", "red+fox", "1")).out, redirect("1"));
  // Taken after the first post, so it includes that post's log and records. The second attempt may
  // not touch even those.
  Snapshot after = site.snapshot();
  Result again = get(form("a", "b", "second", "red+fox", "1"));
  EXPECT_EQ(again.out, kCaptchaIncorrect);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(site.snapshot(), after);
}

// Both ids decode to "x y", but the digest is taken over the bytes as sent, so the two spellings
// give different marks.
TEST_F(NotepostRun, IdIsDigestedAsSent) {
  answer("blue cat");
  EXPECT_EQ(get(form("a", "x+y", "c", "red+fox", "1")).out, redirect("1"));
  EXPECT_EQ(get(form("a", "x%20y", "c", "blue+cat", "1")).out, redirect("1"));
  // Guards the check below, which could not tell the two spellings apart if their digests were
  // equal.
  EXPECT_NE(useridhash("x+y"), useridhash("x%20y"));
  EXPECT_EQ(site.get("bugs/1"), kBug + record("a", "x+y", "c") + record("a", "x%20y", "c"));
}

TEST_F(NotepostRun, PostBodies) {
  const std::string body = form("Ann", "private-id", "by+post", "red+fox", "1");
  // The environment is written out by hand so that the declared length can disagree with the bytes
  // sent. The "huge" length is ten times 2^64 and would wrap to 0 in 64 bits; the case for 8193
  // sends a short body, so it is refused on the declared length alone.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string input;
    std::string out;
    bool storedRecord;
  } cases[] = {
      {"plain",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=" + std::to_string(body.size())},
       body,
       redirect("1"),
       true},
      {"charset and a query string that is not read",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8",
        "CONTENT_LENGTH=" + std::to_string(body.size()), "QUERY_STRING=bugid=3"},
       body,
       redirect("1"),
       true},
      {"body of 8192 bytes",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=8192"},
       body + "&" + std::string(8192 - body.size() - 1, 'z'),
       redirect("1"),
       true},
      {"8193",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=8193"},
       body,
       kHeader + "<p>Request too large!",
       false},
      {"huge",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=184467440737095516160"},
       body,
       kHeader + "<p>Request too large!",
       false},
      {"not a number",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=12x"},
       body,
       kHeader + "<p>Request too large!",
       false},
      {"negative",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=-1"},
       body,
       kHeader + "<p>Request too large!",
       false},
      {"another content type",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b",
        "CONTENT_LENGTH=" + std::to_string(body.size())},
       body,
       kCaptchaIncorrect,
       false},
      {"no content type",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())},
       body,
       kCaptchaIncorrect,
       false},
      {"body ended early",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=" + std::to_string(body.size() + 1)},
       body,
       kCaptchaIncorrect,
       false},
      {"no body", {"REQUEST_METHOD=POST", kFormType}, body, kCaptchaIncorrect, false},
      {"too long as sent",
       {"REQUEST_METHOD=POST", kFormType, "CONTENT_LENGTH=2100"},
       form("a", "b", std::string(2048, 'c'), "red+fox", "1") + std::string(12, '&'),
       kHeader + "<p>Comment too long!",
       false},
  };
  for (const Case& c : cases) {
    answer("red fox");
    Snapshot before = site.snapshot();
    Call how;
    how.env = c.env;
    how.input = c.input;
    Result result = run(how);
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.status, c.storedRecord ? 0 : 1) << c.name;
    if (c.storedRecord) {
      EXPECT_EQ(withoutLog(site.snapshot()),
                stored(before, "red fox", "1", record("Ann", "private-id", "by post")))
          << c.name;
    } else {
      // The answer file is part of this comparison, so a refused body leaves the captcha usable.
      EXPECT_EQ(site.snapshot(), before) << c.name;
    }
  }
}

TEST_F(NotepostRun, GetStillWorksBesidePost) {
  Call how;
  // The form type and length describe the three-byte body. Had notepost read that instead of the
  // query string, there would be no captcha in it and the post would be refused.
  how.env = {"REQUEST_METHOD=GET", kFormType, "CONTENT_LENGTH=3"};
  how.query = form("a", "b", "c", "red+fox", "1");
  how.input = "abc";
  EXPECT_EQ(run(how).out, redirect("1"));
  EXPECT_EQ(site.get("bugs/1"), kBug + record("a", "b", "c"));
}

TEST_F(NotepostRun, AnAnswerThatCannotBeRemovedAdmitsNothing) {
  site.openToAll();
  // Removing a file needs write permission on its directory, not on the file, so the answer can
  // still be read but not used up. Admitting the post then would let one answer serve repeatedly.
  chmod(site.path("captchas").c_str(), 0555);
  Snapshot before = site.snapshot();
  Call how;
  how.query = form("a", "b", "c", "red+fox", "1");
  // Permission bits do not hold back root, so the program runs under an ordinary user id.
  how.uid = 65534;
  Result result = run(how);
  EXPECT_EQ(result.out, kCaptchaIncorrect);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(site.snapshot(), before);
}

// A bug file that is there but that the server may not write is the server's fault, told
// apart from a missing bug (which keeps "Unable to find bug!").
TEST_F(NotepostRun, ABugFileThatCannotBeWrittenIsTheServersFault) {
  site.openToAll();
  // Only the bug file is closed to writing. The captchas directory stays writable, so the answer
  // is removed first and the failure comes at the bug.
  chmod(site.path("bugs/1").c_str(), 0444);
  Snapshot before = site.snapshot();
  Call how;
  how.query = form("a", "b", "c", "red+fox", "1");
  how.uid = 65534;
  Result result = site.run("notepost", how);
  EXPECT_EQ(
      result.out,
      "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
      "<p>Server error: the bug cannot be written to, so the comment was not saved. Please "
      "tell the site's admin!");
  EXPECT_EQ(result.err, "notepost: ../vrel/bugs/1: cannot be opened: Permission denied\n");
  EXPECT_EQ(result.status, 1);
  // The answer is spent although the fault is the server's.
  before.erase("captchas/red fox.txt");
  EXPECT_EQ(site.snapshot(), before);
}

// Under a file-size limit the record's write fails (limit at the file's size) or comes up short
// (limit a few bytes beyond): either way the bug file is left byte for byte as it was.
TEST_F(NotepostRun, AFailedWriteIsReportedAndLeavesTheBugFileWhole) {
  // The record begins with 29 bytes of line feeds, name and escaped digest. A limit of 1 or 3
  // extra bytes therefore cuts it at or before the name, and 30 lets through the first letter of
  // the comment.
  for (rlim_t extra : {0, 1, 3, 30}) {
    answer("red fox");
    Snapshot before = site.snapshot();
    // RLIMIT_FSIZE bounds the size of the file, not of one write, so the bug's present size is
    // added. That size is the same in each round because the failed write before it left the file
    // whole.
    rlim_t limit = kBug.size() + extra;
    Call how;
    how.query = form("Ann", "abc", "a+comment+longer+than+thirty+bytes,+to+be+cut", "red+fox", "1");
    how.inChild = [limit] {
      rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      // The default action of SIGXFSZ ends the process. Ignored, which carries over an exec, it
      // lets the write fail with EFBIG, the "File too large" expected below.
      signal(SIGXFSZ, SIG_IGN);
    };
    Result result = site.run("notepost", how);
    EXPECT_EQ(result.out, kHeader + "<p>Unable to save comment!") << "extra " << extra;
    // The answer stays; the fault now has its line in the error log, which was silent before.
    EXPECT_EQ(result.err,
              "notepost: ../vrel/bugs/1: the comment cannot be written: File too large\n")
        << "extra " << extra;
    EXPECT_EQ(result.status, 1) << "extra " << extra;
    before.erase("captchas/red fox.txt");
    EXPECT_EQ(site.snapshot(), before) << "extra " << extra;
  }
}

}  // namespace
}  // namespace vrel::testing
