// SPDX-License-Identifier: MIT
// Black-box tests of notepost's answers to server faults: a sync that fails (the comment taken
// out again, or not), with other posts and rewrites racing it; a bug file or an answer file that
// the server cannot use; a file-size limit with SIGXFSZ at its default. Each fault is made by a
// seccomp filter that the program inherits, so that it fails exactly one kind of call.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "store/identity.h"
#include "testing/helpers.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

std::string serverError(const std::string& text) {
  return "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n" +
         text;
}
const std::string kNotStored =
    serverError("<p>Comment not saved: the server could not store it. Please try again later!");
const std::string kMaybeStored = serverError(
    "<p>The server failed while saving the comment; it may have been saved. Look at the bug's "
    "page before sending it again!");
const std::string kServerFault =
    serverError("<p>Server error: the comment was not saved. Please try again later!");
const std::string kUnwritable = serverError(
    "<p>Server error: the bug cannot be written to, so the comment was not saved. "
    "Please tell the site's admin!");

// The flags that notepost opens a bug file with, which tell that open from its others.
constexpr std::uint32_t kBugOpenFlags = O_RDWR | O_APPEND | O_CLOEXEC;

class NotepostTruth : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "1");
    site.put("bugs/1", kBug);
    answer("red fox");
  }
  void answer(const std::string& words) {
    site.put("captchas/" + words + ".txt", std::to_string(hash(words)));
  }
  Result post(std::vector<SyscallFault> faults, const std::string& comment = "lost") {
    Call how;
    how.query = form("Ann", "abc", comment, "red+fox", "1");
    how.inChild = failingSyscalls(std::move(faults));
    return site.run("notepost", how);
  }
  Site site;
};

// The two ends of a failed sync: the record taken out again (nothing of it stays, so "not
// saved"), or a take-out that fails too (so "may have been saved"). Never the redirect.
TEST_F(NotepostTruth, AFailedSyncIsNeverAnsweredAsStored) {
  struct Case {
    std::string what;
    std::vector<SyscallFault> faults;
    std::string out;
    std::string logged;
  } cases[] = {
      {"sync fails",
       {{SYS_fdatasync, EIO}},
       kNotStored,
       "notepost: ../vrel/bugs/1: the comment cannot be synced: Input/output error; it was taken "
       "out again\n"},
      {"the take-out's sync fails too",
       {{SYS_fdatasync, EIO}, {SYS_fsync, EIO}},
       kMaybeStored,
       "notepost: ../vrel/bugs/1: the comment cannot be synced: Input/output error; it cannot be "
       "taken out again: Input/output error, so it may stand\n"},
  };
  for (const Case& c : cases) {
    answer("red fox");
    Result result = post(c.faults);
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, c.logged) << c.what;
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(site.get("bugs/1"), kBug) << c.what;
    EXPECT_FALSE(site.exists("postlog")) << c.what;
    EXPECT_FALSE(site.exists("records/1")) << c.what;
  }
}

// The races of a failed sync: another post and a rewrite that come while the sync runs wait for
// the lock, which the sync holds, so neither builds on the record nor copies it; it is taken out
// from where it was appended, and theirs stand. The sync is held until both are waiting.
TEST_F(NotepostTruth, PostsAndRewritesRacingAFailedSyncKeepOnlyTheirOwn) {
  Call init;
  init.args = {"init", site.vrel()};
  ASSERT_EQ(site.run("vrelctl", init).status, 0);
  // The form below is the five-field one, posted at once.
  site.set("captcha.five_field", "on");
  site.set("captcha.min_seconds", "0");
  const std::string first = record("Cy", "cy", "first");
  const std::string other = record("Bo", "bo", "other");
  for (const std::string rewrite : {"hide", "set"}) {
    site.put("bugs/1", kBug + first);
    for (const char* rel : {"records/1", "archive/1", "postlog"}) site.remove(rel);
    answer("red fox");
    answer("blue cat");
    HeldSyscall sync(SYS_fdatasync, EIO);
    Call failing;
    failing.query = form("Ann", "abc", "lost", "red+fox", "1");
    failing.inChild = sync.inChild();
    Process a = site.start("notepost", failing);
    ASSERT_TRUE(sync.serve()) << rewrite;
    ASSERT_TRUE(sync.waitHeld()) << rewrite;
    Call poster;
    poster.query = form("Bo", "bo", "other", "blue+cat", "1");
    Process b = site.start("notepost", poster);
    Call rewriter;
    rewriter.args = {rewrite, site.vrel(), "1", rewrite == "hide" ? "1" : "--title=t"};
    Process c = site.start("vrelctl", rewriter);
    // Both open the bug file and wait for its lock (had the sync not held it, they would go
    // on, and the checks below fail).
    EXPECT_TRUE(holdsForWriting(b.pid(), site.path("bugs/1"))) << rewrite;
    EXPECT_TRUE(holdsForWriting(c.pid(), site.path("bugs/1"))) << rewrite;
    // Long enough for both to be at the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sync.release();
    Result failed = a.wait();
    Result stored = b.wait();
    Result rewritten = c.wait();
    EXPECT_EQ(failed.out, kNotStored) << rewrite << ": " << failed.err;
    EXPECT_EQ(stored.out, redirect("1")) << rewrite;
    EXPECT_EQ(rewritten.status, 0) << rewrite << ": " << rewritten.err;
    store::History history;
    std::string error;
    ASSERT_TRUE(store::readHistory(site.vrel(), "1", history, error)) << error;
    std::vector<std::string> records;
    for (const store::Entry& entry : history.entries) records.push_back(entry.bytes);
    EXPECT_EQ(records, (std::vector<std::string>{first, other})) << rewrite;
    Call check;
    check.args = {"check", site.vrel()};
    std::string problems = site.run("vrelctl", check).out;
    EXPECT_EQ(problems.find(site.vrel() + "bugs/1"), std::string::npos) << problems;
    EXPECT_EQ(problems.find(site.vrel() + "records"), std::string::npos) << problems;
  }
}

// Faults of the bug file's open: the server's are 500 with their line (a file it may not write
// with a text of its own); a missing or unusable name keeps "Unable to find bug!" without one.
// Either way the answer is used up.
TEST_F(NotepostTruth, ABugFileThatCannotBeOpenedIsTheServersFaultOrNoBug) {
  struct Case {
    int error;
    const std::string* out;
  } cases[] = {{EIO, &kServerFault},   {ENOSPC, &kServerFault}, {EROFS, &kUnwritable},
               {EACCES, &kUnwritable}, {EPERM, &kUnwritable},   {ENOENT, nullptr},
               {ENOTDIR, nullptr},     {EISDIR, nullptr}};
  for (const Case& c : cases) {
    answer("red fox");
    Result result = post({{SYS_openat, c.error, 2, kBugOpenFlags}});
    std::string shown = std::strerror(c.error);
    if (c.out != nullptr) {
      EXPECT_EQ(result.out, *c.out) << shown;
      EXPECT_EQ(result.err, "notepost: ../vrel/bugs/1: cannot be opened: " + shown + "\n");
    } else {
      EXPECT_EQ(result.out, kNoBug) << shown;
      EXPECT_EQ(result.err, "") << shown;
    }
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(site.get("bugs/1"), kBug) << shown;
    EXPECT_FALSE(site.exists("captchas/red fox.txt")) << shown;
  }
}

// A right answer whose file the server cannot remove is a server fault; a removal that the
// permissions refuse stays "Captcha incorrect" (NotepostRun pins that case under a user id).
TEST_F(NotepostTruth, AnAnswerFileThatCannotBeRemovedIsTheServersFault) {
  for (int error : {EIO, EROFS, EACCES}) {
    answer("red fox");
    Result result = post({{SYS_unlink, error}, {SYS_unlinkat, error}});
    std::string shown = std::strerror(error);
    if (error == EACCES) {
      EXPECT_EQ(result.out, kCaptchaIncorrect);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.out, kServerFault) << shown;
      EXPECT_EQ(result.err,
                "notepost: ../vrel/captchas/red fox.txt: cannot be removed: " + shown + "\n");
    }
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(site.get("bugs/1"), kBug) << shown;
  }
}

// A file-size limit with SIGXFSZ left at its default, which would kill a program that did not
// ignore it: notepost and vrelctl answer with their refusals instead.
TEST_F(NotepostTruth, AFileSizeLimitGetsARefusalNotASignal) {
  auto limited = [size = static_cast<rlim_t>(kBug.size())] {
    rlimit limit{size, size};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
  };
  Call how;
  how.query = form("Ann", "abc", "too+long", "red+fox", "1");
  how.inChild = limited;
  Result posted = site.run("notepost", how);
  EXPECT_EQ(posted.signal, 0);
  EXPECT_EQ(posted.out, std::string(kCgiHeader) + "<p>Unable to save comment!");
  EXPECT_EQ(posted.err,
            "notepost: ../vrel/bugs/1: the comment cannot be written: File too large\n");
  site.put("bugs/1", kBug + record("Cy", "cy", "a comment long enough to pass the limit"));
  Call hide;
  hide.args = {"set", site.vrel(), "1", "--details", std::string(200, 'd')};
  hide.inChild = limited;
  Result hidden = site.run("vrelctl", hide);
  EXPECT_EQ(hidden.signal, 0);
  EXPECT_EQ(hidden.status, 1);
  EXPECT_NE(hidden.err.find("File too large; nothing was changed"), std::string::npos)
      << hidden.err;
}

}  // namespace
}  // namespace vrel::testing
