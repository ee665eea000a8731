// SPDX-License-Identifier: MIT
// The claim of a captcha picture's tie or of an answer file, and the match of the answer.
#include "store/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hash.h"
#include "common/number.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Reads errno, so it must run before another call can change it.
std::string fault(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool tieMatches(const Tie& tie, std::string_view answer, std::int64_t now,
                std::optional<std::int64_t> maxAge) {
  // A tie made at 1000 with a maxAge of 600 still matches at 1600 and no longer at 1601.
  if (maxAge && now - tie.made > *maxAge) return false;
  // Without the check for empty words, an answer that normalizes to nothing would match a tie that
  // has none.
  return !tie.words.empty() && normalizeAnswer(answer) == tie.words;
}

bool answerMatches(std::optional<std::uint64_t> stored, std::string_view answer) {
  // The stored number and the word hash are compared as unsigned 32-bit values.
  return static_cast<std::uint32_t>(stored.value_or(0)) == hash(answer);
}

PictureClaim claimPicture(std::string_view captchaDir, std::uint32_t number,
                          std::string_view answer, std::int64_t now,
                          std::optional<std::int64_t> maxAge, std::vector<std::string>& problems) {
  std::optional<Tie> tie = claimTie(captchaDir, number);
  if (!tie) {
    // ENOENT is the ordinary case of a number with no tie to claim, so it is not reported as a
    // problem.
    if (errno != ENOENT) problems.push_back(fault(tiePath(captchaDir, number), "cannot be read"));
    return {};
  }
  // From here on a failed removal is only noted: the tie is already claimed, so the answer is
  // still judged.
  if (!removeCaptchaFiles(captchaDir, number)) {
    problems.push_back(fault(picturePath(captchaDir, number), "cannot be removed"));
  }
  const std::string answerFile = answerPath(captchaDir, tie->words);
  if (::unlink(answerFile.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(fault(answerFile, "cannot be removed"));
  }
  return {true, tieMatches(*tie, answer, now, maxAge)};
}

bool claimAnswerFile(std::string_view captchaDir, std::string_view answer) {
  const std::string path = answerPath(captchaDir, answer);
  int answerFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (answerFile < 0) return false;
  std::optional<std::uint64_t> stored = readUint64(answerFile);
  ::close(answerFile);
  // A wrong answer leaves the file in place, unlike a picture's tie, which is claimed before
  // matching.
  if (!answerMatches(stored, answer)) return false;
  // When two processes match the same file, only one unlink succeeds, so the answer counts once.
  return ::unlink(path.c_str()) == 0;
}

}  // namespace vrel::store
