// SPDX-License-Identifier: MIT
// Tests of the captcha maker's parts: the draws, the command vectors and the captcha files.
#include "puzzlemint/puzzlemint.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::puzzlemint {
namespace {

namespace fs = std::filesystem;

class Scripted final : public Generator {
 public:
  explicit Scripted(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  std::uint32_t next() override { return values_.at(used_++); }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t used_ = 0;
};

TEST(PuzzlemintTest, DistortionDraws) {
  struct Case {
    std::vector<std::uint32_t> draws;
    std::uint32_t first, second, angle;
    std::string coefficients;
  } cases[] = {
      {{3, 0, 0}, 3, 0, 45, "0.03 0.0 0.00"},
      {{0, 0, 44}, 0, 0, 89, "0.00 0.0 0.00"},
      {{19, 4294967295u, 45}, 9, 5, 45, "0.09 0.0 0.05"},
      {{10, 7, 4294967295u}, 0, 7, 45 + 4294967295u % 45, "0.00 0.0 0.07"},
  };
  for (const Case& c : cases) {
    Scripted draws(c.draws);
    Distortion d = drawDistortion(draws);
    EXPECT_EQ(d.firstDigit, c.first);
    EXPECT_EQ(d.secondDigit, c.second);
    EXPECT_EQ(d.angle, c.angle);
    EXPECT_EQ(barrelCoefficients(d), c.coefficients);
  }
}

TEST(PuzzlemintTest, ConvertCommands) {
  const std::string image = "/home/git/morvane/vrel/captchas/4021.png";
  auto commands = convertCommands("red fox", image, Distortion{3, 0, 60});
  std::vector<std::string> imageCommand = {"convert", "-background",   "white",
                                           "-fill",   "black",         "-pointsize",
                                           "48",      "label:red fox", image};
  std::vector<std::string> barrelCommand = {"convert", image,           "-distort",
                                            "Barrel",  "0.03 0.0 0.00", image};
  std::vector<std::string> arcCommand = {
      "convert", image, "-virtual-pixel", "White", "-distort", "Arc", "60", image};
  EXPECT_EQ(commands[0], imageCommand);
  EXPECT_EQ(commands[1], barrelCommand);
  EXPECT_EQ(commands[2], arcCommand);
}

TEST(PuzzlemintTest, CaptchaPaths) {
  EXPECT_EQ(imagePath("/d/captchas/", 0), "/d/captchas/0.png");
  EXPECT_EQ(imagePath("/d/captchas/", 4294967295u), "/d/captchas/4294967295.png");
}

class CaptchaFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vrel-captchas-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern + "/";
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir + name, std::ios::binary) << bytes;
  }

  // Every entry of the directory: the bytes of files, "dir" for directories.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory()) {
        all[name] = "dir";
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        all[name] = bytes.str();
      }
    }
    return all;
  }

  std::string dir;
};

TEST_F(CaptchaFilesTest, ReservesTheFirstFreePicture) {
  put("7.png", "earlier");
  put("8.png", "earlier");
  const std::uint32_t numbers[] = {7, 8, 9, 10};
  EXPECT_EQ(reservePicture(dir, numbers), 9u);
  EXPECT_EQ(reservePicture(dir, numbers), 10u);
  EXPECT_EQ(reservePicture(dir, numbers), std::nullopt);
  EXPECT_EQ(entries(),
            (std::map<std::string, std::string>{
                {"7.png", "earlier"}, {"8.png", "earlier"}, {"9.png", ""}, {"10.png", ""}}));
}

TEST_F(CaptchaFilesTest, WritesTheAnswerWhole) {
  EXPECT_TRUE(writeAnswer(dir, "red fox", 12, "1038914061"));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"}}));
  // An earlier answer file of the same words is replaced.
  put("blue cat.txt", "5");
  EXPECT_TRUE(writeAnswer(dir, "blue cat", 13, "2460392862"));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"},
                                                           {"blue cat.txt", "2460392862"}}));
}

TEST_F(CaptchaFilesTest, FailedAnswerLeavesNoTemporaryFile) {
  fs::create_directory(dir + "red fox.txt");
  EXPECT_FALSE(writeAnswer(dir, "red fox", 12, "1038914061"));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "dir"}}));
  EXPECT_FALSE(writeAnswer(dir + "missing/", "red fox", 12, "1038914061"));
}

// A write that fails part way (a file size limit below the answer's length) must not touch an
// earlier answer file of the same words, which a visitor may be about to answer.
TEST_F(CaptchaFilesTest, AFailedWriteLeavesTheEarlierAnswer) {
  put("red fox.txt", "1038914061");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    _exit(writeAnswer(dir, "red fox", 12, "2460392862") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"}}));
}

}  // namespace
}  // namespace vrel::puzzlemint
