// SPDX-License-Identifier: MIT
// Tests of the audio captcha's random voice and the commands it runs.
#include "puzzlevoice/puzzlevoice.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::puzzlevoice {
namespace {

// Checks the recording's random choices and the three argument lists as plain data, without
// running espeak-ng or sox. Fixed bytes go through drawVoice and each field is compared. The row
// of 255s fits a wrap by remainder: 255 mod 41 is 9, for speed 129 and pitch 39.
TEST(VoiceTest, RandomBytesStayWithinClearRanges) {
  struct Case {
    std::array<std::uint8_t, 8> random;
    Voice voice;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {"m1", 120, 30, 30, "pinknoise", "0.14", "0.88", "-200"}},
      {{5, 40, 40, 30, 2, 8, 24, 144}, {"f4", 160, 70, 60, "whitenoise", "0.22", "1.12", "-56"}},
      {{255, 255, 255, 255, 255, 255, 255, 255},
       {"f1", 129, 39, 37, "pinknoise", "0.17", "0.93", "55"}},
  };
  for (const Case& c : cases) {
    Voice voice = drawVoice(c.random);
    EXPECT_EQ(voice.variant, c.voice.variant);
    EXPECT_EQ(voice.speed, c.voice.speed);
    EXPECT_EQ(voice.pitch, c.voice.pitch);
    EXPECT_EQ(voice.gap, c.voice.gap);
    EXPECT_EQ(voice.noise, c.voice.noise);
    EXPECT_EQ(voice.noiseVolume, c.voice.noiseVolume);
    EXPECT_EQ(voice.tempo, c.voice.tempo);
    EXPECT_EQ(voice.pitchShift, c.voice.pitchShift);
  }
}

// The words start with a dash because that is the hard case: without the "--" before them,
// espeak-ng would read -x as an option.
TEST(VoiceTest, CommandsTakeTheWordsTwiceAsOneArgumentAfterTheOptions) {
  Voice voice{"m3", 140, 50, 40, "brownnoise", "0.12", "0.95", "-100"};
  auto commands = voiceCommands("-x big", voice, "/c/s", "/c/n", "/c/o");
  using Argv = std::vector<std::string>;
  EXPECT_EQ(commands[0], (Argv{"espeak-ng", "-v", "en-us+m3", "-s", "140", "-p", "50", "-g", "40",
                               "-w", "/c/s", "--", "-x big... -x big"}));
  // silence trims from the front here, so the speech is reversed, cut and reversed back to lose
  // its trailing silence. synth without a length then makes noise as long as what is left plus the
  // 0.15 s pad.
  EXPECT_EQ(commands[1],
            (Argv{"sox",     "-t",      "wav",   "/c/s",       "-t",   "wav",     "/c/n",
                  "reverse", "silence", "1",     "0.02",       "0.3%", "reverse", "pad",
                  "0",       "0.15",    "synth", "brownnoise", "vol",  "0.12"}));
  // gain comes last so that no later effect moves the peak from -3 dBFS.
  EXPECT_EQ(commands[2],
            (Argv{"sox",     "-m",      "-t",   "wav",   "/c/s", "-t",      "wav",   "/c/n",
                  "-b",      "16",      "-t",   "wav",   "/c/o", "pad",     "0.3",   "0",
                  "reverse", "silence", "1",    "0.01",  "0.1%", "reverse", "tempo", "0.95",
                  "pitch",   "-100",    "rate", "16000", "gain", "-n",      "-3"}));
}

}  // namespace
}  // namespace vrel::puzzlevoice
