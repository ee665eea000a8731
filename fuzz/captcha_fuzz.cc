// SPDX-License-Identifier: MIT
// Fuzz target: the captcha files and answers. The input's first line is read as a picture
// number and as a captcha file's name, the whole input as an answer and, written to a tie file,
// as a tie: its words are the file's bytes less one closing line feed, a claim takes it once, and
// an answer normalized from the words matches them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cgi.h"
#include "fuzz/require.h"
#include "guard/answer.h"
#include "store/captcha.h"
#include "store/store.h"

namespace {

using vrel::fuzz::require;

// Longest tie that is read; a longer file is no tie.
constexpr std::size_t kTieMaxBytes = 256;

std::optional<std::uint32_t> modelNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void checkNames(std::string_view text) {
  std::optional<std::uint32_t> number = vrel::store::parsePictureNumber(text);
  require(number == modelNumber(text), "a picture number is 1 to 10 digits up to 2^32 - 1");
  if (number) {
    require(vrel::store::parsePictureNumber(std::to_string(*number)) == number,
            "a number reads back from its decimal text");
    for (const std::string& path :
         {vrel::store::picturePath("", *number), vrel::store::tiePath("", *number),
          vrel::store::audioPath("", *number)}) {
      require(vrel::store::captchaFileNumber(path) == number, "a captcha file names its number");
    }
  }
  std::optional<std::uint32_t> file = vrel::store::captchaFileNumber(text);
  std::optional<std::uint32_t> expected;
  for (std::string_view suffix :
       {vrel::store::kImageSuffix, vrel::store::kTieSuffix, vrel::store::kAudioSuffix}) {
    if (text.ends_with(suffix)) expected = modelNumber(text.substr(0, text.size() - suffix.size()));
  }
  require(file == expected, "a captcha file's name is its number and a captcha suffix");
}

void checkAnswer(std::string_view answer) {
  std::string normal = vrel::store::normalizeAnswer(answer);
  // The model: words split at runs of spaces and tabs, lower-cased, joined by one space.
  std::string expected;
  std::string word;
  for (std::size_t i = 0; i <= answer.size(); ++i) {
    char c = i < answer.size() ? answer[i] : ' ';
    if (c != ' ' && c != '\t') {
      word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!word.empty()) {
      if (!expected.empty()) expected += ' ';
      expected += word;
      word.clear();
    }
  }
  require(normal == expected, "an answer is its words in lower case, one space apart");
  require(vrel::store::normalizeAnswer(normal) == normal, "normalizing twice changes nothing");
  vrel::store::Tie tie{normal, 1000};
  require(vrel::guard::tieMatches(tie, answer, 1000, std::nullopt) == !normal.empty(),
          "an answer matches the tie of its own words");
  require(!vrel::guard::tieMatches(tie, answer, 1061, 60), "an old tie matches nothing");
}

void checkTie(std::string_view bytes, std::uint32_t number) {
  const std::string& dir = vrel::fuzz::scratchFolder();
  const std::string path = vrel::store::tiePath(dir, number);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0 && vrel::writeAll(fd, bytes) && ::close(fd) == 0, "the tie can be written");
  std::optional<vrel::store::Tie> read = vrel::store::readTie(dir, number);
  if (bytes.size() > kTieMaxBytes) {
    require(!read && errno != ENOENT, "an oversized tie is not read, and is no missing one");
  } else {
    std::string_view words = bytes.ends_with('\n') ? bytes.substr(0, bytes.size() - 1) : bytes;
    require(read && read->words == words, "a tie's words are its bytes less the line feed");
    std::optional<vrel::store::Tie> claimed = vrel::store::claimTie(dir, number);
    require(claimed && claimed->words == read->words, "a tie is claimed");
    require(!vrel::store::claimTie(dir, number) && errno == ENOENT, "a tie is claimed once");
  }
  ::unlink(path.c_str());
  // What writeTie writes, readTie gives back.
  if (bytes.size() < kTieMaxBytes) {
    std::string error;
    require(vrel::store::writeTie(dir, number, bytes, error), "a tie is written");
    read = vrel::store::readTie(dir, number);
    require(read && read->words == bytes, "written words read back");
    ::unlink(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view first = text.substr(0, text.find('\n'));
  checkNames(first);
  checkAnswer(text);
  checkTie(text, vrel::store::parsePictureNumber(first).value_or(7));
  return 0;
}
