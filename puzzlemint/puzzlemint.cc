// SPDX-License-Identifier: MIT
// The captcha maker: words, picture reservation, the convert commands, the answer file.
#include "puzzlemint/puzzlemint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/cgi.h"
#include "common/command.h"
#include "common/hash.h"
#include "common/number.h"
#include "common/request.h"
#include "guard/guard.h"
#include "store/captcha.h"
#include "store/paths.h"
#include "store/store.h"
#include "store/toolhome.h"

namespace vrel::puzzlemint {
namespace {

// Except for the line heights, a quantity is drawn as draw % count + least, which gives angles of
// 45 to 89, point sizes of 44 to 60, wave heights of 2 to 5 and wave lengths of 100 to 250. The
// slant subtracts its bound instead and runs from -20 to 20.
constexpr std::uint32_t kDigits = 10;
constexpr std::uint32_t kAngles = 45;
constexpr std::uint32_t kLeastAngle = 45;
constexpr std::uint32_t kPointSizes = 17;
constexpr std::uint32_t kLeastPointSize = 44;
constexpr std::uint32_t kSlants = 41;
constexpr std::int32_t kMostSlant = 20;
constexpr std::uint32_t kWaveHeights = 4;
constexpr std::uint32_t kLeastWaveHeight = 2;
constexpr std::uint32_t kWaveLengths = 151;
constexpr std::uint32_t kLeastWaveLength = 100;
// A line's height is drawn in hundredths of the point size, from above the letters to below
// their baseline.
constexpr std::uint32_t kLineHeights = 111;
// Together with the count above, heights run from 10 to 120 hundredths of the point size.
constexpr std::uint32_t kLeastLineHeight = 10;
// The lines are nearly as thick as the letters' strokes, so that no filter takes them apart.
constexpr std::string_view kLineWidth = "2";
// The share of pixels that speckling turns.
constexpr std::string_view kNoiseAmount = "0.3";

// Files that a run creates get the usual mode, less the process's umask.
constexpr mode_t kFileMode = 0666;

std::string digit(std::uint32_t value) { return decimal(std::uint64_t{value}); }

// The magnitude is taken in unsigned arithmetic, since negating the least int32 would overflow.
// For -20 the cast gives 4294967276, and 0 minus that wraps to 20, hence "-20".
std::string signedDigits(std::int32_t value) {
  std::string text(value < 0 ? "-" : "");
  text +=
      digit(value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value));
  return text;
}

// Multiplies before dividing, as dividing first would leave 0 or 1. Draw 0 at point size 44 gives
// 10 * 44 / 100 = 4; draw 110 at size 60 gives 120 * 60 / 100 = 72.
std::uint32_t lineHeight(std::uint32_t draw, std::uint32_t pointSize) {
  return (draw % kLineHeights + kLeastLineHeight) * pointSize / 100;
}

std::string lineDrawing(const Line& line) {
  return "line 0," + digit(line.from) + " " + digit(kLineEnd) + "," + digit(line.to);
}

constexpr std::string_view kProgram = "puzzlemint";

// Removes every file of captcha number with the answer file of its words.
void removeCaptcha(std::string_view dir, std::uint32_t number,
                   const std::optional<std::string>& words) {
  ::unlink(store::tiePath(dir, number).c_str());
  store::removeCaptchaFiles(dir, number);
  // Without words the answer file is left alone: when writeAnswer has failed, a file under these
  // words is not this run's.
  if (!words) return;
  ::unlink(store::answerPath(dir, *words).c_str());
  store::dropIndexOfGone(dir, *words);
}

}  // namespace

// Returns nothing when either read of entropy fails, and main then refuses. The candidate picture
// numbers are filled from entropy directly, not from the draws that shape the picture.
std::optional<Request> readRequest() {
  std::optional<SeededGenerator> draws = entropyGenerator();
  if (!draws) return std::nullopt;
  Request request;
  CgiRequest cgi = readCgiRequest();
  request.env = std::move(cgi.env);
  request.now = cgi.now;
  request.draws = std::make_unique<SeededGenerator>(*draws);
  if (!fillFromEntropy(request.numbers.data(), sizeof request.numbers)) return std::nullopt;
  return request;
}

// The draws are taken in a fixed order, so moving one changes what the later ones get from the
// same seed. The point size must come before the lines, whose heights are scaled by it.
Distortion drawDistortion(Generator& draws) {
  Distortion distortion{};
  distortion.firstDigit = draws.next() % kDigits;
  distortion.secondDigit = draws.next() % kDigits;
  distortion.angle = draws.next() % kAngles + kLeastAngle;
  distortion.pointSize = draws.next() % kPointSizes + kLeastPointSize;
  // The cast comes before the subtraction: a remainder of 5 must give -15, where unsigned
  // arithmetic would wrap to a huge value.
  distortion.slant = static_cast<std::int32_t>(draws.next() % kSlants) - kMostSlant;
  for (Line& line : distortion.lines) {
    line.from = lineHeight(draws.next(), distortion.pointSize);
    line.to = lineHeight(draws.next(), distortion.pointSize);
  }
  distortion.waveHeight = draws.next() % kWaveHeights + kLeastWaveHeight;
  distortion.waveLength = draws.next() % kWaveLengths + kLeastWaveLength;
  distortion.noiseSeed = draws.next();
  return distortion;
}

// Digits 3 and 7 give "0.03 0.0 0.07". Both must stay single digits: 10 would read "0.010", less
// than "0.09".
std::string barrelCoefficients(const Distortion& distortion) {
  return "0.0" + digit(distortion.firstDigit) + " 0.0 0.0" + digit(distortion.secondDigit);
}

// The commands must run in this order: the first creates the picture at image, the other two read
// it and write it back in place. convert applies its arguments from left to right, so settings
// stand before what they affect: the point size before the label, the seed and the noise share
// before the noise.
std::array<std::vector<std::string>, 3> convertCommands(std::string_view words,
                                                        std::string_view image,
                                                        const Distortion& distortion) {
  std::string path(image);
  std::string label = "label:";
  label += words;
  std::vector<std::string> drawing = {"convert",
                                      "-background",
                                      "white",
                                      "-fill",
                                      "black",
                                      "-pointsize",
                                      digit(distortion.pointSize),
                                      label,
                                      "-shear",
                                      signedDigits(distortion.slant) + "x0",
                                      "-stroke",
                                      "black",
                                      "-strokewidth",
                                      std::string(kLineWidth)};
  // The lines come after the shear, so they are not slanted with the letters, and after the stroke
  // settings, which the label was drawn without.
  for (const Line& line : distortion.lines) {
    drawing.push_back("-draw");
    drawing.push_back(lineDrawing(line));
  }
  drawing.push_back(path);
  return {{
      std::move(drawing),
      {"convert", path, "-background", "white", "-wave",
       digit(distortion.waveHeight) + "x" + digit(distortion.waveLength), "-virtual-pixel", "White",
       "-distort", "Barrel", barrelCoefficients(distortion), path},
      {"convert", path, "-virtual-pixel", "White", "-distort", "Arc", digit(distortion.angle),
       "-seed", digit(distortion.noiseSeed), "-attenuate", std::string(kNoiseAmount), "+noise",
       "Impulse", "-depth", "8", "-strip", path},
  }};
}

// No separator is added, so dir must end in a slash.
std::string imagePath(std::string_view dir, std::uint32_t number) {
  std::string path(dir);
  path += decimal(std::uint64_t{number});
  path += store::kImageSuffix;
  return path;
}

// Creating the file is the reservation: with O_EXCL, just one of several runs that draw the same
// number succeeds. The empty file holds the number until convert overwrites it, and the caller
// must remove it if the run fails.
std::optional<std::uint32_t> reservePicture(std::string_view dir,
                                            std::span<const std::uint32_t> numbers) {
  for (std::uint32_t number : numbers) {
    std::string path = imagePath(dir, number);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      ::close(fd);
      return number;
    }
    // A taken number leads to the next candidate; another error, such as a missing folder, would
    // meet them all, so the search ends.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The text goes to a temporary file that is then renamed over the answer file, so a reader never
// finds half an answer. The reserved number in the temporary name keeps concurrent runs apart.
bool writeAnswer(std::string_view dir, std::string_view words, std::uint32_t number,
                 std::string_view text) {
  std::string temporary(dir);
  temporary += store::kAnswerTempPrefix;
  temporary += decimal(std::uint64_t{number});
  int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  bool written = writeAll(fd, text);
  // close stands first in the expression so that it runs even after a failed write; its own
  // failure counts as a failed write too.
  written = ::close(fd) == 0 && written;
  if (written && std::rename(temporary.c_str(), store::answerPath(dir, words).c_str()) == 0) {
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

// The browser gets one text whatever went wrong; make logs the cause before it calls this.
int refuse(int out) { return vrel::refuse(out, kFailure); }

// The run of one captcha once the guard has let it through.
int make(Request& request, guard::Guard& guard, int out, int err) {
  // Words are picked before a number is reserved, so a failure here leaves no file to remove.
  Words words{};
  if (createRandomWords(words, *request.draws) != Pick::kPicked) {
    logLine(err, kProgram, "the word lists are missing or unusable");
    return refuse(out);
  }
  Distortion distortion = drawDistortion(*request.draws);
  std::string_view text = captchaWords(words);

  const std::string dir = store::Paths(store::kAbsDir).captchasFolder();
  std::optional<std::uint32_t> number = reservePicture(dir, request.numbers);
  if (!number) {
    logLine(err, kProgram,
            std::string(dir) + ": no picture can be reserved: " + std::strerror(errno));
    return refuse(out);
  }
  // A number drawn again starts without the tombstone of its last picture.
  store::clearTombstone(dir, *number);
  std::string image = imagePath(dir, *number);
  // The place is taken under the reserved number, so the reservation comes first and is undone on
  // refusal.
  if (std::optional<std::string> refusal = guard.takePlace(*number)) {
    ::unlink(image.c_str());
    writeAll(out, *refusal);
    return 1;
  }
  std::string home = store::useToolHome(store::Paths(store::kAbsDir).toolHome());
  // A text from useToolHome is logged but does not end the run.
  if (!home.empty()) logLine(err, kProgram, home);
  // Each command needs the picture the one before it left, so the first failure ends the run. No
  // tie or answer exists yet, and removing the picture is enough.
  for (const std::vector<std::string>& command : convertCommands(text, image, distortion)) {
    RunResult result = runCommand(command, kCommandTimeout);
    if (!result.succeeded()) {
      ::unlink(image.c_str());
      logLine(err, kProgram, describeRun(command[0], result) + " drawing " + image);
      return refuse(out);
    }
  }
  std::string error;
  // From here the order is tie, answer file, index, response, and each failure removes what the
  // steps before it stored.
  if (!store::writeTie(dir, *number, text, error)) {
    ::unlink(image.c_str());
    logLine(err, kProgram, error);
    return refuse(out);
  }
  if (!writeAnswer(dir, text, *number, decimal(std::uint64_t{hash(text)}))) {
    removeCaptcha(dir, *number, std::nullopt);
    logLine(err, kProgram,
            store::answerPath(dir, text) + ": cannot be written: " + std::strerror(errno));
    return refuse(out);
  }
  // Listed before its number is answered: no one can know these words before then.
  if (!store::addToIndex(dir, text, *number, error)) {
    // The answer file is in place by now, so the words are passed and it is removed as well.
    removeCaptcha(dir, *number, std::string(text));
    logLine(err, kProgram, error);
    return refuse(out);
  }
  // Reached only once everything is stored. If writing the response then fails, the status is 1
  // but the captcha and its place stay.
  guard.keepPlace();
  std::string response(kCgiHeader);
  response += decimal(std::uint64_t{*number});
  return writeAll(out, response) ? 0 : 1;
}

int serve(Request& request, int out, int err) {
  // One guard object serves the whole run: make takes and keeps the place on the same object that
  // admitted the request.
  guard::Guard guard(kProgram, request.env, request.now, err);
  // A picture carries no user id: only the address can be banned.
  if (std::optional<std::string> refusal = guard.admit(guard::Action::kPicture)) {
    writeAll(out, *refusal);
    return 1;
  }
  return make(request, guard, out, err);
}

}  // namespace vrel::puzzlemint
