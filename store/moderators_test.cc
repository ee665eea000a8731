// SPDX-License-Identifier: MIT
// Tests of the moderators file's name rule and lines.
#include "store/moderators.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

// Tests the name rule, the hash rule and the parsing of whole lines around one well-formed hash of
// cost 11. Several of the bad hashes are this one with a small change, so that a single broken
// rule must be enough to refuse it.
const std::string kHash = "$2y$11$OUAR3FrlBkbTtsw1J8njXexcSw.dUirmUI.duXObL.RL6.9Mlxota";

TEST(ModeratorsTest, NamesAreShortAndPlain) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"Ann.B_c-9", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"a b", false},
      {"a:b", false},
      {"ann\n", false},
      {"\xc3\xa9", false},
      {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isModeratorName(c.name), c.valid) << c.name;
}

TEST(ModeratorsTest, HashesAreBcryptOfCostTenOrMore) {
  EXPECT_TRUE(isModeratorHash(kHash));
  std::string cheap = kHash;
  // Characters 4 and 5 are the cost digits after "$2y$"; 11 becomes 09, one below the least
  // allowed.
  cheap[5] = '9';
  cheap[4] = '0';
  EXPECT_FALSE(isModeratorHash(cheap));  // cost 09
  for (const std::string& bad :
       {std::string("$2b$") + kHash.substr(4), std::string("$apr1$xyz"),
        kHash.substr(0, kHash.size() - 1), kHash + "x",
        kHash.substr(0, 40) + "*" + kHash.substr(41), std::string("plain")}) {
    EXPECT_FALSE(isModeratorHash(bad)) << bad;
  }
}

TEST(ModeratorsTest, FileLinesParseAndBadOnesAreNamed) {
  std::string text = "ann:" + kHash + "\n\nbob:" + kHash + "\nann:" + kHash + "x\n" +
                     "eve:plain\n" + "no colon\n" + "ann:" + kHash;
  ParsedModerators parsed = parseModerators(text);
  EXPECT_EQ(parsed.moderators, (std::vector<Moderator>{{"ann", kHash}, {"bob", kHash}}));
  EXPECT_EQ(parsed.badLines, (std::vector<std::size_t>{4, 5, 6}));
  EXPECT_EQ(moderatorsText(parsed.moderators), "ann:" + kHash + "\nbob:" + kHash + "\n");
  EXPECT_TRUE(isModerator(text, "bob"));
  EXPECT_FALSE(isModerator(text, "eve"));
  // A name must match whole: "an" is only the start of "ann".
  EXPECT_FALSE(isModerator(text, "an"));
  EXPECT_FALSE(isModerator(text, ""));
}

}  // namespace
}  // namespace vrel::store
