// SPDX-License-Identifier: MIT
// The claim of a captcha picture's tie and the match of its answer.
#include "store/answer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/limits.h"
#include "store/store.h"

namespace vrel::store {
namespace {

std::string fault(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool tieMatches(const Tie& tie, std::string_view answer, std::int64_t now,
                std::optional<std::int64_t> maxAge) {
  if (maxAge && now - tie.made > *maxAge) return false;
  return !tie.words.empty() && normalizeAnswer(answer) == tie.words;
}

AnswerPaths cgiAnswerPaths() { return {std::string(kCaptchaDir), std::string(kCounters)}; }

bool judgePictureAnswer(const AnswerPaths& paths, std::uint32_t number, std::string_view answer,
                        const Settings& settings, std::int64_t now,
                        std::vector<std::string>& problems) {
  std::optional<Tie> tie = claimTie(paths.captchaDir, number);
  if (!tie) {
    if (errno != ENOENT)
      problems.push_back(fault(tiePath(paths.captchaDir, number), "cannot be read"));
    return false;
  }
  if (settings.maxOutstanding) {
    CounterTable table(paths.counters, true);
    table.releaseOutstanding();
    if (table.failed()) problems.push_back(table.error());
  }
  if (!removeCaptchaFiles(paths.captchaDir, number)) {
    problems.push_back(fault(picturePath(paths.captchaDir, number), "cannot be removed"));
  }
  const std::string answerFile = answerPath(paths.captchaDir, tie->words);
  if (::unlink(answerFile.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(fault(answerFile, "cannot be removed"));
  }
  return tieMatches(*tie, answer, now, settings.captchaMaxAge);
}

}  // namespace vrel::store
