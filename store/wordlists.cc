// SPDX-License-Identifier: MIT
// The word list rules checker.
#include "store/wordlists.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/number.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Most bytes that an adjective and a noun may hold together: the words buffer less the space
// and the zero byte.
constexpr std::size_t kWordBytes = store::kWordsBuffer - 2;

// The text is a view into the caller's bytes, which must outlive the line.
struct Line {
  std::uint64_t begin;    // offset of its first byte
  std::string_view text;  // without its line feed
  bool ended;             // true when a line feed follows
};

// The draws are the number of offsets the picker chooses among, kDrawStride bytes apart from 0.
struct List {
  std::string_view name;
  std::uint32_t draws;
  std::vector<Line> lines;
};

// File and line serve only to sort the problems. The line counts from 0 here, while the text
// already names it from 1.
struct Problem {
  int file;  // 0 adjectives, 1 nouns
  std::size_t line;
  std::string text;
};

// "a\nb" gives {0, "a", true} and {2, "b", false}. A line feed at the very end starts no further
// line, so only the last line can have ended false, and empty bytes give no lines.
std::vector<Line> splitLines(std::string_view bytes) {
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    bool ended = end != std::string_view::npos;
    if (!ended) end = bytes.size();
    lines.push_back({begin, bytes.substr(begin, end - begin), ended});
    begin = end + 1;
  }
  return lines;
}

std::string where(const List& list, std::size_t index) {
  std::string text(list.name);
  text += ':';
  text += decimal(static_cast<std::uint64_t>(index + 1));
  return text;
}

// Indexes of the lines that the picker can pick: for each draw, the line after the one that
// holds its offset, when that line has ended and another follows.
std::vector<std::size_t> pickable(const List& list) {
  // With a stride of 8, two draws and the lines "red", "green" and "blue", which begin at 0, 4 and
  // 10, offset 0 lies in "red" and picks "green", and offset 8 lies in "green" and picks "blue".
  // The first line is never picked.
  std::vector<std::size_t> picked;
  std::size_t index = 0;
  for (std::uint32_t draw = 0; draw < list.draws; ++draw) {
    std::uint64_t offset = static_cast<std::uint64_t>(store::kDrawStride) * draw;
    // A line feed belongs to the line it ends, hence the strict comparison. Offsets only grow, so
    // index never has to go back.
    while (index < list.lines.size() &&
           list.lines[index].begin + list.lines[index].text.size() < offset) {
      ++index;
    }
    // Later draws lie at least as far on, so none of them could pick a line either.
    if (index + 1 >= list.lines.size() || !list.lines[index].ended) break;
    // Short strides can pick one line several times. Picks never go down, so comparing with the
    // last one is enough to drop repeats.
    if (picked.empty() || picked.back() != index + 1) picked.push_back(index + 1);
  }
  return picked;
}

// Rules 1, 2, 4 and 5: what each list must meet on its own.
void checkAlone(const List& list, int file, std::vector<Problem>& problems) {
  auto add = [&](std::size_t index, std::string_view reason) {
    problems.push_back({file, index, where(list, index) + ": " + std::string(reason)});
  };
  if (list.lines.empty()) {
    add(0, "the list is empty");
    // The checks below take the last line, which an empty list does not have.
    return;
  }
  constexpr std::array<std::pair<char, std::string_view>, 5> kForbidden{{
      {'"', "holds a double quote"},
      {'\\', "holds a backslash"},
      {'$', "holds a dollar sign"},
      {'`', "holds a backquote"},
      {'/', "holds a slash"},
  }};
  // A line gets one problem for each rule it breaks, not just the first.
  for (std::size_t index = 0; index < list.lines.size(); ++index) {
    const Line& line = list.lines[index];
    if (!line.ended) add(index, "the last line does not end with a line feed");
    if (line.text.find('\r') != std::string_view::npos) add(index, "holds a carriage return");
    if (line.text.empty()) add(index, "is empty");
    for (const auto& [byte, reason] : kForbidden) {
      if (line.text.find(byte) != std::string_view::npos) add(index, reason);
    }
  }
  // Needs at least one draw, as the unsigned subtraction would wrap at 0.
  std::uint64_t lastOffset = static_cast<std::uint64_t>(store::kDrawStride) * (list.draws - 1);
  const Line& last = list.lines.back();
  // The last offset must fall in an earlier line, so that a line follows for that draw to pick.
  // With a last offset of 8, a last line that begins at 8 would hold the offset itself and have
  // nothing after it, while one that begins at 9 passes.
  if (last.begin <= lastOffset) {
    add(list.lines.size() - 1, "the last line begins at byte " + decimal(last.begin) +
                                   "; it must begin at byte " + decimal(lastOffset + 1) +
                                   " or later");
  }
}

// The index of the first line with the most of measure(line), among indexes.
template <typename Measure>
std::optional<std::size_t> longest(const List& list, const std::vector<std::size_t>& indexes,
                                   Measure measure) {
  std::optional<std::size_t> best;
  for (std::size_t index : indexes) {
    // On a tie the earlier line stays, so the problem names the first of equals.
    if (!best || measure(list.lines[index].text) > measure(list.lines[*best].text)) best = index;
  }
  return best;
}

std::vector<std::size_t> allLines(const List& list) {
  std::vector<std::size_t> indexes(list.lines.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
}

// Rules 3 and 6: what the two lists must meet together.
void checkPairs(const List& adjectives, const List& nouns, std::vector<Problem>& problems) {
  auto bytes = [](std::string_view text) { return text.size(); };
  // The two longest words make the largest sum, so this one pair stands for all pairs. Every line
  // counts here, even one that no draw can pick.
  auto adjective = longest(adjectives, allLines(adjectives), bytes);
  auto noun = longest(nouns, allLines(nouns), bytes);
  if (adjective && noun) {
    std::size_t a = adjectives.lines[*adjective].text.size();
    std::size_t n = nouns.lines[*noun].text.size();
    if (a + n > kWordBytes) {
      problems.push_back({0, *adjective,
                          where(adjectives, *adjective) + ": this adjective (" +
                              decimal(std::uint64_t{a}) + " bytes) and the longest noun (" +
                              where(nouns, *noun) + ", " + decimal(std::uint64_t{n}) +
                              " bytes) hold " + decimal(std::uint64_t{a + n}) +
                              " bytes together, more than the " +
                              decimal(std::uint64_t{kWordBytes}) + " that fit the words buffer"});
    }
  }
  // Searched anew, since the answer limit concerns only words that can be picked, and the longest
  // in bytes need not be the longest as sent: "abcd" is sent as 4 characters, "é" in UTF-8 has 2
  // bytes and is sent as 6.
  adjective = longest(adjectives, pickable(adjectives), sentLength);
  noun = longest(nouns, pickable(nouns), sentLength);
  if (adjective && noun) {
    // The 1 is the space between the two words.
    std::size_t sent =
        sentLength(adjectives.lines[*adjective].text) + 1 + sentLength(nouns.lines[*noun].text);
    if (sent > kAnswerCharacters) {
      problems.push_back({0, *adjective,
                          where(adjectives, *adjective) + ": this adjective and the noun at " +
                              where(nouns, *noun) + " make an answer of " +
                              decimal(std::uint64_t{sent}) +
                              " characters as a form sends it, more than the " +
                              decimal(std::uint64_t{kAnswerCharacters}) + " that a comment takes"});
    }
  }
}

}  // namespace

// Counts the characters of form encoding: letters, digits and * - . _ stay as they are, a space
// becomes a plus sign, and any other byte becomes a percent sign with two hex digits. "né" in
// UTF-8 is 1 + 3 + 3 = 7.
std::size_t sentLength(std::string_view bytes) {
  std::size_t length = 0;
  for (char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '*' || c == '-' || c == '.' || c == '_' || c == ' ';
    length += plain ? 1 : 3;
  }
  return length;
}

// Splits both texts, checks each list alone and then the pair, and returns the messages ordered by
// file and line. An empty result means that no rule was broken. The messages are strings of their
// own and do not depend on the texts passed in.
std::vector<std::string> checkWordLists(std::string_view adjectives, std::string_view nouns) {
  List lists[2] = {
      {store::kAdjectivesName, store::kAdjectiveDraws, splitLines(adjectives)},
      {store::kNounsName, store::kNounDraws, splitLines(nouns)},
  };
  std::vector<Problem> problems;
  checkAlone(lists[0], 0, problems);
  checkAlone(lists[1], 1, problems);
  checkPairs(lists[0], lists[1], problems);
  // A stable sort keeps the problems of one line in the order they were found, with those of the
  // list alone before those of the pair.
  std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  std::vector<std::string> texts;
  texts.reserve(problems.size());
  for (Problem& problem : problems) texts.push_back(std::move(problem.text));
  return texts;
}

}  // namespace vrel::store
