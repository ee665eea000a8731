// SPDX-License-Identifier: MIT
// The captcha maker: words, picture reservation, the convert commands, the answer file.
#include "puzzlemint/puzzlemint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/cgi.h"
#include "common/command.h"
#include "common/hash.h"
#include "common/number.h"
#include "store/store.h"

namespace vrel::puzzlemint {
namespace {

constexpr std::uint32_t kDigits = 10;
constexpr std::uint32_t kAngles = 45;
constexpr std::uint32_t kLeastAngle = 45;

// Files that a run creates get the usual mode, less the process's umask.
constexpr mode_t kFileMode = 0666;

std::string digit(std::uint32_t value) { return decimal(std::uint64_t{value}); }

}  // namespace

std::optional<Request> readRequest() {
  std::optional<SeededGenerator> draws = entropyGenerator();
  if (!draws) return std::nullopt;
  Request request;
  request.draws = std::make_unique<SeededGenerator>(*draws);
  if (!fillFromEntropy(request.numbers.data(), sizeof request.numbers)) return std::nullopt;
  return request;
}

Distortion drawDistortion(Generator& draws) {
  Distortion distortion{};
  distortion.firstDigit = draws.next() % kDigits;
  distortion.secondDigit = draws.next() % kDigits;
  distortion.angle = draws.next() % kAngles + kLeastAngle;
  return distortion;
}

std::string barrelCoefficients(const Distortion& distortion) {
  return "0.0" + digit(distortion.firstDigit) + " 0.0 0.0" + digit(distortion.secondDigit);
}

std::array<std::vector<std::string>, 3> convertCommands(std::string_view words,
                                                        std::string_view image,
                                                        const Distortion& distortion) {
  std::string path(image);
  std::string label = "label:";
  label += words;
  return {{
      {"convert", "-background", "white", "-fill", "black", "-pointsize", "48", label, path},
      {"convert", path, "-distort", "Barrel", barrelCoefficients(distortion), path},
      {"convert", path, "-virtual-pixel", "White", "-distort", "Arc", digit(distortion.angle),
       path},
  }};
}

std::string imagePath(std::string_view dir, std::uint32_t number) {
  std::string path(dir);
  path += decimal(std::uint64_t{number});
  path += store::kImageSuffix;
  return path;
}

std::optional<std::uint32_t> reservePicture(std::string_view dir,
                                            std::span<const std::uint32_t> numbers) {
  for (std::uint32_t number : numbers) {
    std::string path = imagePath(dir, number);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      ::close(fd);
      return number;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool writeAnswer(std::string_view dir, std::string_view words, std::uint32_t number,
                 std::string_view text) {
  std::string temporary(dir);
  temporary += store::kAnswerTempPrefix;
  temporary += decimal(std::uint64_t{number});
  int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  bool written = writeAll(fd, text);
  written = ::close(fd) == 0 && written;
  if (written && std::rename(temporary.c_str(), store::answerPath(dir, words).c_str()) == 0) {
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

int refuse(int out) { return vrel::refuse(out, kFailure); }

int serve(Request& request, int out) {
  Words words{};
  if (createRandomWords(words, *request.draws) != Pick::kPicked) return refuse(out);
  Distortion distortion = drawDistortion(*request.draws);
  std::string_view text = captchaWords(words);

  std::optional<std::uint32_t> number = reservePicture(store::kAbsCaptchaDir, request.numbers);
  if (!number) return refuse(out);
  std::string image = imagePath(store::kAbsCaptchaDir, *number);
  for (const std::vector<std::string>& command : convertCommands(text, image, distortion)) {
    runCommand(command, kCommandTimeout);
  }
  if (!writeAnswer(store::kAbsCaptchaDir, text, *number, decimal(std::uint64_t{hash(text)}))) {
    ::unlink(image.c_str());
    return refuse(out);
  }
  std::string response(kCgiHeader);
  response += decimal(std::uint64_t{*number});
  return writeAll(out, response) ? 0 : 1;
}

}  // namespace vrel::puzzlemint
