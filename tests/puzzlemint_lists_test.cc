// SPDX-License-Identifier: MIT
// Tests of the shipped word lists data/adj.txt and data/nouns.txt: the six rules, plain words,
// and an equal chance for every word that the picker can pick.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "puzzlemint/words.h"
#include "store/store.h"
#include "store/wordlists.h"

namespace vrel::puzzlemint {
namespace {

std::string shipped(std::string_view name) {
  std::ifstream in(std::string(VREL_SOURCE_DIR) + "data/" + std::string(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class ShippedLists : public ::testing::Test {
 protected:
  std::string adjectives = shipped(store::kAdjectivesName);
  std::string nouns = shipped(store::kNounsName);
};

TEST_F(ShippedLists, MeetEveryRule) {
  ASSERT_FALSE(adjectives.empty());
  ASSERT_FALSE(nouns.empty());
  std::string problems;
  for (const std::string& problem : store::checkWordLists(adjectives, nouns))
    problems += problem + "\n";
  EXPECT_EQ(problems, "");
}

TEST_F(ShippedLists, HoldPlainLowerCaseWordsOfSimilarLengthOnce) {
  for (const std::string* list : {&adjectives, &nouns}) {
    std::istringstream lines(*list);
    std::set<std::string> seen;
    int number = 0;
    for (std::string word; std::getline(lines, word);) {
      ++number;
      bool plain = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
      EXPECT_TRUE(plain && word.size() >= 4 && word.size() <= 8) << number << ": " << word;
      EXPECT_TRUE(seen.insert(word).second) << number << ": " << word << " twice";
    }
  }
}

// The word that draw picks from list, read as the adjective list; empty when none is picked.
std::string pickOne(const std::string& list, std::uint32_t draw) {
  MemoryList words(list);
  MemoryList other("x\ny\n");
  Words buffer;
  if (pickWords(draw, 0, words, other, buffer) != Pick::kPicked) return "";
  std::string_view text = captchaWords(buffer);
  return std::string(text.substr(0, text.rfind(' ')));
}

// Every draw picks a word of its own, so each pickable word has the chance 1 in the draw range.
TEST_F(ShippedLists, GiveEveryPickableWordTheSameChance) {
  for (auto [list, draws] :
       {std::pair{&adjectives, store::kAdjectiveDraws}, std::pair{&nouns, store::kNounDraws}}) {
    std::set<std::string> picked;
    for (std::uint32_t draw = 0; draw < draws; ++draw) {
      std::string word = pickOne(*list, draw);
      ASSERT_NE(word, "") << "draw " << draw;
      picked.insert(word);
    }
    EXPECT_EQ(picked.size(), draws);
  }
}

}  // namespace
}  // namespace vrel::puzzlemint
