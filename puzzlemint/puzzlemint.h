// SPDX-License-Identifier: MIT
// The captcha maker: one run of puzzlemint makes one captcha.
//
// A run first asks the admission guard (guard/guard.h): a banned address is refused, and each
// captcha counts against the address's limit. It then picks the captcha words, takes more draws for
// the distortions and the clutter, reserves a picture name under a fresh random number, takes a
// place for it among the captchas waiting for an answer (when their number is capped: at the cap
// an older picture gives way, or when all are younger than captcha.min_life the run is refused
// with 503, see guard/waiting.h), has convert draw the words into that picture, clutter it and
// distort it twice, writes the tie (the picture's words, which the answer to this
// picture is judged by), writes the answer file (named after the words, holding their word hash),
// adds the number to the index of its words, and answers with the number. The number is not
// derived from the words, so the picture's address gives nothing of the answer away. The captcha
// files are written by the data directory's absolute path; the word lists and the guards' files
// are read by its relative one. A run that cannot finish its captcha leaves no file of it behind,
// gives its place back, answers with the failure text and writes one line naming the cause to
// standard error.
#ifndef VREL_PUZZLEMINT_PUZZLEMINT_H_
#define VREL_PUZZLEMINT_PUZZLEMINT_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "puzzlemint/words.h"

namespace vrel::puzzlemint {

// How long one convert command may run before it is killed.
inline constexpr std::chrono::seconds kCommandTimeout{10};

inline constexpr std::string_view kFailure = "Something has gone serirously wrong!";

// Candidate numbers a run holds for its picture; it fails only if all of them name pictures
// that exist already.
inline constexpr std::size_t kNumberTries = 8;

// One line drawn across the words: its heights in pixels from the top of the drawn label at its
// left edge and at kLineEnd pixels to the right, where it ends.
struct Line {
  std::uint32_t from;
  std::uint32_t to;
  bool operator==(const Line&) const = default;
};

// Lines drawn across the words.
inline constexpr std::size_t kLines = 2;

// How far to the right the lines are drawn: across about two words at the middle point size, so
// that a line runs at a slant through the letters, not along them.
inline constexpr std::uint32_t kLineEnd = 600;

// The values of the draws after the words: the two distortions of old, then the clutter that
// keeps stock OCR from reading the words (the size and slant of the letters, lines through them
// and speckles around them).
struct Distortion {
  std::uint32_t firstDigit;        // 0 to 9: the barrel's first coefficient is 0.0<digit>
  std::uint32_t secondDigit;       // 0 to 9: the barrel's third coefficient is 0.0<digit>
  std::uint32_t angle;             // 45 to 89 degrees: the arc
  std::uint32_t pointSize;         // 44 to 60: the letters' size
  std::int32_t slant;              // -20 to 20 degrees: the letters' shear, positive leaning right
  std::array<Line, kLines> lines;  // heights within 10 % to 120 % of pointSize
  std::uint32_t waveHeight;        // 2 to 5 pixels: the wave's amplitude
  std::uint32_t waveLength;        // 100 to 250 pixels
  std::uint32_t noiseSeed;         // seeds convert's own random speckles
  bool operator==(const Distortion&) const = default;
};

// What a run takes from the process: the CGI environment (for the client's address), the time
// and its random values.
struct Request {
  CgiEnvironment env;
  std::int64_t now = 0;
  // The draws: adjective, noun, then those of the Distortion.
  std::unique_ptr<Generator> draws;
  // The candidates for the captcha's number, tried in this order.
  std::array<std::uint32_t, kNumberTries> numbers{};
};

// Returns a request whose draws and numbers come from the kernel's entropy, the numbers apart
// from the draws' seed, with this process's environment and the time; nothing when the kernel
// gives no entropy.
std::optional<Request> readRequest();

// Takes the draws after the words, in this order: the first barrel digit (modulo 10), the second
// (modulo 10), the arc angle (modulo 45, plus 45), the point size (modulo 17, plus 44), the slant
// (modulo 41, less 20), each line's two heights (modulo 111, plus 10, in hundredths of the point
// size, rounded down), the wave's height (modulo 4, plus 2) and length (modulo 151, plus 100)
// and the noise seed (the draw itself).
Distortion drawDistortion(Generator& draws);

// Returns the barrel coefficients as convert takes them in one argument, "0.0<first> 0.0
// 0.0<second>"; digits 3 and 0 give "0.03 0.0 0.00".
std::string barrelCoefficients(const Distortion& distortion);

// Returns the three convert commands in the order they run, as argument vectors: the image
// command, which draws words into image at the drawn size, slants them and draws the lines
// across; the barrel command, which waves them first; the arc command, which also speckles the
// picture and strips it of every property convert would otherwise write into the file (the label's
// words, the times of making). The latter two rewrite image in place. The words stand in the label
// argument only.
std::array<std::vector<std::string>, 3> convertCommands(std::string_view words,
                                                        std::string_view image,
                                                        const Distortion& distortion);

// Returns the path of the picture numbered number in the captcha directory dir (which ends in a
// slash): dir, the number in decimal, ".png".
std::string imagePath(std::string_view dir, std::uint32_t number);

// Creates an empty picture file in dir for the first of numbers whose picture does not exist,
// with O_EXCL, so that no two runs ever share one picture. Returns that number; nothing when
// every candidate's picture exists or a picture cannot be created for another reason.
std::optional<std::uint32_t> reservePicture(std::string_view dir,
                                            std::span<const std::uint32_t> numbers);

// Writes the answer file for words in dir, holding text and no line end: first under a
// temporary name built from the captcha's number (whose picture the run holds, so no other run
// uses the name), then renamed over any earlier answer file of the same words, so that no one
// ever sees a half-written answer. Returns false when the file cannot be written; the
// temporary file is then removed, and an earlier answer file is left as it was.
bool writeAnswer(std::string_view dir, std::string_view words, std::uint32_t number,
                 std::string_view text);

// Writes the CGI header and kFailure to out. Returns the exit status of a failed run, 1.
int refuse(int out);

// Makes one captcha in the captchas/ folder of store::kAbsDir from the word lists adj.txt and
// nouns.txt of ../vrel/, and writes the whole response to out: the CGI header and the captcha's
// number in decimal; the refusal of a ban (403), of the address's limit (429, Retry-After) or of a
// full store (503); or after refuse() when a list is missing or breaks the picker's bounds, no
// picture can be reserved, a convert run is missing, fails or hangs (it is killed after
// kCommandTimeout), or the tie, the answer file or the index line cannot be written. Runs no
// command and writes no captcha file when the words cannot be picked or a guard refuses. Writes one
// line to err for each failure and each fault of the guards. Returns the exit status: 0 when the
// captcha is made and the response written, 1 otherwise.
int serve(Request& request, int out, int err);

}  // namespace vrel::puzzlemint

#endif  // VREL_PUZZLEMINT_PUZZLEMINT_H_
