// SPDX-License-Identifier: MIT
// Tests of the word picker: which line each draw picks, the buffer bounds, broken lists.
#include "puzzlemint/words.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::puzzlemint {
namespace {

using vrel::testing::sevenByteLines;

// Hands out the values it was given, in order.
class ScriptedGenerator final : public Generator {
 public:
  explicit ScriptedGenerator(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  std::uint32_t next() override {
    // Running out is a recorded failure rather than a stop: the code under test gets 0 and goes
    // on, and used_ stays at the count of scripted values, so no index passes the end.
    if (used_ == values_.size()) {
      ADD_FAILURE() << "more draws than scripted";
      return 0;
    }
    return values_[used_++];
  }
  std::size_t used() const { return used_; }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t used_ = 0;
};

// The text is only for failure messages, which then show "list ends" rather than a bare enum
// value. The switch has no default, so a compiler that checks enum switches can point out a Pick
// value added without a name here.
const char* name(Pick pick) {
  switch (pick) {
    case Pick::kPicked:
      return "picked";
    case Pick::kNoList:
      return "no list";
    case Pick::kReadError:
      return "read error";
    case Pick::kListEnds:
      return "list ends";
    case Pick::kTooLong:
      return "too long";
    case Pick::kSlash:
      return "slash";
  }
  return "?";
}

TEST(WordsTest, PicksTheLineAfterTheOffset) {
  const std::string adjectives = sevenByteLines('a', 201);
  const std::string nouns = sevenByteLines('n', 1525);
  // The line feed after the x's is byte 1000, in the fourth 256-byte read from offset 0. Draw 142
  // seeks to byte 994, still among the x's, and picks "long"; draw 143 seeks to byte 1001, the
  // first byte of "long", and so picks "after".
  const std::string longLine = std::string(1000, 'x') + "\nlong\nafter\n";
  struct Case {
    std::string adjectives, nouns;
    std::uint32_t adjectiveDraw, nounDraw;
    Pick pick;
    std::string words;
  } cases[] = {
      {adjectives, nouns, 0, 0, Pick::kPicked, "a00002 n00002"},
      {adjectives, nouns, 199, 1523, Pick::kPicked, "a00201 n01525"},
      {adjectives, nouns, 57, 1000, Pick::kPicked, "a00059 n01002"},
      // The offset 7 on the line feed of line 1, and on the first byte of line 2.
      {"abcdefg\nred\nblue\n", "fox\nfox\n", 1, 0, Pick::kPicked, "red fox"},
      {"abcdef\nred\nblue\n", "fox\nfox\n", 1, 0, Pick::kPicked, "blue fox"},
      {"abcdef\nred\nblue\n", "fox\nfox\n", 0, 0, Pick::kPicked, "red fox"},
      // A skip longer than one block of reading.
      {longLine, longLine, 0, 142, Pick::kPicked, "long long"},
      {longLine, longLine, 143, 0, Pick::kPicked, "after long"},
      // Bytes above 127 and other odd bytes are copied as they are.
      {"x\n\xe9t\xe9\n", "x\n\tb\x7f\n", 0, 0, Pick::kPicked, "\xe9t\xe9 \tb\x7f"},
      // A picked empty line: its line feed is the word's first byte, the next line the rest.
      {"x\n\nred\n", "x\nfox\n", 0, 0, Pick::kPicked, "\nred fox"},
      // Lists that end before the line feed that the skip or the copy needs.
      {"", "x\nfox\n", 0, 0, Pick::kListEnds, ""},
      {"red", "x\nfox\n", 0, 0, Pick::kListEnds, ""},
      {"x\nred", "x\nfox\n", 0, 0, Pick::kListEnds, ""},
      {"x\nred\n", "x\nfox\n", 1, 0, Pick::kListEnds, ""},
      {"x\nred\n", "x\n", 0, 0, Pick::kListEnds, ""},
      {adjectives, nouns, 201, 0, Pick::kListEnds, ""},
      {adjectives, nouns, 0, 1525, Pick::kListEnds, ""},
      {adjectives, nouns, 0xffffffff, 0, Pick::kListEnds, ""},
      // A slash in either word.
      {"x\nr/d\n", "x\nfox\n", 0, 0, Pick::kSlash, ""},
      {"x\nred\n", "x\n/\n", 0, 0, Pick::kSlash, ""},
  };
  for (const Case& c : cases) {
    MemoryList adjectiveList(c.adjectives);
    MemoryList nounList(c.nouns);
    Words words;
    // A failed pick must empty the text itself: if it left the buffer alone, captchaWords would
    // return 30 question marks instead of the expected empty text.
    words.fill('?');
    Pick pick = pickWords(c.adjectiveDraw, c.nounDraw, adjectiveList, nounList, words);
    std::string input = "draws " + std::to_string(c.adjectiveDraw) + ", " +
                        std::to_string(c.nounDraw) + " over " + c.adjectives.substr(0, 40) + " | " +
                        c.nouns.substr(0, 40);
    EXPECT_STREQ(name(pick), name(c.pick)) << input;
    EXPECT_EQ(captchaWords(words), c.words) << input;
  }
}

// The space and the zero byte take two of the 30 bytes, so the words may total 28. The adjective
// alone may take 27, which leaves one byte for a noun: 28 + 1 fails while the adjective is copied,
// 15 + 14 only at the noun's last byte.
TEST(WordsTest, WordsFillTheBufferAndNoMore) {
  struct Case {
    std::size_t adjective, noun;
    Pick pick;
  } cases[] = {
      {14, 14, Pick::kPicked},  {27, 1, Pick::kPicked},   {1, 27, Pick::kPicked},
      {15, 14, Pick::kTooLong}, {14, 15, Pick::kTooLong}, {28, 1, Pick::kTooLong},
      {1, 28, Pick::kTooLong},  {200, 3, Pick::kTooLong}, {3, 200, Pick::kTooLong},
  };
  std::array<char, 256> clean;
  clean.fill('#');
  for (const Case& c : cases) {
    std::string adjective(c.adjective, 'a');
    std::string noun(c.noun, 'n');
    std::string adjectives = "x\n" + adjective + "\n";
    std::string nouns = "x\n" + noun + "\n";
    MemoryList adjectiveList(adjectives);
    MemoryList nounList(nouns);
    // Both members are char arrays, so guard begins right after words and a write past the buffer
    // changes it. Its 256 bytes would hold the whole overrun of a 200-byte word.
    struct {
      Words words;
      std::array<char, 256> guard;
    } buffer;
    buffer.guard = clean;
    Pick pick = pickWords(0, 0, adjectiveList, nounList, buffer.words);
    std::string input = std::to_string(c.adjective) + " + " + std::to_string(c.noun) + " bytes";
    EXPECT_STREQ(name(pick), name(c.pick)) << input;
    EXPECT_EQ(buffer.guard, clean) << input;
    if (c.pick == Pick::kPicked) {
      std::string expected = adjective;
      expected += ' ';
      expected += noun;
      EXPECT_EQ(captchaWords(buffer.words), expected) << input;
      // A full buffer has its zero byte in the last place: 14 + 1 + 14 is index 29.
      if (c.adjective + c.noun == 28) {
        EXPECT_EQ(buffer.words[29], '\0') << input;
      }
    }
  }
}

TEST(WordsTest, ZeroByteEndsTheCaptchaWords) {
  // The length is given because a view made from the literal alone would stop at the zero byte.
  // The picker copies "r", the zero and "d" as one word and reports success; captchaWords then
  // cuts the text at that zero, so the noun is lost too.
  MemoryList adjectives(std::string_view("x\nr\0d\n", 6));
  MemoryList nouns("x\nfox\n");
  Words words;
  ASSERT_EQ(pickWords(0, 0, adjectives, nouns, words), Pick::kPicked);
  EXPECT_EQ(captchaWords(words), "r");
}

TEST(WordsTest, DrawsTheAdjectiveFirstThenTheNounModuloTheirRanges) {
  const std::string adjectives = sevenByteLines('a', 201);
  const std::string nouns = sevenByteLines('n', 1525);
  struct Case {
    std::uint32_t first, second;
    std::string words;
  } cases[] = {
      {0, 0, "a00002 n00002"},
      {5, 7, "a00007 n00009"},
      {205, 1524 + 7, "a00007 n00009"},
      {199, 1523, "a00201 n01525"},
      {4294967295u, 4294967295u, "a00097 n00017"},  // 2^32 - 1 is 95 mod 200, 15 mod 1524
  };
  for (const Case& c : cases) {
    ScriptedGenerator draws({c.first, c.second});
    Words words;
    EXPECT_EQ(createRandomWords(words, draws, adjectives, nouns), Pick::kPicked);
    EXPECT_EQ(captchaWords(words), c.words) << c.first << ", " << c.second;
    // Exactly two draws are used for a pick, so a generator shared by several picks stays in step.
    EXPECT_EQ(draws.used(), 2u);
  }
}

TEST(WordsTest, SeededDrawsReachEveryPickableLineAndNeverTheFirst) {
  const std::string adjectives = sevenByteLines('a', 201);
  const std::string nouns = sevenByteLines('n', 1525);
  SeededGenerator draws(20240611);
  std::set<std::string> seenAdjectives, seenNouns;
  // With 1524 noun draws, 40000 runs reach each noun about 26 times on average, enough to expect
  // all of them. The fixed seed makes the outcome the same on each run.
  for (int run = 0; run < 40000; ++run) {
    Words words;
    ASSERT_EQ(createRandomWords(words, draws, adjectives, nouns), Pick::kPicked);
    std::string_view text = captchaWords(words);
    // The adjective is bytes 0 to 5, the space is byte 6 and the noun starts at byte 7.
    seenAdjectives.insert(std::string(text.substr(0, 6)));
    seenNouns.insert(std::string(text.substr(7)));
  }
  EXPECT_EQ(seenAdjectives.size(), 200u);
  // The numbers are padded with zeros, so the set's text order is line order, and its first and
  // last entries are the lowest and highest lines picked.
  EXPECT_EQ(*seenAdjectives.begin(), "a00002");
  EXPECT_EQ(*seenAdjectives.rbegin(), "a00201");
  EXPECT_EQ(seenNouns.size(), 1524u);
  EXPECT_EQ(*seenNouns.begin(), "n00002");
  EXPECT_EQ(*seenNouns.rbegin(), "n01525");
}

TEST(WordsTest, TheSameSeedPicksTheSameWords) {
  const std::string adjectives = sevenByteLines('a', 201);
  const std::string nouns = sevenByteLines('n', 1525);
  for (std::uint32_t seed : {0u, 1u, 99u, 4294967295u}) {
    // Two separate engines, so equal words can come only from the equal seed and not from shared
    // state.
    SeededGenerator first(seed), second(seed);
    for (int run = 0; run < 20; ++run) {
      Words a, b;
      createRandomWords(a, first, adjectives, nouns);
      createRandomWords(b, second, adjectives, nouns);
      EXPECT_EQ(captchaWords(a), captchaWords(b)) << "seed " << seed;
    }
  }
}

TEST(WordsTest, EntropyGeneratorsDiffer) {
  auto first = entropyGenerator();
  auto second = entropyGenerator();
  ASSERT_TRUE(first && second);
  std::vector<std::uint32_t> a, b;
  // Four 32-bit values from each generator make a chance match about one in 2^128.
  for (int i = 0; i < 4; ++i) {
    a.push_back(first->next());
    b.push_back(second->next());
  }
  EXPECT_NE(a, b);
}

// Random lists of short lines and random draws: whatever the bytes, the picker keeps to its
// buffer and, when it picks, leaves a zero-terminated text of two words.
TEST(WordsTest, ArbitraryListsStayWithinTheBuffer) {
  std::mt19937 random(7);
  // The engine is captured by reference, so each call moves it on and gives a different list. A
  // copy would repeat the same one.
  auto randomList = [&] {
    std::string list(random() % 400, '\0');
    for (char& c : list) {
      std::uint32_t r = random() % 16;
      // About one byte in five is a line feed, which keeps most lines short enough to fit, and
      // slashes are frequent enough to reach kSlash. The remaining bytes can take any value, zero
      // included.
      c = r < 3 ? '\n' : r == 3 ? '/' : static_cast<char>(random() % 256);
    }
    return list;
  };
  std::array<char, 64> clean;
  clean.fill('#');
  int picked = 0;
  for (int run = 0; run < 20000; ++run) {
    std::string adjectives = randomList();
    std::string nouns = randomList();
    // Draws below 60 are under both ranges, so the modulo leaves them as they are. They reach byte
    // 413, while a list has at most 399 bytes, so some picks start past the end.
    ScriptedGenerator draws(
        {static_cast<std::uint32_t>(random() % 60), static_cast<std::uint32_t>(random() % 60)});
    struct {
      Words words;
      std::array<char, 64> guard;
    } buffer;
    buffer.guard = clean;
    Pick pick = createRandomWords(buffer.words, draws, adjectives, nouns);
    ASSERT_EQ(buffer.guard, clean) << "run " << run;
    if (pick == Pick::kPicked) {
      ++picked;
      std::string_view text = captchaWords(buffer.words);
      // captchaWords returns the full 30 bytes when it finds no zero byte, so a shorter text
      // proves that the zero is there.
      ASSERT_LT(text.size(), buffer.words.size());
      ASSERT_EQ(text.find('/'), std::string_view::npos);
    } else {
      ASSERT_EQ(captchaWords(buffer.words), "");
    }
  }
  // Without this the test could pass with nearly every pick failing, and the checks on picked
  // words would hardly run.
  EXPECT_GT(picked, 100);
}

// The draws cover a skip over several blocks (0), the line feed at byte 700 (100), the middle of
// "blue" (101), a noun skip that runs into the end (150, whose noun draw is 151) and an offset
// past the end (500).
TEST(WordsTest, FileListReadsLikeMemory) {
  char path[] = "/tmp/vrel-words-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bytes = std::string(700, 'y') + "\nred\nblue\n" + sevenByteLines('a', 50);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (std::uint32_t draw : {0u, 99u, 100u, 101u, 102u, 110u, 150u, 500u}) {
    // Both readers can share one descriptor because pread takes its own offset. The file position,
    // left at the end by the write, plays no part.
    FileList fileAdjectives(fd), fileNouns(fd);
    MemoryList memoryAdjectives(bytes), memoryNouns(bytes);
    Words fromFile, fromMemory;
    Pick a = pickWords(draw, draw + 1, fileAdjectives, fileNouns, fromFile);
    Pick b = pickWords(draw, draw + 1, memoryAdjectives, memoryNouns, fromMemory);
    EXPECT_EQ(a, b) << "draw " << draw;
    EXPECT_EQ(captchaWords(fromFile), captchaWords(fromMemory)) << "draw " << draw;
  }
  // A FileList does not own its descriptor, so the test closes it and removes the file.
  close(fd);
  unlink(path);
}

TEST(WordsTest, UnreadableListIsAReadError) {
  // Linux lets a directory be opened for reading but fails reads from it, which gives a valid
  // descriptor whose first read is an error. The adjective is skipped first, so the good noun list
  // is never read.
  int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FileList adjectives(dir);
  MemoryList nouns("x\nfox\n");
  Words words;
  EXPECT_EQ(pickWords(0, 0, adjectives, nouns, words), Pick::kReadError);
  close(dir);
}

}  // namespace
}  // namespace vrel::puzzlemint
