// SPDX-License-Identifier: MIT
// Black-box fault test of puzzlemint: the word lists replaced while captchas are being made.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
const std::string kFailure = kHeader + "Something has gone serirously wrong!";

std::string repeat(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text;
}

// Writes a whole file at path: in place (truncated, then written in one go), or under a
// temporary name renamed over it, as an administrator's tool would.
void replace(const std::string& path, const std::string& bytes, bool inPlace) {
  std::string target = inPlace ? path : path + ".new";
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  if (!inPlace) {
    ASSERT_EQ(rename(target.c_str(), path.c_str()), 0);
  }
}

// Lists whose lines past the first are all one word, long enough for every draw.
struct Lists {
  std::string adjectives, nouns;
};
const Lists kOld{repeat("red", 400), repeat("fox", 2700)};
const Lists kNew{repeat("blue", 300), repeat("cat", 2700)};

TEST(PuzzlemintFaultTest, ListsReplacedMidRun) {
  std::unique_ptr<Site> site = Site::atBuildDataDir();
  if (!site) GTEST_SKIP() << "the build's data directory lies outside the build folder";
  const std::set<std::string> pairs = {"red fox", "red cat", "blue fox", "blue cat"};
  for (bool inPlace : {false, true}) {
    site->put("adj.txt", kOld.adjectives);
    site->put("nouns.txt", kOld.nouns);
    std::atomic<bool> done{false};
    std::thread replacer([&] {
      for (bool fresh = true; !done; fresh = !fresh) {
        const Lists& lists = fresh ? kNew : kOld;
        replace(site->path("adj.txt"), lists.adjectives, inPlace);
        replace(site->path("nouns.txt"), lists.nouns, inPlace);
      }
    });
    Call how;
    how.env = {"PATH=" + std::string(VREL_SOURCE_DIR) + "tests/stand-in:/usr/bin:/bin",
               "STANDIN_LOG=" + site->root() + "/convert.log"};
    int made = 0;
    for (int run = 0; run < 60; ++run) {
      Result result = site->run("puzzlemint", how);
      // Renamed lists are always seen whole. A list rewritten in place may be seen cut short,
      // which fails the run cleanly; it never yields a cut word.
      if (result.out == kFailure) {
        EXPECT_TRUE(inPlace) << "a renamed list was seen cut short";
        continue;
      }
      ASSERT_EQ(result.status, 0) << result.out;
      ++made;
    }
    done = true;
    replacer.join();
    std::size_t answers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(site->path("captchas"))) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".png") || name.ends_with(".words") || name.ends_with(".numbers"))
        continue;
      ASSERT_TRUE(name.ends_with(".txt")) << "left behind: " << name;
      std::string words = name.substr(0, name.size() - 4);
      EXPECT_TRUE(pairs.count(words)) << "answer file for the words \"" << words << "\"";
      EXPECT_EQ(site->get("captchas/" + name), std::to_string(hash(words)));
      ++answers;
    }
    EXPECT_GT(made, 0);
    EXPECT_GT(answers, 0u);
    site->remove("captchas");
    std::filesystem::create_directory(site->path("captchas"));
  }
}

}  // namespace
}  // namespace vrel::testing
