// SPDX-License-Identifier: MIT
// Black-box tests of notepost against other processes: a bug file removed while notepost waits
// for its lock, many appenders to one bug file at once, and many racers for one answer.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "testing/helpers.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

using Snapshot = std::map<std::string, std::string>;

class NotepostRace : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("bugs/lastbug", "3");
    site.put("bugs/1", kBug);
    site.put("bugs/3", kBug + record("earlier", "x", "an earlier comment"));
    answer("red fox");
  }

  // Leaves the answer file of a captcha's words, holding their word hash.
  void answer(const std::string& words) {
    site.put("captchas/" + words + ".txt", std::to_string(hash(words)));
  }

  Site site;
};

// A bug file removed while notepost waits for its lock: the record would land in a file that no
// longer has a name, so it is reported as not found rather than as stored.
TEST_F(NotepostRace, ABugFileRemovedBeforeTheAppendIsNotFound) {
  int held = open(site.path("bugs/1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Call how;
  how.query = form("Ann", "abc", "lost", "red+fox", "1");
  Process poster = site.start("notepost", how);
  // Once notepost holds the bug file open for its append it can only take the lock after the
  // removal below, whether it waits in flock or polls for the lock.
  ASSERT_TRUE(holdsForWriting(poster.pid(), site.path("bugs/1")))
      << "notepost never opened the bug file";
  Snapshot before = site.snapshot();
  site.remove("bugs/1");
  flock(held, LOCK_UN);
  close(held);
  Result result = poster.wait();
  EXPECT_EQ(result.out, kNoBug);
  EXPECT_EQ(result.status, 1);
  before.erase("bugs/1");
  EXPECT_EQ(site.snapshot(), before);
}

// The records of a bug file after its header, each split at its four line feeds.
std::vector<std::string> records(const std::string& file) {
  std::vector<std::string> found;
  std::size_t at = kBug.size();
  while (at < file.size()) {
    std::size_t end = at;
    // The record's first line feed is at at; three more end its name, digest and comment.
    for (int lf = 0; lf < 3 && end != std::string::npos; ++lf) end = file.find('\n', end + 1);
    if (end == std::string::npos) {
      found.push_back("(broken) " + file.substr(at));
      break;
    }
    found.push_back(file.substr(at, end + 1 - at));
    at = end + 1;
  }
  return found;
}

TEST_F(NotepostRace, SixtyFourAppendersLeaveSixtyFourWholeRecords) {
  const int kCount = 64;
  std::vector<std::string> expected;
  std::vector<Process> running;
  StartingGate gate;
  for (int i = 0; i < kCount; ++i) {
    // Built by appending: GCC 12 warns falsely on a literal + std::to_string() here.
    const std::string n = std::to_string(i);
    std::string word = "word";
    word += n;
    answer(word + " x");
    // Long comments, so that records that were not written whole would show it.
    std::string filler(1500, static_cast<char>('a' + i % 26));
    std::string name = "n";
    name += n;
    std::string id = "id";
    id += n;
    std::string comment = "comment ";
    comment += n;
    comment += ' ';
    comment += filler;
    std::string sentComment = comment;
    std::replace(sentComment.begin(), sentComment.end(), ' ', '+');
    Call how;
    how.query = form(name, id, sentComment, word + "+x", "1");
    expected.push_back(record(name, id, comment));
    how.inChild = gate.wait();
    running.push_back(site.start("notepost", how));
  }
  gate.release();
  for (Process& process : running) {
    Result result = process.wait();
    EXPECT_EQ(result.out, redirect("1"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  std::string file = site.get("bugs/1").value_or("");
  EXPECT_EQ(file.substr(0, kBug.size()), kBug);
  std::vector<std::string> found = records(file);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(found == expected) << found.size() << " records found";
  for (int i = 0; i < kCount; ++i)
    EXPECT_FALSE(site.exists("captchas/word" + std::to_string(i) + " x.txt"));
}

TEST_F(NotepostRace, ThirtyTwoRacersWithOneAnswerStoreOneRecord) {
  const int kCount = 32;
  std::vector<Process> running;
  StartingGate gate;
  for (int i = 0; i < kCount; ++i) {
    Call how;
    how.query = form("racer", "id", "racer+" + std::to_string(i), "red+fox", "3");
    how.inChild = gate.wait();
    running.push_back(site.start("notepost", how));
  }
  gate.release();
  int winner = -1;
  int refused = 0;
  for (int i = 0; i < kCount; ++i) {
    Result result = running[i].wait();
    EXPECT_EQ(result.err, "");
    if (result.out == redirect("3")) {
      EXPECT_EQ(winner, -1) << "a second comment got through";
      EXPECT_EQ(result.status, 0);
      winner = i;
    } else {
      EXPECT_EQ(result.out, kCaptchaIncorrect);
      EXPECT_EQ(result.status, 1);
      ++refused;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(refused, kCount - 1);
  EXPECT_EQ(site.get("bugs/3"), kBug + record("earlier", "x", "an earlier comment") +
                                    record("racer", "id", "racer " + std::to_string(winner)));
  EXPECT_FALSE(site.exists("captchas/red fox.txt"));
}

// Leaves captcha number with its picture and its tie, made just now.
void picture(const Site& site, int number, const std::string& words) {
  site.layPicture(static_cast<std::uint32_t>(number), words);
}

TEST_F(NotepostRace, ThirtyTwoWrongAnswersFromOneAddressJudgeNoMoreThanTheLimit) {
  // limit.comments off: racing answers each hold a comment's count until they are judged, and
  // past 20 at once that limit would refuse some of them first.
  site.put("settings",
           "limit.wrong_answers = 10/600\nlimit.comments = off\ncaptcha.min_seconds = 0\n");
  const int kCount = 32;
  std::vector<Process> running;
  StartingGate gate;
  for (int i = 0; i < kCount; ++i) {
    picture(site, 100 + i, "red fox");
    Call how;
    how.query = form("a", "b", "guess", "blue+cat", "1") + "&picture=" + std::to_string(100 + i);
    how.env = {"REMOTE_ADDR=127.0.0.9"};
    how.inChild = gate.wait();
    running.push_back(site.start("notepost", how));
  }
  gate.release();
  int judged = 0, limited = 0;
  for (Process& process : running) {
    Result result = process.wait();
    EXPECT_EQ(result.err, "");
    if (result.out == kWrongWords) {
      ++judged;
    } else {
      EXPECT_TRUE(result.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: "))
          << result.out;
      ++limited;
    }
  }
  EXPECT_EQ(judged, 10);
  EXPECT_EQ(limited, kCount - 10);
  // Past the limit an answer to a picture is still matched (a right one would be taken), so
  // every picture took its one answer.
  int left = 0;
  for (int i = 0; i < kCount; ++i)
    left += site.exists("captchas/" + std::to_string(100 + i) + ".words");
  EXPECT_EQ(left, 0);
  EXPECT_EQ(site.get("bugs/1"), kBug);
}

TEST_F(NotepostRace, ThirtyTwoRightAnswersToOnePictureStoreOneComment) {
  site.put("settings", "captcha.min_seconds = 0\n");
  picture(site, 42, "red fox");
  const int kCount = 32;
  std::vector<Process> running;
  StartingGate gate;
  for (int i = 0; i < kCount; ++i) {
    Call how;
    how.query = form("racer", "id", "racer+" + std::to_string(i), "red+fox", "3") + "&picture=42";
    std::string address = "REMOTE_ADDR=127.0.0.";
    address += std::to_string(10 + i);
    how.env = {address};
    how.inChild = gate.wait();
    running.push_back(site.start("notepost", how));
  }
  gate.release();
  std::vector<int> winners;
  for (int i = 0; i < kCount; ++i) {
    Result result = running[i].wait();
    EXPECT_EQ(result.err, "");
    if (result.out == redirect("3")) {
      winners.push_back(i);
    } else {
      EXPECT_EQ(result.out, kUsedPicture);
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(site.get("bugs/3"), kBug + record("earlier", "x", "an earlier comment") +
                                    record("racer", "id", "racer " + std::to_string(winners[0])));
  EXPECT_FALSE(site.exists("captchas/42.words"));
  EXPECT_FALSE(site.exists("captchas/42.png"));
}

}  // namespace
}  // namespace vrel::testing
