// SPDX-License-Identifier: MIT
// Tests of claiming an answer: one try per picture with every file of it used up, one winner
// per answer file, and the matching rules of both.
#include "guard/answer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "store/store.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() + "/captchas/";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  }

  // Lays out captcha number with its picture, audio, answer file and tie of words.
  void make(std::uint32_t number, const std::string& words) {
    std::ofstream(store::picturePath(dir_, number)) << "png";
    std::ofstream(store::audioPath(dir_, number)) << "wav";
    std::ofstream(store::answerPath(dir_, words)) << "123";
    std::string error;
    ASSERT_TRUE(store::writeTie(dir_, number, words, error)) << error;
  }
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  TempDir root_;
  std::string dir_;
};

TEST_F(AnswerTest, EveryAnswerUsesThePictureUp) {
  std::int64_t now = std::time(nullptr);
  struct Case {
    std::string answer;
    std::int64_t now;
    bool right;
  } cases[] = {{"Intense  Staff ", now, true},
               {"intense staf", now, false},
               {"", now, false},
               {"intense staff", now + 7200, false}};  // expired: wrong, and used up too
  std::uint32_t number = 1;
  for (const Case& c : cases) {
    make(number, "intense staff");
    std::vector<std::string> problems;
    PictureClaim claim = claimPicture(dir_, number, c.answer, c.now, 3600, problems);
    EXPECT_TRUE(claim.claimed) << c.answer;
    EXPECT_EQ(claim.right, c.right) << c.answer;
    EXPECT_TRUE(problems.empty());
    EXPECT_FALSE(exists(store::tiePath(dir_, number)));
    EXPECT_FALSE(exists(store::picturePath(dir_, number)));
    EXPECT_FALSE(exists(store::audioPath(dir_, number)));
    EXPECT_FALSE(exists(store::answerPath(dir_, "intense staff")));
    // A second try at the same picture claims nothing, whatever it says.
    claim = claimPicture(dir_, number, "intense staff", now, 3600, problems);
    EXPECT_FALSE(claim.claimed || claim.right);
    EXPECT_TRUE(problems.empty());
    ++number;
  }
}

TEST_F(AnswerTest, AnUnreadableTieIsOneProblem) {
  ASSERT_EQ(::mkdir(store::tiePath(dir_, 4).c_str(), 0755), 0);  // a tie that cannot be read
  std::vector<std::string> problems;
  PictureClaim claim = claimPicture(dir_, 4, "red fox", 0, std::nullopt, problems);
  EXPECT_FALSE(claim.claimed || claim.right);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(store::tiePath(dir_, 4)), std::string::npos) << problems[0];
}

// The five-field form: the answer file must hold the words' hash, and only one claim wins it.
TEST_F(AnswerTest, AnswerFileIsClaimedOnceWhenItHoldsTheHash) {
  root_.put("captchas/red fox.txt", "1038914061");
  root_.put("captchas/grim lake.txt", "7");
  EXPECT_FALSE(claimAnswerFile(dir_, "red cat"));
  EXPECT_FALSE(claimAnswerFile(dir_, "grim lake"));
  EXPECT_TRUE(exists(store::answerPath(dir_, "grim lake"))) << "a wrong answer removes nothing";
  EXPECT_TRUE(claimAnswerFile(dir_, "red fox"));
  EXPECT_FALSE(exists(store::answerPath(dir_, "red fox")));
  EXPECT_FALSE(claimAnswerFile(dir_, "red fox"));
}

TEST(AnswerMatchesTest, OnlyItsWordHash) {
  EXPECT_TRUE(answerMatches(1038914061u, "red fox"));
  EXPECT_FALSE(answerMatches(1038914062u, "red fox"));
  EXPECT_TRUE(answerMatches(1038914061u + (1ull << 32), "red fox"));
  EXPECT_FALSE(answerMatches(std::nullopt, "red fox"));
  EXPECT_FALSE(answerMatches(0u, "red fox"));
}

TEST(TieMatchesTest, ItsWordsWhileFresh) {
  const store::Tie tie{"red fox", 1000};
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
  EXPECT_FALSE(tieMatches(store::Tie{"", 1000}, "", 1000, std::nullopt));
}

}  // namespace
}  // namespace vrel::guard
