// SPDX-License-Identifier: MIT
// Black-box tests of puzzlemint: the convert commands it runs, its response and the captcha
// files, with a stand-in convert that records its arguments, and once with ImageMagick's own.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "store/store.h"
#include "tests/harness.h"
#include "tests/helpers.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
const std::string kFailure = kHeader + "Something has gone serirously wrong!";
const std::string kStandIn = std::string(VREL_SOURCE_DIR) + "tests/stand-in";

using Snapshot = std::map<std::string, std::string>;
using Command = std::vector<std::string>;

std::string repeat(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text;
}

// Lists long enough for every draw, whose lines past the first are all red and all fox.
const std::string kReds = repeat("red", 400);
const std::string kFoxes = repeat("fox", 2700);

// The number that a good response carries after the header: at most ten digits, no leading
// zero, at most 2^32 - 1. Nothing if the response is not of that form.
std::optional<std::string> numberOf(const Result& result) {
  if (!result.out.starts_with(kHeader)) return std::nullopt;
  std::string number = result.out.substr(kHeader.size());
  if (!std::regex_match(number, std::regex("0|[1-9][0-9]{0,9}"))) return std::nullopt;
  if (std::stoull(number) > 4294967295ULL) return std::nullopt;
  return number;
}

std::string imagePath(const std::string& number) {
  return testDataDir() + "captchas/" + number + ".png";
}

class PuzzlemintRun : public ::testing::Test {
 protected:
  void SetUp() override {
    site = Site::atBuildDataDir();
    if (!site) GTEST_SKIP() << "the build's data directory lies outside the build folder";
    log = site->root() + "/convert.log";
  }

  void lists(const std::string& adjectives, const std::string& nouns) const {
    site->put("adj.txt", adjectives);
    site->put("nouns.txt", nouns);
  }

  // A run with the stand-in convert first on PATH.
  Call standIn(std::vector<std::string> env = {}) const {
    Call how;
    how.env = {"PATH=" + kStandIn + ":/usr/bin:/bin", "STANDIN_LOG=" + log};
    how.env.insert(how.env.end(), env.begin(), env.end());
    return how;
  }

  Result run(const Call& how) const { return site->run("puzzlemint", how); }

  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The commands that the stand-in has seen since the log was last cleared, each as its
  // argument vector.
  std::vector<Command> commands() const {
    std::vector<Command> seen(1);
    std::istringstream lines(read(log));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") {
        seen.emplace_back();
      } else {
        seen.back().push_back(line);
      }
    }
    seen.pop_back();
    return seen;
  }

  void clearLog() const { std::filesystem::remove(log); }

  // Checks the three commands of one run for the words and the picture of number.
  void expectCommands(const std::string& words, const std::string& number) const {
    std::string image = imagePath(number);
    std::vector<Command> seen = commands();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Command{"convert", "-background", "white", "-fill", "black", "-pointsize",
                                "48", "label:" + words, image}));
    ASSERT_EQ(seen[1].size(), 6u);
    EXPECT_EQ(seen[1], (Command{"convert", image, "-distort", "Barrel", seen[1][4], image}));
    EXPECT_TRUE(std::regex_match(seen[1][4], std::regex("0\\.0[0-9] 0\\.0 0\\.0[0-9]")))
        << seen[1][4];
    ASSERT_EQ(seen[2].size(), 8u);
    EXPECT_EQ(seen[2], (Command{"convert", image, "-virtual-pixel", "White", "-distort", "Arc",
                                seen[2][6], image}));
    EXPECT_TRUE(std::regex_match(seen[2][6], std::regex("4[5-9]|[5-8][0-9]"))) << seen[2][6];
  }

  std::unique_ptr<Site> site;
  std::string log;
};

TEST_F(PuzzlemintRun, RedFoxCaptchas) {
  lists(kReds, kFoxes);
  site->put("captchas/red fox.txt", "17");  // an earlier captcha of the same words
  Snapshot expected = site->snapshot();
  expected["captchas/red fox.txt"] = "file:1038914061";
  std::set<std::string> numbers;
  std::set<std::string> barrels, angles;
  for (int round = 0; round < 20; ++round) {
    clearLog();
    Result result = run(standIn());
    std::optional<std::string> number = numberOf(result);
    ASSERT_TRUE(number) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expectCommands("red fox", *number);
    std::vector<Command> seen = commands();
    if (seen.size() == 3) {
      barrels.insert(seen[1][4]);
      angles.insert(seen[2][6]);
    }
    numbers.insert(*number);
    expected["captchas/" + *number + ".png"] = "file:";
    EXPECT_EQ(site->snapshot(), expected) << "run " << round;
  }
  // Fresh numbers, never the word hash, and draws that vary from run to run.
  EXPECT_EQ(numbers.size(), 20u);
  EXPECT_EQ(numbers.count("1038914061"), 0u);
  EXPECT_GT(barrels.size(), 1u);
  EXPECT_GT(angles.size(), 1u);
}

TEST_F(PuzzlemintRun, SevenByteLinesPickNeitherTheFirstLineNorOnePastTheLast) {
  lists(sevenByteLines('a', 260), sevenByteLines('n', 1600));
  for (int round = 0; round < 30; ++round) {
    clearLog();
    for (const auto& [name, entry] : site->snapshot()) {
      if (name.starts_with("captchas/")) site->remove(name);
    }
    Result result = run(standIn());
    std::optional<std::string> number = numberOf(result);
    ASSERT_TRUE(number) << result.out;
    std::vector<std::string> answers;
    for (const auto& [name, entry] : site->snapshot()) {
      if (name.ends_with(".txt") && name.starts_with("captchas/")) answers.push_back(name);
    }
    ASSERT_EQ(answers.size(), 1u);
    std::smatch words;
    ASSERT_TRUE(
        std::regex_match(answers[0], words, std::regex("captchas/(a([0-9]{5}) n([0-9]{5}))\\.txt")))
        << answers[0];
    int adjective = std::stoi(words[2]);
    int noun = std::stoi(words[3]);
    EXPECT_TRUE(adjective >= 2 && adjective <= 201) << adjective;
    EXPECT_TRUE(noun >= 2 && noun <= 1525) << noun;
    EXPECT_EQ(site->get(answers[0]), std::to_string(hash(words[1].str())));
    expectCommands(words[1], *number);
  }
}

TEST_F(PuzzlemintRun, MissingOrBrokenListsMakeNothing) {
  struct Case {
    std::string what;
    std::optional<std::string> adjectives, nouns;
  } cases[] = {
      {"no adjective list", std::nullopt, kFoxes},
      {"no noun list", kReds, std::nullopt},
      {"no lists", std::nullopt, std::nullopt},
      {"adjectives too short for the skip", "red\n", kFoxes},
      {"nouns too short for the skip", kReds, "fox\n"},
      {"adjectives without a final line feed", "x\nred", kFoxes},
      {"nouns without a final line feed", kReds, "x\nfox"},
      {"words too long for the buffer", repeat(std::string(20, 'a'), 100),
       repeat(std::string(9, 'n'), 1300)},
      {"a slash in the adjectives", repeat("r/d", 400), kFoxes},
      {"a slash in the nouns", kReds, repeat("../x", 2700)},
  };
  for (const Case& c : cases) {
    site->remove("adj.txt");
    site->remove("nouns.txt");
    if (c.adjectives) site->put("adj.txt", *c.adjectives);
    if (c.nouns) site->put("nouns.txt", *c.nouns);
    clearLog();
    Snapshot before = site->snapshot();
    Result result = run(standIn());
    EXPECT_EQ(result.out, kFailure) << c.what;
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(site->snapshot(), before) << c.what;
    EXPECT_TRUE(commands().empty()) << c.what;
  }
}

TEST_F(PuzzlemintRun, MissingConvertStillMakesTheAnswer) {
  lists(kReds, kFoxes);
  std::string empty = site->root() + "/no-programs";
  std::filesystem::create_directory(empty);
  Call how;
  how.env = {"PATH=" + empty};
  Result result = run(how);
  std::optional<std::string> number = numberOf(result);
  ASSERT_TRUE(number) << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(site->get("captchas/red fox.txt"), "1038914061");
  // The reserved picture stays, empty: the page finds no picture under the number.
  EXPECT_EQ(site->get("captchas/" + *number + ".png"), "");
}

TEST_F(PuzzlemintRun, UnwritableCaptchaDirectoryMakesNothing) {
  lists(kReds, kFoxes);
  site->openToAll();
  chmod(site->path("captchas").c_str(), 0555);
  Snapshot before = site->snapshot();
  Call how = standIn();
  how.uid = 65534;
  Result result = run(how);
  EXPECT_EQ(result.out, kFailure);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(site->snapshot(), before);
  EXPECT_TRUE(commands().empty());
}

TEST_F(PuzzlemintRun, AnswerThatCannotBeWrittenTakesThePictureAlong) {
  lists(kReds, kFoxes);
  site->put("captchas/red fox.txt/in-the-way", "");
  Snapshot before = site->snapshot();
  Result result = run(standIn());
  EXPECT_EQ(result.out, kFailure);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(commands().size(), 3u);
  EXPECT_EQ(site->snapshot(), before);
}

TEST_F(PuzzlemintRun, ConvertOutputStaysOutOfTheResponse) {
  lists(kReds, kFoxes);
  Call how = standIn({"STANDIN_NOISE=1"});
  how.input = "what a visitor might send";
  Result result = run(how);
  std::optional<std::string> number = numberOf(result);
  ASSERT_TRUE(number) << result.out;
  EXPECT_EQ(result.status, 0);
  // Standard error stays the server's; standard input gives convert nothing.
  EXPECT_EQ(result.err, "stand-in error\nstand-in error\nstand-in error\n");
  EXPECT_EQ(read(log + ".stdin"), "");
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(PuzzlemintRun, HangingCommandIsKilledAndTheNextOneRuns) {
  lists(kReds, kFoxes);
  auto start = std::chrono::steady_clock::now();
  Result result = run(standIn({"STANDIN_HANG=Barrel"}));
  auto took = std::chrono::steady_clock::now() - start;
  std::optional<std::string> number = numberOf(result);
  ASSERT_TRUE(number) << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
  expectCommands("red fox", *number);
  EXPECT_EQ(site->get("captchas/red fox.txt"), "1038914061");
  std::istringstream pids(read(log + ".pids"));
  std::string shell, sleeper;
  ASSERT_TRUE(pids >> shell >> sleeper);
  EXPECT_TRUE(endsSoon(shell)) << "the hanging convert " << shell << " still runs";
  EXPECT_TRUE(endsSoon(sleeper)) << "the hanging convert's child " << sleeper << " still runs";
}

TEST_F(PuzzlemintRun, RealConvertDrawsAPicture) {
  if (!std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing";
  lists(kReds, kFoxes);
  Call how;
  how.env = {"PATH=/usr/bin:/bin"};
  Result result = run(how);
  std::optional<std::string> number = numberOf(result);
  ASSERT_TRUE(number) << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::optional<std::string> picture = site->get("captchas/" + *number + ".png");
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->size(), 8u);
  EXPECT_TRUE(picture->starts_with("\x89PNG\r\n\x1a\n")) << picture->substr(0, 8);
  EXPECT_EQ(site->get("captchas/red fox.txt"), "1038914061");
}

}  // namespace
}  // namespace vrel::testing
