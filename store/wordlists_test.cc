// SPDX-License-Identifier: MIT
// Tests of the word list rules checker: each rule broken on its own, and its report.
#include "store/wordlists.h"

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

// count lines of six letters and a line feed; line k is the letter and k as five letters.
std::vector<std::string> sevenByteWords(char letter, int count) {
  std::vector<std::string> words;
  for (int line = 1; line <= count; ++line) {
    std::string word(1, letter);
    for (int place = 10000; place > 0; place /= 10)
      word += static_cast<char>('a' + line / place % 10);
    words.push_back(word);
  }
  return words;
}

// The last word gets its line feed too, so a joined list meets rule 1 unless a case cuts it.
std::string join(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& word : words) list += word + "\n";
  return list;
}

// One text for the whole report makes the comparison cover the number, the order and the wording
// of the problems at once.
std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += problem + "\n";
  return text;
}

TEST(WordListsTest, ReportsEachBrokenRule) {
  // These are the smallest counts that pass rule 4 with seven-byte lines. The last of 201
  // adjectives begins at 200 * 7 = 1400 and the last of 1525 nouns at 1524 * 7 = 10668. One line
  // fewer gives 1393 and 10661, each one byte short, which the "too few" cases use.
  const std::vector<std::string> adjectives = sevenByteWords('a', 201);
  const std::vector<std::string> nouns = sevenByteWords('n', 1525);
  // Takes the words by value, so each case changes a copy and the good lists stay whole. line
  // counts from 1, as in the reports, and must not be 0. A shorter word moves the last line
  // forward: the empty noun takes 6 bytes away and leaves it at 10662, just enough to break no
  // second rule.
  auto with = [](std::vector<std::string> words, std::size_t line, std::string word) {
    words[line - 1] = std::move(word);
    return words;
  };
  // An empty problems list means that the pair must be accepted. The long words are chosen by sum:
  // 12 + 1 + 12 is an answer of 25 characters, while "caf" with two escaped bytes takes 9 and
  // reaches 25 with a noun of 15, though the two words hold only 20 bytes.
  struct Case {
    std::string what, adjectives, nouns;
    std::vector<std::string> problems;
  } cases[] = {
      {"good lists", join(adjectives), join(nouns), {}},
      {"a carriage return",
       join(with(adjectives, 5, "aaaaa\r")),
       join(nouns),
       {"adj.txt:5: holds a carriage return"}},
      {"no final line feed",
       join(adjectives),
       join(nouns).substr(0, 7 * 1525 - 1),
       {"nouns.txt:1525: the last line does not end with a line feed"}},
      {"an empty line", join(adjectives), join(with(nouns, 3, "")), {"nouns.txt:3: is empty"}},
      {"shell and path bytes",
       join(with(adjectives, 7, "a\"$/bc")),
       join(nouns),
       {"adj.txt:7: holds a double quote", "adj.txt:7: holds a dollar sign",
        "adj.txt:7: holds a slash"}},
      {"a backslash and a backquote",
       join(adjectives),
       join(with(nouns, 9, "n\\b`cd")),
       {"nouns.txt:9: holds a backslash", "nouns.txt:9: holds a backquote"}},
      {"too few adjectives",
       join(sevenByteWords('a', 200)),
       join(nouns),
       {"adj.txt:200: the last line begins at byte 1393; it must begin at byte 1394 or later"}},
      {"too few nouns",
       join(adjectives),
       join(sevenByteWords('n', 1524)),
       {"nouns.txt:1524: the last line begins at byte 10661; it must begin at byte 10662 or "
        "later"}},
      {"empty lists", "", "", {"adj.txt:1: the list is empty", "nouns.txt:1: the list is empty"}},
      {"words too long for the buffer",
       join(with(adjectives, 10, std::string(20, 'a'))),
       join(with(nouns, 20, std::string(9, 'n'))),
       {"adj.txt:10: this adjective (20 bytes) and the longest noun (nouns.txt:20, 9 bytes) hold "
        "29 bytes together, more than the 28 that fit the words buffer",
        "adj.txt:10: this adjective and the noun at nouns.txt:20 make an answer of 30 characters "
        "as a form sends it, more than the 24 that a comment takes"}},
      {"an answer too long",
       join(with(adjectives, 10, std::string(12, 'a'))),
       join(with(nouns, 20, std::string(12, 'n'))),
       {"adj.txt:10: this adjective and the noun at nouns.txt:20 make an answer of 25 characters "
        "as a form sends it, more than the 24 that a comment takes"}},
      {"an answer long through escapes",
       join(with(adjectives, 10, "caf\xe9\xe9")),
       join(with(nouns, 20, std::string(15, 'n'))),
       {"adj.txt:10: this adjective and the noun at nouns.txt:20 make an answer of 25 characters "
        "as a form sends it, more than the 24 that a comment takes"}},
      // Line 1 is never picked, so its length does not make answers too long.
      {"long first lines",
       join(with(adjectives, 1, std::string(16, 'a'))),
       join(with(nouns, 1, std::string(12, 'n'))),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(checkWordLists(c.adjectives, c.nouns)), joined(c.problems)) << c.what;
  }
}

TEST(WordListsTest, SentLength) {
  struct Case {
    // A std::string can hold the zero byte, which the last case builds by count because a literal
    // would end there. A real plus sign counts 3, since a bare one stands for a space.
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"", 0},        {"red fox", 7}, {"Az09", 4}, {"*-._", 4}, {"a+b", 5},
      {"caf\xe9", 6}, {"%", 3},       {"a'b", 5},  {"\n", 3},   {std::string(1, '\0'), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(sentLength(c.bytes), c.length) << c.bytes;
}

}  // namespace
}  // namespace vrel::store
