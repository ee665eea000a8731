// SPDX-License-Identifier: MIT
// Black-box tests of the audio captcha with the real espeak-ng and sox: the recording (measured
// from its samples: the words said twice, the noise ending soon after them, the peak), its
// refusals and limits, and the shipped word lists, in which no two words may sound alike.
#include "puzzlevoice/puzzlevoice.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/command.h"
#include "gtest/gtest.h"
#include "store/store.h"
#include "testing/helpers.h"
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

// The samples of a 16-bit mono WAV file.
struct Wav {
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
};

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Returns the samples of a 16-bit mono WAV file's bytes; nothing when they are not one.
std::optional<Wav> parseWav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return {};
  Wav wav;
  bool mono16 = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::string_view id = bytes.substr(at, 4);
    std::size_t size = littleEndian(bytes, at + 4, 4);
    std::size_t body = at + 8;
    if (size > bytes.size() - body) return {};
    if (id == "fmt " && size >= 16) {
      mono16 = littleEndian(bytes, body + 2, 2) == 1 && littleEndian(bytes, body + 14, 2) == 16;
      wav.rate = littleEndian(bytes, body + 4, 4);
    } else if (id == "data" && mono16) {
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(littleEndian(bytes, body + i, 2)));
      }
      return wav;
    }
    at = body + size + size % 2;
  }
  return {};
}

// A stretch of speech, in seconds from the start.
struct Burst {
  double start = 0;
  double end = 0;
};

// What the samples say about the speech under the noise.
struct Hearing {
  std::vector<Burst> bursts;  // the words
  double lastSound = 0;       // where the last frame that is not silence ends
};

constexpr double kFrameSeconds = 0.02;
// Gaps inside a word (a stop, an unvoiced consonant under loud noise) stay shorter; the pauses
// between words, espeak-ng's word gap at the fastest speed and tempo, come out at 0.4 s at the
// least.
constexpr double kLongestGapInAWord = 0.3;
constexpr double kShortestWord = 0.08;

// Finds the words in a recording: the energy of each 20 ms frame in the band of voiced speech
// (300 Hz to 1 kHz, where white and brown noise hold little of their power), against a noise
// floor taken as the quietest fifth of the frames that are not silence; a frame more than twice
// the floor is speech, and runs of speech frames joined across short gaps are the words.
Hearing hear(const Wav& wav) {
  const double rate = wav.rate;
  const double highPass = std::exp(-2 * M_PI * 300 / rate);
  const double lowPass = 1 - std::exp(-2 * M_PI * 1000 / rate);
  const auto frame = static_cast<std::size_t>(rate * kFrameSeconds);
  std::vector<double> energy;
  std::vector<bool> silent;
  double previous = 0, high = 0, low1 = 0, low2 = 0, sum = 0;
  bool allZero = true;
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    double x = wav.samples[i] / 32768.0;
    high = highPass * (high + x - previous);
    previous = x;
    low1 += lowPass * (high - low1);
    low2 += lowPass * (low1 - low2);
    sum += low2 * low2;
    allZero = allZero && wav.samples[i] == 0;
    if ((i + 1) % frame == 0) {
      energy.push_back(std::sqrt(sum / static_cast<double>(frame)));
      silent.push_back(allZero);
      sum = 0;
      allZero = true;
    }
  }
  Hearing hearing;
  std::vector<double> sounding;
  for (std::size_t i = 0; i < energy.size(); ++i) {
    if (silent[i]) continue;
    sounding.push_back(energy[i]);
    hearing.lastSound = static_cast<double>(i + 1) * kFrameSeconds;
  }
  if (sounding.empty()) return hearing;
  std::nth_element(sounding.begin(), sounding.begin() + sounding.size() / 5, sounding.end());
  const double threshold = 2 * sounding[sounding.size() / 5];
  std::vector<Burst> runs;
  for (std::size_t i = 0; i < energy.size(); ++i) {
    if (energy[i] <= threshold) continue;
    double start = static_cast<double>(i) * kFrameSeconds;
    if (!runs.empty() && start - runs.back().end < kLongestGapInAWord) {
      runs.back().end = start + kFrameSeconds;
    } else {
      runs.push_back({start, start + kFrameSeconds});
    }
  }
  for (const Burst& run : runs) {
    if (run.end - run.start >= kShortestWord) hearing.bursts.push_back(run);
  }
  return hearing;
}

// Returns the peak of a sound file in dBFS as sox's stat effect measures it: the larger of its
// maximum and minus its minimum amplitude; nothing when sox says neither.
std::optional<double> soxPeakDb(const std::string& path) {
  std::istringstream out(capture("sox " + path + " -n stat 2>&1"));
  std::optional<double> high, low;
  for (std::string line; std::getline(out, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name == "Maximum amplitude") high = std::stod(line.substr(colon + 1));
    if (name == "Minimum amplitude") low = std::stod(line.substr(colon + 1));
  }
  if (!high || !low) return {};
  return 20 * std::log10(std::max(*high, -*low));
}

// Checks a recording as a listener hears it: the two words, a longer pause, the two words
// again; noise up to the end, which comes at most half a second after the last word; the peak
// between -4 and -2 dBFS.
void expectSpokenTwice(const std::string& path, const std::string& label) {
  SCOPED_TRACE(label);
  std::ifstream in(path, std::ios::binary);
  std::optional<Wav> wav = parseWav(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(wav);
  Hearing hearing = hear(*wav);
  std::string seen;
  for (const Burst& burst : hearing.bursts) {
    seen += " " + std::to_string(burst.start) + "-" + std::to_string(burst.end);
  }
  ASSERT_EQ(hearing.bursts.size(), 4u) << "speech at" << seen;
  const auto& b = hearing.bursts;
  double betweenSayings = b[2].start - b[1].end;
  EXPECT_GT(betweenSayings, b[1].start - b[0].end) << seen;
  EXPECT_GT(betweenSayings, b[3].start - b[2].end) << seen;
  EXPECT_LE(wav->seconds() - b[3].end, 0.5) << "speech at" << seen << " of " << wav->seconds();
  EXPECT_GE(hearing.lastSound, wav->seconds() - kFrameSeconds) << "the noise stops early";
  std::optional<double> peak = soxPeakDb(path);
  ASSERT_TRUE(peak);
  EXPECT_GE(*peak, -4.0);
  EXPECT_LE(*peak, -2.0);
}

TEST(WavTest, HearingFindsToneBurstsAndTheEnd) {
  // 0.3 s of a 500 Hz tone, 0.4 s of quiet, 0.2 s of tone; a low hiss throughout; 0.1 s of
  // silence at the end.
  Wav wav{8000, {}};
  std::uint32_t noise = 1;
  for (int i = 0; i < 8000; ++i) {
    double t = i / 8000.0;
    bool tone = t < 0.3 || (t >= 0.7 && t < 0.9);
    noise = noise * 1103515245u + 12345u;
    double hiss = (static_cast<double>(noise >> 16 & 0x7fff) / 0x7fff - 0.5) * 0.02;
    double x = t >= 0.9 ? 0 : hiss + (tone ? 0.5 * std::sin(2 * M_PI * 500 * t) : 0);
    wav.samples.push_back(static_cast<std::int16_t>(x * 32767));
  }
  Hearing hearing = hear(wav);
  ASSERT_EQ(hearing.bursts.size(), 2u);
  EXPECT_NEAR(hearing.bursts[0].start, 0, 0.03);
  EXPECT_NEAR(hearing.bursts[0].end, 0.3, 0.03);
  EXPECT_NEAR(hearing.bursts[1].start, 0.7, 0.03);
  EXPECT_NEAR(hearing.bursts[1].end, 0.9, 0.03);
  EXPECT_NEAR(hearing.lastSound, 0.9, 0.001);
  EXPECT_FALSE(parseWav(std::string("RIFF\x04\0\0\0WAVEdata\xff\0\0\0", 20)));  // cut short
}

// The commands that puzzlevoice runs, for the extremes of the drawn voice: the slowest speech
// at the slowest tempo under the loudest white noise (the longest tail, the weakest words),
// the fastest with the shortest pauses, each kind of noise, the quietest noise.
TEST(RecordingTest, ExtremeVoicesSayTheWordsTwiceAndEndSoonAfter) {
  if (!haveTools()) GTEST_SKIP() << "espeak-ng or sox is missing (scripts/test installs them)";
  using puzzlevoice::Voice;
  const Voice voices[] = {
      {"m1", 120, 30, 60, "whitenoise", "0.22", "0.88", "-200"},
      {"f4", 160, 70, 30, "whitenoise", "0.22", "1.12", "200"},
      {"m5", 140, 50, 45, "pinknoise", "0.22", "1.00", "0"},
      {"f2", 130, 60, 30, "brownnoise", "0.22", "1.12", "-100"},
      {"m3", 150, 40, 40, "pinknoise", "0.14", "0.95", "100"},
  };
  TempDir dir;
  for (const Voice& voice : voices) {
    for (std::string words : {"gentle meadow", "yellow mirror"}) {
      const std::string out = dir.at("out.wav");
      for (const auto& command :
           puzzlevoice::voiceCommands(words, voice, dir.at("s"), dir.at("n"), out)) {
        RunResult result = runCommand(command, puzzlevoice::kCommandTimeout);
        ASSERT_TRUE(result.succeeded()) << describeRun(command[0], result);
      }
      expectSpokenTwice(out, voice.variant + " " + voice.noise + " " + voice.tempo + ": " + words);
    }
  }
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

TEST_F(PuzzlevoiceRun, SpeaksTheWordsTwiceAndEveryFetchGetsTheSameBytes) {
  site->put("captchas/7.words", "gentle meadow\n");
  std::string first = audioOf(fetch("n=7"));
  ASSERT_TRUE(first.starts_with("RIFF")) << first.substr(0, 16);
  EXPECT_EQ(first.find("gentle"), std::string::npos);
  EXPECT_EQ(first.find("meadow"), std::string::npos);
  EXPECT_EQ(site->get("captchas/7.wav"), first);
  EXPECT_EQ(audioOf(fetch("n=7")), first);
  // sox reads it back: one channel at 16 kHz, the words twice with their pauses.
  const std::string wav = site->path("captchas/7.wav");
  expectSpokenTwice(wav, "a drawn voice");
  int channels = std::stoi("0" + capture("soxi -c " + wav));
  int rate = std::stoi("0" + capture("soxi -r " + wav));
  double seconds = std::stod("0" + capture("soxi -D " + wav));
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 16000);
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 10.0);
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(site->path("captchas"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".voice-")) << entry.path();
  }
}

// espeak-ng's audio library makes $HOME/.config/pulse, and says "Failed to create secure
// directory" in the error log where it cannot: the web server's user has no writable home.
TEST_F(PuzzlevoiceRun, AUserWithoutAWritableHomeLogsNothing) {
  site->put("captchas/7.words", "gentle meadow\n");
  site->openToAll();
  Call how;
  how.query = "n=7";
  how.env = {kPath, "HOME=/nonexistent"};
  how.uid = 65534;
  EXPECT_TRUE(audioOf(site->run("puzzlevoice", how)).starts_with("RIFF"));
  EXPECT_TRUE(std::filesystem::is_directory(site->path(".cache")));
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
