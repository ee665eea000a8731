// SPDX-License-Identifier: MIT
// Tests of a captcha's files: the tie written, read and claimed once, and answer matching.
#include "store/captcha.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

// The tests drive the captcha functions against real files in a temporary folder, then look at
// what is left on disk through the same functions, access or errno. The fixture gives each test a
// folder of its own in dir_, which ends in a slash because the path functions put a file's name
// straight after it. Ties, tombstones and index files all live there, so one test's captcha
// numbers cannot meet another's. The answer tests at the end work on strings alone and need no
// fixture.
class CaptchaTieTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path() + "/"; }
  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(CaptchaTieTest, PathsAreNumbered) {
  EXPECT_EQ(picturePath("/d/", 4294967295u), "/d/4294967295.png");
  EXPECT_EQ(tiePath("/d/", 0), "/d/0.words");
  EXPECT_EQ(audioPath("/d/", 17), "/d/17.wav");
}

TEST_F(CaptchaTieTest, TieIsClaimedExactlyOnce) {
  std::string error;
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(writeTie(dir_, 7, "intense staff", error)) << error;
  std::optional<Tie> read = readTie(dir_, 7);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->words, "intense staff");
  // The slack of one second is needed because a file's time may come from a coarser clock than
  // time() and lag a little behind it. A tie made just after a second began can carry the second
  // before.
  EXPECT_GE(read->made, before - 1);
  std::optional<Tie> claimed = claimTie(dir_, 7);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->words, "intense staff");
  // The first claim removed the file, so from here on the number is unknown to readers and
  // claimers alike.
  EXPECT_FALSE(claimTie(dir_, 7));
  EXPECT_FALSE(readTie(dir_, 7));
  // No temporary file is left.
  EXPECT_NE(::access((dir_ + std::string(kTieTempPrefix) + "7").c_str(), F_OK), 0);
}

// A tie longer than any two words is damage, not words: once its first 256 bytes were taken.
TEST_F(CaptchaTieTest, OversizedTieIsNotRead) {
  // The sizes count the line feed: 256 is 255 letters and a line feed, the longest tie still read,
  // and 257 is the first one refused.
  for (std::size_t size : {256u, 257u, 4096u}) {
    std::string words(size - 1, 'w');
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before readTie opens it. Opening it again empties the file of the round before.
    std::ofstream(tiePath(dir_, 3), std::ios::binary) << words << '\n';
    std::optional<Tie> read = readTie(dir_, 3);
    if (size <= 256) {
      ASSERT_TRUE(read) << size;
      EXPECT_EQ(read->words, words);
    } else {
      EXPECT_FALSE(read) << size;
      EXPECT_EQ(errno, EFBIG) << size;
      EXPECT_FALSE(claimTie(dir_, 3)) << size;
      EXPECT_EQ(::access(tiePath(dir_, 3).c_str(), F_OK), 0) << "an unread tie is not claimed";
    }
  }
}

TEST_F(CaptchaTieTest, RacingClaimsHaveOneWinner) {
  constexpr int kRacers = 16;
  // Every round uses number 9 again, so from the second round on the claims meet a tombstone left
  // by the round before and must still find a winner.
  for (int round = 0; round < 20; ++round) {
    std::string error;
    ASSERT_TRUE(writeTie(dir_, 9, "big cat", error));
    pid_t children[kRacers];
    for (pid_t& child : children) {
      child = fork();
      // The racers are processes, so nothing but the file system decides between them. The child
      // leaves by _exit with 0 for a win, so it neither goes on with the test nor flushes buffers
      // copied from the parent.
      if (child == 0) _exit(claimTie(dir_, 9) ? 0 : 1);
    }
    int winners = 0;
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      // A child ended by a signal counts as a loser, so a crash cannot pass for a win.
      winners += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST_F(CaptchaTieTest, UnwritableDirectoryIsReported) {
  std::string error;
  // A missing folder stops the write even for root, which a permission bit would not.
  EXPECT_FALSE(writeTie(dir_ + "missing/", 1, "a b", error));
  EXPECT_NE(error, "");
}

TEST_F(CaptchaTieTest, RemovesPictureAndAudio) {
  for (const std::string& path : {picturePath(dir_, 3), audioPath(dir_, 3)})
    std::ofstream(path) << "x";
  EXPECT_TRUE(removeCaptchaFiles(dir_, 3));
  EXPECT_NE(::access(picturePath(dir_, 3).c_str(), F_OK), 0);
  EXPECT_NE(::access(audioPath(dir_, 3).c_str(), F_OK), 0);
  EXPECT_TRUE(removeCaptchaFiles(dir_, 3));  // nothing there is no failure
}

// The index of a pair of words names its pictures in order; lines that are no number, or not
// yet ended, name none.
TEST_F(CaptchaTieTest, IndexNamesThePicturesOfItsWords) {
  EXPECT_EQ(indexPath("/d/", "red fox"), "/d/red fox.numbers");
  EXPECT_TRUE(readIndex(dir_, "red fox").empty());
  std::string error;
  // The numbers are the range's ends and one between, out of numerical order, so the result shows
  // that the order of adding is kept.
  for (std::uint32_t number : {7u, 4294967295u, 0u}) {
    ASSERT_TRUE(addToIndex(dir_, "red fox", number, error)) << error;
  }
  EXPECT_EQ(readIndex(dir_, "red fox"), (std::vector<std::uint32_t>{7, 4294967295u, 0}));
  // Only 12 and 13 survive: x is no number, 4294967296 is one too large for 32 bits, the empty
  // line has no digits, and 14 lacks the line feed that ends an entry.
  std::ofstream(indexPath(dir_, "grim lake")) << "12\nx\n4294967296\n\n13\n14";
  EXPECT_EQ(readIndex(dir_, "grim lake"), (std::vector<std::uint32_t>{12, 13}));
  // A directory under the index's name cannot be opened for writing, whoever runs the test.
  ASSERT_EQ(::mkdir((dir_ + "in the way.numbers").c_str(), 0755), 0);
  EXPECT_FALSE(addToIndex(dir_, "in the way", 1, error));
  EXPECT_NE(error.find("in the way.numbers: "), std::string::npos) << error;
}

// A claim leaves a tombstone, which tells "used" for as long as an answer is good.
TEST_F(CaptchaTieTest, AClaimLeavesATombstoneThatAges) {
  EXPECT_EQ(tombstoneTablePath("/d/"), "/d/tombstones.used");
  std::string error;
  ASSERT_TRUE(writeTie(dir_, 9, "red fox", error)) << error;
  const std::int64_t now = std::time(nullptr);
  EXPECT_FALSE(hasTombstone(dir_, 9, now, std::nullopt));
  ASSERT_TRUE(claimTie(dir_, 9));
  EXPECT_TRUE(hasTombstone(dir_, 9, now, 60));
  EXPECT_TRUE(hasTombstone(dir_, 9, now + 59, 60));
  EXPECT_FALSE(hasTombstone(dir_, 9, now + 120, 60));
  EXPECT_TRUE(hasTombstone(dir_, 9, now + 100000, std::nullopt));
  EXPECT_FALSE(claimTie(dir_, 9));
  EXPECT_FALSE(hasTombstone(dir_, 10, now, std::nullopt));
  // A number drawn again starts without one.
  ASSERT_TRUE(clearTombstone(dir_, 9));
  EXPECT_FALSE(hasTombstone(dir_, 9, now, std::nullopt));
}

// However many pictures are claimed, their tombstones take one file of one size; the newest
// claims are told, and a slot taken over by a later claim tells nothing of the earlier one.
TEST_F(CaptchaTieTest, TombstonesStayInOneTableOfFixedSize) {
  const std::int64_t now = std::time(nullptr);
  for (std::uint32_t number = 0; number < 3 * kTombstoneSlots; ++number) {
    ASSERT_TRUE(leaveTombstone(dir_, number));
  }
  struct stat st {};
  ASSERT_EQ(::stat(tombstoneTablePath(dir_).c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kTombstoneSlots * kTombstoneSlotBytes);
  std::size_t told = 0;
  for (std::uint32_t number = 0; number < 3 * kTombstoneSlots; ++number) {
    told += hasTombstone(dir_, number, now, std::nullopt) ? 1 : 0;
  }
  EXPECT_LE(told, kTombstoneSlots);
  EXPECT_GT(told, kTombstoneSlots / 2);
  EXPECT_TRUE(hasTombstone(dir_, 3 * kTombstoneSlots - 1, now, std::nullopt));
}

// An index goes once no picture it names has its tie.
TEST_F(CaptchaTieTest, AnIndexOfGonePicturesIsDropped) {
  std::string error;
  ASSERT_TRUE(addToIndex(dir_, "red fox", 3, error)) << error;
  ASSERT_TRUE(addToIndex(dir_, "red fox", 4, error)) << error;
  ASSERT_TRUE(writeTie(dir_, 4, "red fox", error)) << error;
  EXPECT_TRUE(dropIndexOfGone(dir_, "red fox"));
  EXPECT_EQ(readIndex(dir_, "red fox"), (std::vector<std::uint32_t>{3, 4}));
  ASSERT_TRUE(claimTie(dir_, 4));
  EXPECT_TRUE(dropIndexOfGone(dir_, "red fox"));
  EXPECT_NE(::access(indexPath(dir_, "red fox").c_str(), F_OK), 0);
  EXPECT_TRUE(dropIndexOfGone(dir_, "no such words"));
}

TEST(CaptchaAnswerTest, MatchesIgnoringCaseAndSpacing) {
  struct Case {
    std::string_view answer;
    std::string_view normal;
  } cases[] = {
      {"intense staff", "intense staff"},
      {"  Intense   STAFF ", "intense staff"},
      {"\tintense\t staff", "intense staff"},
      {"intensestaff", "intensestaff"},
      {"", ""},
      {"   ", ""},
      {"caf\xe9", "caf\xe9"},  // only ASCII letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAnswer(c.answer), c.normal) << c.answer;
}

// The length is limited apart from the value: 00000000001 is refused for its eleven digits
// although it is only 1, while 007 is read as 7.
TEST(CaptchaAnswerTest, PictureNumbers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"0", 0u},   {"4294967295", 4294967295u},
      {"007", 7u}, {"4294967296", {}},
      {"", {}},    {"-1", {}},
      {"+1", {}},  {"12a", {}},
      {" 1", {}},  {"00000000001", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePictureNumber(c.text), c.number) << c.text;
  EXPECT_EQ(captchaFileNumber("12.png"), 12u);
  EXPECT_EQ(captchaFileNumber("12.words"), 12u);
  EXPECT_EQ(captchaFileNumber("12.wav"), 12u);
  EXPECT_FALSE(captchaFileNumber(".png"));
  EXPECT_FALSE(captchaFileNumber("big cat.txt"));
  EXPECT_FALSE(captchaFileNumber(".tie-12"));
}

}  // namespace
}  // namespace vrel::store
