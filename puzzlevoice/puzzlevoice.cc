// SPDX-License-Identifier: MIT
#include "puzzlevoice/puzzlevoice.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/cgi.h"
#include "common/command.h"
#include "common/request.h"
#include "guard/guard.h"
#include "store/captcha.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/store.h"
#include "store/toolhome.h"

namespace vrel::puzzlevoice {
namespace {

// Voice variants that stay clear to a person at every drawn speed and pitch.
constexpr std::array<std::string_view, 6> kVariants = {"m1", "m3", "m5", "f1", "f2", "f4"};
constexpr std::array<std::string_view, 3> kNoises = {"pinknoise", "brownnoise", "whitenoise"};
constexpr std::string_view kSampleRate = "16000";
// Seconds of silence before the noise starts, so that a player's start does not clip the noise.
constexpr std::string_view kLeadSeconds = "0.3";
// Seconds of noise after the last word: short, so that the end of the words is plain and no
// hiss follows them (at the slowest tempo it stays under half a second).
constexpr std::string_view kTailSeconds = "0.15";
// Where espeak-ng's trailing silence ends: the speech stays under this level after the last word.
constexpr std::string_view kSpeechEndLevel = "0.3%";
// Where the mix's trailing silence ends: the noise stays far above it until it stops.
constexpr std::string_view kNoiseEndLevel = "0.1%";
// The peak of every recording, in dBFS: loud enough to hear the words, with headroom left.
constexpr std::string_view kPeakDb = "-3";
// What separates the two sayings of the words: espeak-ng pauses longer at an ellipsis than
// between words, so the listener hears the pair, a pause, and the pair again.
constexpr std::string_view kRepeatPause = "... ";

// Returns "0.<digits>" style decimal text of hundredths: 93 gives "0.93", 112 "1.12".
std::string hundredths(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%02u", value / 100, value % 100);
  return text;
}

// Returns the arguments of groups one after another: a command line written as the program and
// its options, then each effect with its parameters.
std::vector<std::string> argv(
    std::initializer_list<std::initializer_list<std::string_view>> groups) {
  std::vector<std::string> args;
  for (std::initializer_list<std::string_view> group : groups) {
    args.insert(args.end(), group.begin(), group.end());
  }
  return args;
}

constexpr std::string_view kProgram = "puzzlevoice";

int answer(int out, const std::string& response, int status) {
  return writeAll(out, response) && status == 0 ? 0 : 1;
}

int unknown(int out) {
  return answer(out, statusResponse(kStatusNotFound, {}, kHtmlType, kUnknown), 1);
}

int failure(int out, std::string_view why) {
  logLine(2, kProgram, why);
  return answer(out, statusResponse(kStatusServerError, {}, kHtmlType, kFailure), 1);
}

// Makes the audio of words at path: in temporary files beside it, then linked into place, which
// never replaces a recording that a concurrent request put there first. Returns an empty text
// on success, else what failed.
std::string makeAudio(const Request& request, std::string_view words, const std::string& path) {
  if (!request.random) return "no entropy for the voice";
  const auto [speech, noise, mix] =
      workPaths(store::Paths(store::kAbsDir).captchasFolder(), *request.number);
  std::string home = store::useToolHome(store::Paths(store::kAbsDir).toolHome());
  if (!home.empty()) logLine(2, kProgram, home);
  std::string problem;
  for (const std::vector<std::string>& command :
       voiceCommands(words, drawVoice(*request.random), speech, noise, mix)) {
    RunResult result = runCommand(command, kCommandTimeout);
    if (!result.succeeded()) {
      problem = describeRun(command[0], result);
      break;
    }
  }
  struct stat made {};
  if (problem.empty() && (::stat(mix.c_str(), &made) != 0 || made.st_size == 0)) {
    problem = "sox wrote no audio";
  }
  if (problem.empty() && ::link(mix.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    problem = path + ": " + std::strerror(errno);
  }
  for (const std::string* temporary : {&speech, &noise, &mix}) ::unlink(temporary->c_str());
  return problem;
}

}  // namespace

Request readRequest() {
  Request request;
  CgiRequest cgi = readCgiRequest();
  request.env = std::move(cgi.env);
  request.now = cgi.now;
  std::array<std::uint8_t, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) == static_cast<ssize_t>(random.size())) {
    request.random = random;
  }
  const std::string query = request.env.query.value_or("");
  if (std::optional<std::string_view> n = formValue(query, "n=")) {
    request.number = store::parsePictureNumber(*n);
  }
  return request;
}

std::array<std::string, 3> workPaths(std::string_view dir, std::uint32_t number) {
  std::string stem(dir);
  stem += ".voice-" + std::to_string(number) + "-" + std::to_string(::getpid());
  return {stem + ".speech", stem + ".noise", stem + ".mix"};
}

Voice drawVoice(const std::array<std::uint8_t, 8>& random) {
  Voice voice;
  voice.variant = std::string(kVariants[random[0] % kVariants.size()]);
  voice.speed = 120 + random[1] % 41u;  // 120 to 160 words a minute
  voice.pitch = 30 + random[2] % 41u;   // 30 to 70
  voice.gap = 30 + random[3] % 31u;     // 0.3 to 0.6 s between the words
  voice.noise = std::string(kNoises[random[4] % kNoises.size()]);
  voice.noiseVolume = hundredths(14 + random[5] % 9u);                          // 0.14 to 0.22
  voice.tempo = hundredths(88 + random[6] % 25u);                               // 0.88 to 1.12
  voice.pitchShift = std::to_string(static_cast<int>(random[7] % 401u) - 200);  // +-200 cents
  return voice;
}

std::array<std::vector<std::string>, 3> voiceCommands(std::string_view words, const Voice& voice,
                                                      const std::string& speech,
                                                      const std::string& noise,
                                                      const std::string& out) {
  const std::string twice = std::string(words) + std::string(kRepeatPause) + std::string(words);
  return {
      argv({
          {"espeak-ng", "-v", "en-us+" + voice.variant},
          {"-s", std::to_string(voice.speed), "-p", std::to_string(voice.pitch)},
          {"-g", std::to_string(voice.gap), "-w", speech, "--", twice},
      }),
      // The noise lasts as long as the speech without its trailing silence, plus the tail:
      // synth replaces the trimmed speech with noise of the same length.
      argv({
          {"sox", "-t", "wav", speech, "-t", "wav", noise},
          {"reverse", "silence", "1", "0.02", kSpeechEndLevel, "reverse"},
          {"pad", "0", kTailSeconds},
          {"synth", voice.noise, "vol", voice.noiseVolume},
      }),
      // The mix lasts as long as the longer input, the speech: its silent end goes before the
      // tempo and pitch change, and the gain comes last so that nothing after it moves the peak.
      argv({
          {"sox", "-m", "-t", "wav", speech, "-t", "wav", noise, "-b", "16", "-t", "wav", out},
          {"pad", kLeadSeconds, "0"},
          {"reverse", "silence", "1", "0.01", kNoiseEndLevel, "reverse"},
          {"tempo", voice.tempo, "pitch", voice.pitchShift, "rate", kSampleRate},
          {"gain", "-n", kPeakDb},
      }),
  };
}

int serve(const Request& request, int out) {
  if (!request.number) return unknown(out);
  guard::Guard guard(kProgram, request.env, request.now, 2);
  if (std::optional<std::string> refusal = guard.admit(guard::Action::kAudio)) {
    return answer(out, *refusal, 1);
  }

  const std::string captchas = store::Paths(store::kAbsDir).captchasFolder();
  std::optional<store::Tie> tie = store::readTie(captchas, *request.number);
  if (!tie) return unknown(out);
  const std::string path = store::audioPath(captchas, *request.number);
  if (::access(path.c_str(), F_OK) != 0) {
    std::string problem = makeAudio(request, tie->words, path);
    if (!problem.empty()) return failure(out, problem);
    // An answer may have used the picture up while the audio was made: then it goes too.
    if (!store::readTie(captchas, *request.number)) {
      ::unlink(path.c_str());
      return unknown(out);
    }
  }
  std::string audio;
  if (!store::readFile(path, audio)) {
    if (errno == ENOENT) return unknown(out);
    return failure(out, path + ": " + std::strerror(errno));
  }
  return answer(
      out,
      statusResponse(
          "", {{"Cache-Control", "no-store"}, {"Content-Length", std::to_string(audio.size())}},
          kAudioType, audio),
      0);
}

}  // namespace vrel::puzzlevoice
