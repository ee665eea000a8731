// SPDX-License-Identifier: MIT
// Judging an answer to a numbered captcha picture: the one-try rule that every program taking a
// picture's answer follows.
//
// The tie is claimed first, which uses the picture up whether the answer is right or wrong;
// then the picture, its audio and the answer file of its words are removed and the count of
// waiting captchas lowered, and only then is the answer matched against the tie's words.
#ifndef VREL_STORE_ANSWER_H_
#define VREL_STORE_ANSWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/captcha.h"
#include "store/settings.h"

namespace vrel::store {

// Returns true when a tie's words are the answer, as normalizeAnswer() gives it, and the tie was
// made no longer than maxAge seconds before now (when answers expire at all).
bool tieMatches(const Tie& tie, std::string_view answer, std::int64_t now,
                std::optional<std::int64_t> maxAge);

// Where the files that a judgement touches are, by the paths a program uses.
struct AnswerPaths {
  std::string captchaDir;  // ending in a slash
  std::string counters;
};

// Returns the paths relative to the CGI programs' working directory.
AnswerPaths cgiAnswerPaths();

// Claims the tie of captcha number and uses its picture up (see above). Returns true when this
// call claimed it and the answer is right. Each file fault adds one line to problems.
bool judgePictureAnswer(const AnswerPaths& paths, std::uint32_t number, std::string_view answer,
                        const Settings& settings, std::int64_t now,
                        std::vector<std::string>& problems);

}  // namespace vrel::store

#endif  // VREL_STORE_ANSWER_H_
