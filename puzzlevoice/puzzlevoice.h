// SPDX-License-Identifier: MIT
// The audio captcha: the two words of a captcha's picture, spoken, for visitors who cannot read
// the picture.
//
// A request names a picture by its number (?n=<number>). The words come from the picture's tie;
// espeak-ng speaks them twice in a voice, speed and pitch drawn at random, with a pause between
// the words and a longer one between the two sayings; sox draws a noise bed that ends shortly
// after the last word and mixes it under the speech with a varied tempo and pitch, at a fixed
// peak. The result is kept beside the picture as "<n>.wav", so that every fetch gets the same
// bytes (a bot cannot average fresh noise away) and it goes when the picture goes. Each fetch
// counts as a captcha towards the per-address limit. The answer is the picture's answer: hearing
// it uses nothing up.
#ifndef VREL_PUZZLEVOICE_PUZZLEVOICE_H_
#define VREL_PUZZLEVOICE_PUZZLEVOICE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"

namespace vrel::puzzlevoice {

// How long one run of espeak-ng or sox may take before it is killed.
inline constexpr std::chrono::seconds kCommandTimeout{10};
// The answer for a number that names no waiting picture (unknown, used up or expired).
inline constexpr std::string_view kUnknown = "<p>No such picture!";
// The answer when the tools are missing or fail.
inline constexpr std::string_view kFailure = "<p>Audio not available!";
inline constexpr std::string_view kAudioType = "audio/wav";

// What a run takes from the process: the CGI environment, the time and the picture's number.
struct Request {
  CgiEnvironment env;
  std::int64_t now = 0;                 // seconds since 1970
  std::optional<std::uint32_t> number;  // missing when ?n= is absent or malformed
  // The random bytes of the voice, from the kernel's entropy; missing when it gives none.
  std::optional<std::array<std::uint8_t, 8>> random;
};

// Returns the request of this process.
Request readRequest();

// The random choices of one recording.
struct Voice {
  std::string variant;      // espeak-ng voice variant, e.g. "m3"
  std::uint32_t speed = 0;  // words per minute
  std::uint32_t pitch = 0;  // 0 to 99
  std::uint32_t gap = 0;    // pause between the words, in units of 10 ms
  std::string noise;        // sox noise type
  std::string noiseVolume;  // "0.12"
  std::string tempo;        // "0.93"
  std::string pitchShift;   // cents, "-150"
};

// Returns the voice that random bytes give (any bytes give a valid voice).
Voice drawVoice(const std::array<std::uint8_t, 8>& random);

// Returns the paths of the three files that making the audio of captcha number goes through, in
// the captcha directory dir: the speech, the noise and the mix, named for this process.
std::array<std::string, 3> workPaths(std::string_view dir, std::uint32_t number);

// Returns the three commands that make the audio, in order: espeak-ng writing the words twice
// into speech, sox drawing noise as long as the speech up to its last word and a short tail,
// sox mixing both into out at a peak of -3 dBFS.
std::array<std::vector<std::string>, 3> voiceCommands(std::string_view words, const Voice& voice,
                                                      const std::string& speech,
                                                      const std::string& noise,
                                                      const std::string& out);

// Answers the request on out. Returns the exit status: 0 when the audio was sent.
int serve(const Request& request, int out);

}  // namespace vrel::puzzlevoice

#endif  // VREL_PUZZLEVOICE_PUZZLEVOICE_H_
