// SPDX-License-Identifier: MIT
// Black-box tests of puzzlemint: the convert commands it runs, its response and the captcha
// files, with a stand-in convert that records its arguments, and once with ImageMagick's own.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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

#include "common/cgi.h"
#include "common/hash.h"
#include "gtest/gtest.h"
#include "store/store.h"
#include "testing/helpers.h"
#include "tests/harness.h"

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

// before with the counters as they are in after: a refused run may count, but makes no file.
Snapshot withoutCounters(Snapshot before, const Snapshot& after) {
  for (const char* bookkeeping : {"counters", "waiting"}) {
    if (auto file = after.find(bookkeeping); file != after.end()) {
      before[bookkeeping] = file->second;
    }
  }
  return before;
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

  // Checks the three commands of one run for the words and the picture of number; the drawn
  // values only for their form.
  void expectCommands(const std::string& words, const std::string& number) const {
    std::string image = imagePath(number);
    std::vector<Command> seen = commands();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[0].size(), 19u);
    EXPECT_EQ(seen[0],
              (Command{"convert", "-background", "white", "-fill", "black", "-pointsize",
                       seen[0][6], "label:" + words, "-shear", seen[0][9], "-stroke", "black",
                       "-strokewidth", "2", "-draw", seen[0][15], "-draw", seen[0][17], image}));
    EXPECT_TRUE(std::regex_match(seen[0][6], std::regex("4[4-9]|5[0-9]|60"))) << seen[0][6];
    EXPECT_TRUE(std::regex_match(seen[0][9], std::regex("-?([0-9]|1[0-9]|20)x0"))) << seen[0][9];
    for (const std::string& line : {seen[0][15], seen[0][17]}) {
      EXPECT_TRUE(std::regex_match(line, std::regex("line 0,[0-9]{1,2} 600,[0-9]{1,2}"))) << line;
    }
    ASSERT_EQ(seen[1].size(), 12u);
    EXPECT_EQ(seen[1],
              (Command{"convert", image, "-background", "white", "-wave", seen[1][5],
                       "-virtual-pixel", "White", "-distort", "Barrel", seen[1][10], image}));
    EXPECT_TRUE(std::regex_match(seen[1][5], std::regex("[2-5]x(1[0-9][0-9]|2[0-4][0-9]|250)")))
        << seen[1][5];
    EXPECT_TRUE(std::regex_match(seen[1][10], std::regex("0\\.0[0-9] 0\\.0 0\\.0[0-9]")))
        << seen[1][10];
    ASSERT_EQ(seen[2].size(), 17u);
    EXPECT_EQ(seen[2], (Command{"convert", image, "-virtual-pixel", "White", "-distort", "Arc",
                                seen[2][6], "-seed", seen[2][8], "-attenuate", "0.3", "+noise",
                                "Impulse", "-depth", "8", "-strip", image}));
    EXPECT_TRUE(std::regex_match(seen[2][6], std::regex("4[5-9]|[5-8][0-9]"))) << seen[2][6];
    EXPECT_TRUE(std::regex_match(seen[2][8], std::regex("0|[1-9][0-9]{0,9}"))) << seen[2][8];
  }

  std::unique_ptr<Site> site;
  std::string log;
};

TEST_F(PuzzlemintRun, RedFoxCaptchas) {
  lists(kReds, kFoxes);
  site->put("captchas/red fox.txt", "17");  // an earlier captcha of the same words
  Snapshot expected = site->snapshot();
  expected["captchas/red fox.txt"] = "file:1038914061";
  // The tools' home, made before the first convert.
  expected[".cache"] = "dir";
  std::set<std::string> numbers;
  std::set<std::string> barrels, angles, sizes, seeds;
  for (int round = 0; round < 20; ++round) {
    clearLog();
    Result result = run(standIn());
    std::optional<std::string> number = numberOf(result);
    ASSERT_TRUE(number) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expectCommands("red fox", *number);
    std::vector<Command> seen = commands();
    if (seen.size() == 3 && seen[0].size() > 6 && seen[1].size() > 10 && seen[2].size() > 8) {
      sizes.insert(seen[0][6]);
      barrels.insert(seen[1][10]);
      angles.insert(seen[2][6]);
      seeds.insert(seen[2][8]);
    }
    numbers.insert(*number);
    expected["captchas/" + *number + ".png"] = "file:";
    expected["captchas/" + *number + ".words"] = "file:red fox\n";
    expected["captchas/red fox.numbers"] += (round == 0 ? "file:" : "") + *number + "\n";
    EXPECT_EQ(site->snapshot(), expected) << "run " << round;
  }
  // Fresh numbers, never the word hash, and draws that vary from run to run.
  EXPECT_EQ(numbers.size(), 20u);
  EXPECT_EQ(numbers.count("1038914061"), 0u);
  EXPECT_GT(barrels.size(), 1u);
  EXPECT_GT(angles.size(), 1u);
  EXPECT_GT(sizes.size(), 1u);
  EXPECT_GT(seeds.size(), 1u);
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
    EXPECT_EQ(result.err, "puzzlemint: the word lists are missing or unusable\n") << c.what;
    EXPECT_EQ(site->snapshot(), before) << c.what;
    EXPECT_TRUE(commands().empty()) << c.what;
  }
}

// A picture that was not drawn is no captcha: whatever went wrong with convert, the run fails,
// leaves no file of its own (an earlier answer of the same words stays) and names the cause.
TEST_F(PuzzlemintRun, AFailedConvertMakesNothing) {
  lists(kReds, kFoxes);
  // Room for two waiting captchas, one of them taken: a failed run that kept its place would
  // leave the next run none.
  site->put("settings", "captcha.max_outstanding = 2\n");
  std::optional<std::string> made = numberOf(run(standIn()));
  ASSERT_TRUE(made);
  site->remove("captchas/" + *made + ".png");
  site->remove("captchas/" + *made + ".words");
  site->put("captchas/red fox.txt", "17");
  std::string empty = site->root() + "/no-programs";
  std::filesystem::create_directory(empty);
  Call missing;
  missing.env = {"PATH=" + empty};
  struct Case {
    std::string what;
    Call how;
    std::size_t commands;  // runs of the stand-in
    std::string cause;     // in the error line
  } cases[] = {
      {"missing", missing, 0, "convert could not be started: No such file or directory"},
      {"first fails", standIn({"STANDIN_FAIL=label:red fox"}), 1, "convert exited with status 3"},
      {"second fails", standIn({"STANDIN_FAIL=Barrel"}), 2, "convert exited with status 3"},
      {"third fails", standIn({"STANDIN_FAIL=Arc"}), 3, "convert exited with status 3"},
  };
  for (const Case& c : cases) {
    clearLog();
    Snapshot before = site->snapshot();
    Result result = run(c.how);
    EXPECT_EQ(result.out, kFailure) << c.what;
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_TRUE(result.err.starts_with("puzzlemint: " + c.cause + " drawing ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(commands().size(), c.commands) << c.what;
    // The waiting list took the picture's place and gave it back.
    EXPECT_EQ(site->snapshot(), withoutCounters(before, site->snapshot())) << c.what;
  }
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
  EXPECT_TRUE(result.err.starts_with("puzzlemint: ")) << result.err;
  EXPECT_NE(result.err.find("Permission denied\n"), std::string::npos) << result.err;
  EXPECT_EQ(site->snapshot(), before);
  EXPECT_TRUE(commands().empty());
}

TEST_F(PuzzlemintRun, AnswerThatCannotBeWrittenTakesThePictureAlong) {
  lists(kReds, kFoxes);
  site->put("captchas/red fox.txt/in-the-way", "");
  Snapshot before = site->snapshot();
  before[".cache"] = "dir";
  Result result = run(standIn());
  EXPECT_EQ(result.out, kFailure);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("puzzlemint: ")) << result.err;
  EXPECT_NE(result.err.find("red fox.txt: cannot be written"), std::string::npos) << result.err;
  EXPECT_EQ(commands().size(), 3u);
  // The tie goes with the picture.
  EXPECT_EQ(site->snapshot(), before);
}

// A picture that the index of its words cannot name would outlive an answer by words.
TEST_F(PuzzlemintRun, IndexThatCannotBeWrittenTakesThePictureAlong) {
  lists(kReds, kFoxes);
  site->put("captchas/red fox.numbers/in-the-way", "");
  Snapshot before = site->snapshot();
  before[".cache"] = "dir";
  Result result = run(standIn());
  EXPECT_EQ(result.out, kFailure);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("red fox.numbers: "), std::string::npos) << result.err;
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

TEST_F(PuzzlemintRun, AHangingCommandIsKilledAndFailsTheRun) {
  lists(kReds, kFoxes);
  Snapshot before = site->snapshot();
  before[".cache"] = "dir";
  auto start = std::chrono::steady_clock::now();
  Result result = run(standIn({"STANDIN_HANG=Barrel"}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.out, kFailure);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("puzzlemint: convert ran past its time limit and was killed"))
      << result.err;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The arc command is not run for a picture that is not there.
  EXPECT_EQ(commands().size(), 2u);
  EXPECT_EQ(site->snapshot(), before);
  std::istringstream pids(read(log + ".pids"));
  std::string shell, sleeper;
  ASSERT_TRUE(pids >> shell >> sleeper);
  EXPECT_TRUE(endsSoon(shell)) << "the hanging convert " << shell << " still runs";
  EXPECT_TRUE(endsSoon(sleeper)) << "the hanging convert's child " << sleeper << " still runs";
}

// The types of a PNG file's chunks in order, from their length and type fields; nothing when
// the bytes are no PNG signature followed by whole chunks that end in IEND at the file's end.
std::optional<std::vector<std::string>> pngChunks(const std::string& png) {
  const std::string signature = "\x89PNG\r\n\x1a\n";
  if (!png.starts_with(signature)) return std::nullopt;
  std::vector<std::string> types;
  std::size_t at = signature.size();
  while (types.empty() || types.back() != "IEND") {
    if (png.size() - at < 12) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    types.push_back(png.substr(at + 4, 4));
    if (png.size() - at - 12 < length) return std::nullopt;
    at += 12 + length;  // length, type, data, CRC
  }
  if (at != png.size()) return std::nullopt;
  return types;
}

TEST_F(PuzzlemintRun, RealConvertDrawsAPictureThatHoldsNoAnswer) {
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
  std::optional<std::vector<std::string>> chunks = pngChunks(*picture);
  ASSERT_TRUE(chunks) << "no whole PNG file";
  EXPECT_EQ(chunks->front(), "IHDR");
  EXPECT_NE(std::find(chunks->begin(), chunks->end(), "IDAT"), chunks->end());
  // Text chunks would carry the label and convert's dates, tIME the time of making.
  for (const std::string& type : *chunks) {
    EXPECT_TRUE(type != "tEXt" && type != "zTXt" && type != "iTXt" && type != "tIME") << type;
  }
  // Nor do the words or a date stand anywhere else in the file.
  std::time_t now = std::time(nullptr);
  char year[8];
  std::strftime(year, sizeof year, "%Y-", std::gmtime(&now));
  for (const std::string& text :
       {std::string("red fox"), std::string("label"), std::string("date"), std::string(year)}) {
    EXPECT_EQ(picture->find(text), std::string::npos) << text;
  }
  EXPECT_EQ(site->get("captchas/red fox.txt"), "1038914061");
  EXPECT_EQ(site->get("captchas/" + *number + ".words"), "red fox\n");
}

// fontconfig writes the cache of a font folder that has no valid one where it can. The web
// server's user has no writable home, so without one of its own every picture would leave
// "Fontconfig error: No writable cache directories" in the error log: here a font folder
// without a cache, whose system cache folder cannot be made, drawn as a user without a home.
TEST_F(PuzzlemintRun, RealConvertWithoutAWritableHomeLogsNothing) {
  const std::string font = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";
  if (!std::filesystem::exists("/usr/bin/convert") || !std::filesystem::exists(font)) {
    GTEST_SKIP() << "ImageMagick or fonts-urw-base35 is missing";
  }
  lists(kReds, kFoxes);
  const std::string fonts = site->root() + "/fonts";
  std::filesystem::create_directory(fonts);
  std::filesystem::copy_file(font, fonts + "/NimbusSans-Regular.t1");
  const std::string conf = site->root() + "/fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" << fonts
                      << "</dir>\n<cachedir>/nonexistent/vrel-fonts</cachedir>\n"
                      << "<cachedir prefix=\"xdg\">fontconfig</cachedir>\n</fontconfig>\n";
  site->openToAll();
  Call how;
  how.env = {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + conf, "HOME=/nonexistent"};
  how.uid = 65534;
  Result result = run(how);
  ASSERT_TRUE(numberOf(result)) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  struct stat home {};
  ASSERT_EQ(::stat(site->path(".cache").c_str(), &home), 0);
  EXPECT_EQ(home.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(site->path(".cache/fontconfig")));
}

// The guards, with a client address: bans by address, the per-address limit, and the cap on
// waiting captchas, where the client holding the most gives way.
TEST_F(PuzzlemintRun, GuardsRefuseBeforeAnyConvertRun) {
  lists(kReds, kFoxes);
  site->put("settings",
            "limit.captchas = 2/600\ncaptcha.max_outstanding = 3\ncaptcha.max_age = 600\n"
            "captcha.min_life = 0\n");
  site->put("bans", "address - 10.9.0.0/16\n");
  auto from = [&](const std::string& address) { return standIn({"REMOTE_ADDR=" + address}); };
  clearLog();
  Snapshot before = site->snapshot();
  Result banned = run(from("10.9.1.1"));
  EXPECT_EQ(
      banned.out,
      "Status: 403 Forbidden\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n<p>Not allowed!");
  EXPECT_EQ(banned.status, 1);
  EXPECT_EQ(banned.err, "");
  EXPECT_EQ(site->snapshot(), before);
  EXPECT_TRUE(commands().empty());

  std::optional<std::string> first = numberOf(run(from("127.0.0.2")));
  std::optional<std::string> second = numberOf(run(from("127.0.0.2")));
  ASSERT_TRUE(first && second);
  clearLog();
  before = site->snapshot();
  Result limited = run(from("127.0.0.2"));
  EXPECT_TRUE(limited.out.starts_with("Status: 429 Too Many Requests\r\nRetry-After: "))
      << limited.out;
  EXPECT_TRUE(limited.out.ends_with("\r\n\r\n<p>Too many requests, try again later!"))
      << limited.out;
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(site->snapshot(), withoutCounters(before, site->snapshot()));
  EXPECT_TRUE(commands().empty());

  // Two captchas of 127.0.0.2 wait and one of 127.0.0.3 fills the store: a new visitor still
  // gets a picture, in the place of the oldest of 127.0.0.2's, which holds the most.
  std::optional<std::string> third = numberOf(run(from("127.0.0.3")));
  ASSERT_TRUE(third);
  std::optional<std::string> fourth = numberOf(run(from("127.0.0.4")));
  ASSERT_TRUE(fourth);
  auto waits = [&](const std::optional<std::string>& n) {
    return site->exists("captchas/" + *n + ".png") || site->exists("captchas/" + *n + ".words");
  };
  EXPECT_EQ(std::vector<bool>({waits(first), waits(second), waits(third), waits(fourth)}),
            std::vector<bool>({false, true, true, true}));
  // Now each holds one: the oldest of all gives way.
  ASSERT_TRUE(numberOf(run(from("127.0.0.5"))));
  EXPECT_FALSE(waits(second));
  EXPECT_TRUE(waits(third) && waits(fourth));
}

// Counters that cannot be opened refuse the captcha for now before convert runs, with one line.
TEST_F(PuzzlemintRun, UnwritableCountersRefuseTheCaptcha) {
  lists(kReds, kFoxes);
  site->put("settings", "limit.captchas = 1/600\n");
  site->put("counters/in-the-way", "");
  clearLog();
  for (int i = 0; i < 2; ++i) {
    Result result = run(standIn({"REMOTE_ADDR=127.0.0.2"}));
    EXPECT_EQ(result.out, uncheckedResponse());
    EXPECT_EQ(result.err, "puzzlemint: ../vrel/counters: cannot be opened: Is a directory\n");
  }
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace vrel::testing
