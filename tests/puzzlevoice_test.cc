// SPDX-License-Identifier: MIT
// Black-box tests of the audio captcha with the real espeak-ng and sox: the recording, its
// refusals and limits, and the shipped word lists, in which no two words may sound alike.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/store.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kPath = "PATH=/usr/bin:/bin";
const std::string kAudioHead = "Cache-Control: no-store\r\nContent-Length: ";

bool haveTools() {
  return ::access("/usr/bin/espeak-ng", X_OK) == 0 && ::access("/usr/bin/sox", X_OK) == 0;
}

// Runs a command line of this test's own making and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class PuzzlevoiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "espeak-ng or sox is missing (scripts/test installs them)";
    site = Site::atBuildDataDir();
    if (!site) GTEST_SKIP() << "the build's data directory lies outside the build folder";
  }

  Result fetch(const std::string& query, std::vector<std::string> env = {}) const {
    Call how;
    how.query = query;
    how.env = {kPath};
    how.env.insert(how.env.end(), env.begin(), env.end());
    return site->run("puzzlevoice", how);
  }

  // The body of a good answer; fails the test for any other.
  std::string audioOf(const Result& result) const {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::size_t end = result.out.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return "";
    std::string body = result.out.substr(end + 4);
    EXPECT_EQ(result.out.substr(0, end + 4),
              kAudioHead + std::to_string(body.size()) + "\r\nContent-Type: audio/wav\r\n\r\n");
    return body;
  }

  std::unique_ptr<Site> site;
};

const std::string kNotFound =
    "Status: 404 Not Found\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>No such "
    "picture!";

TEST_F(PuzzlevoiceRun, SpeaksTheWordsOnceAndEveryFetchGetsTheSameBytes) {
  site->put("captchas/7.words", "intense staff\n");
  std::string first = audioOf(fetch("n=7"));
  ASSERT_TRUE(first.starts_with("RIFF")) << first.substr(0, 16);
  EXPECT_EQ(first.find("intense"), std::string::npos);
  EXPECT_EQ(first.find("staff"), std::string::npos);
  EXPECT_EQ(site->get("captchas/7.wav"), first);
  EXPECT_EQ(audioOf(fetch("n=7")), first);
  // sox reads it back: one channel at 16 kHz, the two words with their pause.
  const std::string wav = site->path("captchas/7.wav");
  int channels = std::stoi("0" + capture("soxi -c " + wav));
  int rate = std::stoi("0" + capture("soxi -r " + wav));
  double seconds = std::stod("0" + capture("soxi -D " + wav));
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 16000);
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 8.0);
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(site->path("captchas"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".voice-")) << entry.path();
  }
}

TEST_F(PuzzlevoiceRun, UnknownUsedUpOrMalformedNumbersAreRefused) {
  site->put("captchas/8.words", "big cat\n");
  for (std::string query : {"n=9", "n=", "", "n=-8", "n=8x", "n=99999999999", "x=8"}) {
    Result result = fetch(query);
    EXPECT_EQ(result.out, kNotFound) << query;
    EXPECT_EQ(result.status, 1);
  }
  site->remove("captchas/8.words");  // used up by an answer
  EXPECT_EQ(fetch("n=8").out, kNotFound);
  EXPECT_FALSE(site->exists("captchas/8.wav"));
}

TEST_F(PuzzlevoiceRun, MissingToolsGiveAShortTextAndOneLogLine) {
  site->put("captchas/5.words", "big cat\n");
  Call how;
  how.query = "n=5";
  how.env = {"PATH=/nonexistent"};
  Result result = site->run("puzzlevoice", how);
  EXPECT_EQ(result.out,
            "Status: 500 Internal Server Error\r\nContent-Type: text/html;charset=iso-8859-1\r\n"
            "\r\n<p>Audio not available!");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(site->exists("captchas/5.wav"));
  for (const auto& entry : std::filesystem::directory_iterator(site->path("captchas"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".voice-")) << entry.path();
  }
}

TEST_F(PuzzlevoiceRun, EachFetchCountsAsACaptchaAndBansHold) {
  site->put("captchas/6.words", "big cat\n");
  site->put("settings", "limit.captchas = 2/600\n");
  site->put("bans", "address - 127.0.0.9\n");
  audioOf(fetch("n=6", {"REMOTE_ADDR=127.0.0.2"}));
  audioOf(fetch("n=6", {"REMOTE_ADDR=127.0.0.2"}));
  Result over = fetch("n=6", {"REMOTE_ADDR=127.0.0.2"});
  EXPECT_TRUE(over.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: ")) << over.out;
  audioOf(fetch("n=6", {"REMOTE_ADDR=127.0.0.3"}));
  EXPECT_EQ(fetch("n=6", {"REMOTE_ADDR=127.0.0.9"}).out,
            "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
            "<p>Not allowed!");
}

// espeak-ng's phonemes for each word of a list, one line a word.
std::vector<std::string> phonemes(const std::string& list) {
  std::string command = "sed 's/$/./' " + list + " | espeak-ng -q -x -v en-us --stdin";
  std::vector<std::string> lines;
  std::istringstream out(capture(command));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST(SoundalikeTest, NoTwoListedWordsSoundAlike) {
  if (!haveTools()) GTEST_SKIP() << "espeak-ng is missing (scripts/test installs it)";
  for (std::string name : {"adj.txt", "nouns.txt"}) {
    std::string path = std::string(VREL_SOURCE_DIR) + "data/" + name;
    std::vector<std::string> words;
    std::ifstream in(path);
    for (std::string word; std::getline(in, word);) words.push_back(word);
    std::vector<std::string> spoken = phonemes(path);
    ASSERT_EQ(spoken.size(), words.size()) << name;
    std::map<std::string, std::string> seen;
    for (std::size_t i = 0; i < words.size(); ++i) {
      auto [it, fresh] = seen.emplace(spoken[i], words[i]);
      EXPECT_TRUE(fresh) << name << ": " << it->second << " and " << words[i] << " sound alike";
    }
  }
}

}  // namespace
}  // namespace vrel::testing
