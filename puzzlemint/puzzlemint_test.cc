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
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command.h"
#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::puzzlemint {
namespace {

namespace fs = std::filesystem;

// Checks the captcha maker with known draws in place of random ones: Scripted replays a list
// through the Generator interface and throws once the list is used up, which shows how many draws
// were taken. The first tests compare values and argument vectors with fixed expectations, and one
// runs the real convert if it is installed. The file tests share the CaptchaFilesTest fixture,
// which gives each a fresh directory, fills it with put and compares its whole content through
// entries, so a leftover file fails a test just as a missing one does.
class Scripted final : public Generator {
 public:
  explicit Scripted(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  std::uint32_t next() override { return values_.at(used_++); }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t used_ = 0;
};

// The first two cases give the lowest and highest value of each range except the barrel digits. In
// the third, slant draw 61 leaves 20 and ends at 0, and height draw 221 leaves 110, so 120 * 44 /
// 100 gives 52.
TEST(PuzzlemintTest, DistortionDraws) {
  // The highest value a draw can have. Its last digit is 5, which is the second barrel digit
  // expected in the third case.
  constexpr std::uint32_t kTop = 4294967295u;
  struct Case {
    std::vector<std::uint32_t> draws;
    Distortion distortion;
    std::string coefficients;
  } cases[] = {
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {3, 0, 45, 44, -20, {{{4, 4}, {4, 4}}}, 2, 100, 0},
       "0.03 0.0 0.00"},
      {{0, 0, 44, 16, 40, 110, 110, 110, 110, 3, 150, kTop},
       {0, 0, 89, 60, 20, {{{72, 72}, {72, 72}}}, 5, 250, kTop},
       "0.00 0.0 0.00"},
      // Past each modulus the values wrap; the heights scale with the drawn size.
      {{19, kTop, 45, 17, 61, 111, 55, 0, 221, 4, 151, 7},
       {9, 5, 45, 44, 0, {{{4, 28}, {4, 52}}}, 2, 100, 7},
       "0.09 0.0 0.05"},
      {{10, 7, kTop, kTop, kTop, kTop, 1, 2, 3, kTop, kTop, 1},
       {0,
        7,
        45 + kTop % 45,
        44 + kTop % 17,
        static_cast<std::int32_t>(kTop % 41) - 20,
        {{{(10 + kTop % 111) * (44 + kTop % 17) / 100, 11 * (44 + kTop % 17) / 100},
          {12 * (44 + kTop % 17) / 100, 13 * (44 + kTop % 17) / 100}}},
        2 + kTop % 4,
        100 + kTop % 151,
        1},
       "0.00 0.0 0.07"},
  };
  for (const Case& c : cases) {
    Scripted draws(c.draws);
    Distortion d = drawDistortion(draws);
    EXPECT_EQ(d, c.distortion) << c.coefficients;
    EXPECT_EQ(barrelCoefficients(d), c.coefficients);
    // Every draw is used, and no more.
    EXPECT_THROW(draws.next(), std::out_of_range);
  }
}

// Compares whole vectors, because the order of the arguments decides what convert does.
TEST(PuzzlemintTest, ConvertCommands) {
  // The path must contain neither "red" nor "fox", or the search through the arguments below would
  // fail on it.
  const std::string image = "/home/git/morvane/vrel/captchas/4021.png";
  auto commands = convertCommands("red fox", image,
                                  Distortion{3, 0, 60, 50, -12, {{{20, 30}, {5, 61}}}, 4, 180, 77});
  std::vector<std::string> imageCommand = {
      "convert",          "-background", "white",           "-fill",  "black",
      "-pointsize",       "50",          "label:red fox",   "-shear", "-12x0",
      "-stroke",          "black",       "-strokewidth",    "2",      "-draw",
      "line 0,20 600,30", "-draw",       "line 0,5 600,61", image};
  std::vector<std::string> barrelCommand = {"convert",  image,    "-background",    "white",
                                            "-wave",    "4x180",  "-virtual-pixel", "White",
                                            "-distort", "Barrel", "0.03 0.0 0.00",  image};
  std::vector<std::string> arcCommand = {
      "convert",    image, "-virtual-pixel", "White",   "-distort", "Arc", "60",     "-seed", "77",
      "-attenuate", "0.3", "+noise",         "Impulse", "-depth",   "8",   "-strip", image};
  EXPECT_EQ(commands[0], imageCommand);
  EXPECT_EQ(commands[1], barrelCommand);
  EXPECT_EQ(commands[2], arcCommand);
  // The words stand in the label only.
  for (const auto& command : commands) {
    for (const std::string& argument : command) {
      if (argument != "label:red fox") {
        EXPECT_EQ(argument.find("red"), std::string::npos) << argument;
        EXPECT_EQ(argument.find("fox"), std::string::npos) << argument;
      }
    }
  }
}

TEST(PuzzlemintTest, SlantsAsShears) {
  struct Case {
    std::int32_t slant;
    std::string shear;
  } cases[] = {{-20, "-20x0"}, {-1, "-1x0"}, {0, "0x0"}, {7, "7x0"}, {20, "20x0"}};
  for (const Case& c : cases) {
    // The other fields can stay zero, though zero is outside some of their ranges, because the
    // commands are only built here and not run.
    Distortion d{};
    d.slant = c.slant;
    // Index 9 is the value after "-shear": the program is at 0 and the label at 7. An argument
    // added before the shear moves it.
    EXPECT_EQ(convertCommands("a b", "p.png", d)[0].at(9), c.shear);
  }
}

// The picture is a function of the draws alone: convert's own speckles come from the drawn
// seed, so the same draws give the same bytes, and a different seed other ones.
TEST(PuzzlemintTest, SameDrawsSamePicture) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing";
  testing::TempDir temp;
  const std::string& dir = temp.path();
  // Each picture gets its own file name, so equal bytes also show that the name leaves no trace in
  // the picture.
  auto draw = [&](const std::string& name, std::uint32_t noiseSeed) {
    Distortion d{5, 2, 70, 48, 9, {{{10, 40}, {50, 20}}}, 3, 150, noiseSeed};
    std::string path = dir + "/" + name;
    // The command is taken by copy, since its first element is replaced.
    for (std::vector<std::string> command : convertCommands("red fox", path, d)) {
      // Runs the very program whose presence was tested above, whatever the search path holds.
      command[0] = "/usr/bin/convert";
      // An EXPECT, because an ASSERT returns without a value and cannot stand in a lambda that
      // returns a string.
      EXPECT_TRUE(runCommand(command, std::chrono::seconds(10)).succeeded()) << command[1];
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  std::string first = draw("first.png", 1);
  // Guards the comparisons below: two unreadable or empty pictures would count as equal.
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(draw("again.png", 1), first);
  EXPECT_NE(draw("other.png", 2), first);
}

// Takes both ends of the number's range: no padding at 0, and all ten digits at the top.
TEST(PuzzlemintTest, CaptchaPaths) {
  EXPECT_EQ(imagePath("/d/captchas/", 0), "/d/captchas/0.png");
  EXPECT_EQ(imagePath("/d/captchas/", 4294967295u), "/d/captchas/4294967295.png");
}

class CaptchaFilesTest : public ::testing::Test {
 protected:
  // The functions under test append file names straight to the directory, so it has to end in a
  // slash.
  void SetUp() override { dir = temp.path() + "/"; }
  // A test may take the folder's write permission away; the TempDir needs it to clean up.
  void TearDown() override { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }

  void put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when put returns.
    std::ofstream(dir + name, std::ios::binary) << bytes;
  }

  // Every entry of the directory: the bytes of files, "dir" for directories.
  std::map<std::string, std::string> entries() const {
    // A sorted map makes the comparison independent of the order in which the directory is listed.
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

  testing::TempDir temp;
  std::string dir;
};

TEST_F(CaptchaFilesTest, ReservesTheFirstFreePicture) {
  put("7.png", "earlier");
  put("8.png", "earlier");
  const std::uint32_t numbers[] = {7, 8, 9, 10};
  // Each call starts again from the front of the list: this one passes over 7 and 8 and creates 9,
  // the next finds 9 taken as well and creates 10, and the third has nothing left.
  EXPECT_EQ(reservePicture(dir, numbers), 9u);
  EXPECT_EQ(reservePicture(dir, numbers), 10u);
  EXPECT_EQ(reservePicture(dir, numbers), std::nullopt);
  // The earlier pictures keep their bytes, and the reserved ones are empty.
  EXPECT_EQ(entries(),
            (std::map<std::string, std::string>{
                {"7.png", "earlier"}, {"8.png", "earlier"}, {"9.png", ""}, {"10.png", ""}}));
}

TEST_F(CaptchaFilesTest, WritesTheAnswerWhole) {
  EXPECT_TRUE(writeAnswer(dir, "red fox", 12, "1038914061"));
  // The single entry also shows that the temporary name is gone after the rename.
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"}}));
  // An earlier answer file of the same words is replaced.
  put("blue cat.txt", "5");
  EXPECT_TRUE(writeAnswer(dir, "blue cat", 13, "2460392862"));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"},
                                                           {"blue cat.txt", "2460392862"}}));
}

TEST_F(CaptchaFilesTest, FailedAnswerLeavesNoTemporaryFile) {
  // A directory in the answer's place lets the temporary file be written in full and makes only
  // the rename fail, so the clean-up after it is what gets tested.
  fs::create_directory(dir + "red fox.txt");
  EXPECT_FALSE(writeAnswer(dir, "red fox", 12, "1038914061"));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "dir"}}));
  // Here the open itself fails, before there is any temporary file.
  EXPECT_FALSE(writeAnswer(dir + "missing/", "red fox", 12, "1038914061"));
}

// A write that fails part way (a file size limit below the answer's length) must not touch an
// earlier answer file of the same words, which a visitor may be about to answer.
TEST_F(CaptchaFilesTest, AFailedWriteLeavesTheEarlierAnswer) {
  put("red fox.txt", "1038914061");
  // The limit and the signal setting hold for a whole process, so a child takes them on and the
  // other tests keep their own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignored, the signal no longer kills the child, and the write beyond the limit returns an
    // error that writeAnswer can handle.
    signal(SIGXFSZ, SIG_IGN);
    // Four bytes of the ten-digit answer fit, so the write breaks off inside the text.
    rlimit limit{4, 4};
    // Status 3 tells a limit that could not be set from a wrong result of writeAnswer.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    // The status is turned round: 0 means that writeAnswer failed as expected. _exit skips
    // destructors and exit handlers, so the child does not remove the directory that the parent
    // still reads.
    _exit(writeAnswer(dir, "red fox", 12, "2460392862") ? 1 : 0);
  }
  int status = 0;
  // Waiting comes before the directory is read, so the child has finished its clean-up by then.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Neither the new digits nor a temporary file may show up here.
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"red fox.txt", "1038914061"}}));
}

}  // namespace
}  // namespace vrel::puzzlemint
