// SPDX-License-Identifier: MIT
// The claim of a captcha picture's tie or of an answer file, and the match of the answer.
#include "guard/answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hash.h"
#include "common/io.h"
#include "common/number.h"
#include "store/store.h"

namespace vrel::guard {
namespace {

std::string fault(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ": " + std::strerror(errno);
}

// The errors of opening an answer file that say no such answer was given: the visitor's.
bool noSuchAnswer(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EISDIR ||
         error == ELOOP || error == EACCES;
}

// An answer file holds a word hash of at most 20 digits; more is no answer file.
constexpr std::size_t kAnswerBytes = 64;

// Removes the picture and audio of a claimed captcha (its tombstone is left by the claim).
void spend(std::string_view captchaDir, std::uint32_t number, std::vector<std::string>& problems) {
  if (!store::removeCaptchaFiles(captchaDir, number)) {
    problems.push_back(fault(store::picturePath(captchaDir, number), "cannot be removed"));
  }
}

}  // namespace

bool tieMatches(const store::Tie& tie, std::string_view answer, std::int64_t now,
                std::optional<std::int64_t> maxAge) {
  if (maxAge && now - tie.made > *maxAge) return false;
  return !tie.words.empty() && store::normalizeAnswer(answer) == tie.words;
}

bool answerMatches(std::optional<std::uint64_t> stored, std::string_view answer) {
  // The stored number and the word hash are compared as unsigned 32-bit values.
  return static_cast<std::uint32_t>(stored.value_or(0)) == hash(answer);
}

PictureClaim claimPicture(std::string_view captchaDir, std::uint32_t number,
                          std::string_view answer, std::int64_t now,
                          std::optional<std::int64_t> maxAge, std::vector<std::string>& problems) {
  std::optional<store::Tie> tie = store::claimTie(captchaDir, number);
  if (!tie) {
    if (errno != ENOENT)
      problems.push_back(fault(store::tiePath(captchaDir, number), "cannot be read"));
    PictureClaim none;
    if (store::hasTombstone(captchaDir, number, now, maxAge))
      none.outcome = PictureClaim::Outcome::kUsed;
    return none;
  }
  spend(captchaDir, number, problems);
  const std::string answerFile = store::answerPath(captchaDir, tie->words);
  if (::unlink(answerFile.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(fault(answerFile, "cannot be removed"));
  }
  if (!store::dropIndexOfGone(captchaDir, tie->words)) {
    problems.push_back(fault(store::indexPath(captchaDir, tie->words), "cannot be removed"));
  }
  PictureClaim claim;
  claim.claimed = true;
  claim.right = tieMatches(*tie, answer, now, maxAge);
  claim.made = tie->made;
  if (claim.right) {
    claim.outcome = PictureClaim::Outcome::kRight;
  } else if (maxAge && now - tie->made > *maxAge) {
    claim.outcome = PictureClaim::Outcome::kExpired;
  } else {
    claim.outcome = PictureClaim::Outcome::kWrongWords;
  }
  return claim;
}

bool claimAnswerFile(std::string_view captchaDir, std::string_view answer, std::int64_t now,
                     std::optional<std::int64_t> maxAge, std::int64_t* made,
                     std::string* serverFault) {
  const std::string path = store::answerPath(captchaDir, answer);
  Fd answerFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!answerFile.ok()) {
    if (serverFault != nullptr && !noSuchAnswer(errno))
      *serverFault = fault(path, "cannot be opened");
    return false;
  }
  // A file that cannot be read or examined is the server's fault, not a wrong answer.
  std::string head;
  struct stat st {};
  if (!readUpToAt(answerFile.get(), 0, kAnswerBytes, head) || ::fstat(answerFile.get(), &st) != 0) {
    if (serverFault != nullptr) *serverFault = fault(path, "cannot be read");
    return false;
  }
  answerFile.close();
  if (!answerMatches(scanUint64(head), answer)) return false;
  const auto written = static_cast<std::int64_t>(st.st_mtime);
  if (maxAge && now - written > *maxAge) return false;
  if (made != nullptr) *made = written;
  if (::unlink(path.c_str()) == 0) return true;
  if (serverFault != nullptr && (errno == EIO || errno == EROFS)) {
    *serverFault = fault(path, "cannot be removed");
  }
  return false;
}

WordsClaim claimWords(std::string_view captchaDir, std::string_view answer, std::int64_t now,
                      std::optional<std::int64_t> maxAge, std::vector<std::string>& problems) {
  WordsClaim claim;
  if (!claimAnswerFile(captchaDir, answer, now, maxAge, &claim.made, &claim.serverFault)) {
    return claim;
  }
  claim.right = true;
  for (std::uint32_t number : store::readIndex(captchaDir, answer)) {
    std::optional<store::Tie> tie = store::claimTie(captchaDir, number);
    if (!tie) {
      // Answered by picture already, expired, or never finished.
      if (errno != ENOENT)
        problems.push_back(fault(store::tiePath(captchaDir, number), "cannot be read"));
      continue;
    }
    claim.numbers.push_back(number);
    spend(captchaDir, number, problems);
  }
  const std::string index = store::indexPath(captchaDir, answer);
  if (::unlink(index.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(fault(index, "cannot be removed"));
  }
  return claim;
}

}  // namespace vrel::guard
