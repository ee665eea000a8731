// SPDX-License-Identifier: MIT
// Tests of judging a picture's answer: one try per picture, every file of it used up.
#include "store/answer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "store/limits.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Checks judgePictureAnswer and tieMatches against real files in a fresh temporary directory. The
// fixture builds that directory for each test, and make fills it with a captcha's picture, audio,
// answer file and tie. The tests then judge an answer and look at what is left on disk and in the
// counters. The boundary cases call tieMatches directly with made-up times, so they need no files
// and no clock.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/answer-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    paths_ = {root_ + "/captchas/", root_ + "/counters"};
    ASSERT_EQ(::mkdir(paths_.captchaDir.c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Lays out captcha number with its picture, audio, answer file and tie of words.
  void make(std::uint32_t number, const std::string& words) {
    std::ofstream(picturePath(paths_.captchaDir, number)) << "png";
    std::ofstream(audioPath(paths_.captchaDir, number)) << "wav";
    std::ofstream(answerPath(paths_.captchaDir, words)) << "123";
    std::string error;
    // A failed ASSERT leaves only make, not the test that called it, so the caller goes on with an
    // incomplete captcha.
    ASSERT_TRUE(writeTie(paths_.captchaDir, number, words, error)) << error;
  }
  bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  std::string root_;
  AnswerPaths paths_;
};

TEST_F(AnswerTest, EveryAnswerUsesThePictureUp) {
  Settings settings = defaultSettings();
  std::int64_t now = std::time(nullptr);
  struct Case {
    std::string answer;
    // Case, doubled spaces and a trailing space are forgiven, but one missing letter is not. The
    // files must go in all three cases, not just after the right answer.
    bool right;
  } cases[] = {{"Intense  Staff ", true}, {"intense staf", false}, {"", false}};
  std::uint32_t number = 1;
  for (const Case& c : cases) {
    make(number, "intense staff");
    std::vector<std::string> problems;
    EXPECT_EQ(judgePictureAnswer(paths_, number, c.answer, settings, now, problems), c.right)
        << c.answer;
    EXPECT_TRUE(problems.empty());
    EXPECT_FALSE(exists(tiePath(paths_.captchaDir, number)));
    EXPECT_FALSE(exists(picturePath(paths_.captchaDir, number)));
    EXPECT_FALSE(exists(audioPath(paths_.captchaDir, number)));
    EXPECT_FALSE(exists(answerPath(paths_.captchaDir, "intense staff")));
    // A second try at the same picture is wrong whatever it says.
    EXPECT_FALSE(judgePictureAnswer(paths_, number, "intense staff", settings, now, problems));
    ++number;
  }
}

TEST_F(AnswerTest, ExpiredTieIsWrongAndLowersTheWaitingCount) {
  Settings settings = defaultSettings();
  settings.captchaMaxAge = 3600;
  {
    // The block ends this table's life before the answer is judged, so the 4 read below comes from
    // the counters file and not from this object.
    CounterTable table(paths_.counters, true);
    table.setOutstanding(5);
  }
  make(9, "grim lake");
  std::int64_t now = std::time(nullptr);
  std::vector<std::string> problems;
  // The words are right, so only the age can fail: 3700 seconds against a limit of 3600.
  EXPECT_FALSE(judgePictureAnswer(paths_, 9, "grim lake", settings, now + 3700, problems));
  CounterTable table(paths_.counters, true);
  EXPECT_EQ(table.outstanding(), 4u);

  Tie tie{"grim lake", 1000};
  // The limit itself still counts as fresh: 4600 - 1000 is 3600 and matches, while 4601 gives 3601
  // and does not. Without a limit, age plays no part.
  EXPECT_TRUE(tieMatches(tie, "grim lake", 4600, 3600));
  EXPECT_FALSE(tieMatches(tie, "grim lake", 4601, 3600));
  EXPECT_TRUE(tieMatches(tie, "GRIM LAKE", 999999, std::nullopt));
  EXPECT_FALSE(tieMatches(Tie{"", 1000}, "", 1000, std::nullopt));
}

// Runs of spaces or tabs count as one space, but the gap between words must be there, so "redfox"
// fails, as does an extra word.
TEST(TieMatchesTest, ItsWordsWhileFresh) {
  const Tie tie{"red fox", 1000};
  struct Case {
    std::string answer;
    std::int64_t now;
    std::optional<std::int64_t> maxAge;
    bool matches;
  } cases[] = {
      {"red fox", 1000, std::nullopt, true},
      {"  Red   FOX ", 1000, 3600, true},
      {"red\tfox", 4600, 3600, true},
      {"red fox", 4601, 3600, false},
      {"red fox", 10'000'000, std::nullopt, true},
      {"redfox", 1000, std::nullopt, false},
      {"red fox x", 1000, std::nullopt, false},
      {"red cat", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tieMatches(tie, c.answer, c.now, c.maxAge), c.matches)
        << '"' << c.answer << "\" at " << c.now;
  }
  // A tie without words matches nothing, not even an empty answer that equals it.
  EXPECT_FALSE(tieMatches(Tie{"", 1000}, "", 1000, std::nullopt));
}

}  // namespace
}  // namespace vrel::store
