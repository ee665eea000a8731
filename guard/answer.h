// SPDX-License-Identifier: MIT
// Claiming a captcha answer: the one-try rule that every program taking an answer follows.
//
// By picture, the picture's tie is claimed first, which uses the picture up whether the answer
// is right or wrong; then the picture, its audio and the answer file of its words are removed,
// and only then is the answer matched against the tie's words. By the five fields, the answer
// file that the words name must hold their word hash, and the request that removes it is the
// one that gets through; then every picture that the index of those words names is used up as
// well, so that one solved picture gives one post, whichever form carries its answer. The
// waiting count of the counter table is the caller's (see
// guard/guard.h).
#ifndef VREL_GUARD_ANSWER_H_
#define VREL_GUARD_ANSWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/captcha.h"

namespace vrel::guard {

// Returns true when a tie's words are the answer, as normalizeAnswer() gives it, and the tie was
// made no longer than maxAge seconds before now (when answers expire at all).
bool tieMatches(const store::Tie& tie, std::string_view answer, std::int64_t now,
                std::optional<std::int64_t> maxAge);

// Returns true when the number at the start of an answer file, read as "%lu" reads it (a file
// without one counts as 0), equals the word hash of the answer, both taken as unsigned 32-bit.
bool answerMatches(std::optional<std::uint64_t> stored, std::string_view answer);

// How a claim by picture ended.
struct PictureClaim {
  enum class Outcome : std::uint8_t {
    kRight,       // the tie was this call's and the answer matched it
    kWrongWords,  // the tie was this call's, the answer other words
    kExpired,     // the tie was this call's but too old, or there is neither tie nor tombstone
    kUsed,        // no tie, but the tombstone of an earlier claim
  };
  Outcome outcome = Outcome::kExpired;
  bool claimed = false;   // this call took the tie: the picture is used up and waits no longer
  bool right = false;     // and the answer matched it
  std::int64_t made = 0;  // the tie's time, when claimed
};

// Claims the tie of captcha number in captchaDir (ending in a slash) and uses its picture up
// (see above), leaving its tombstone, matching answer as tieMatches() does. Each file fault adds
// one line to problems.
PictureClaim claimPicture(std::string_view captchaDir, std::uint32_t number,
                          std::string_view answer, std::int64_t now,
                          std::optional<std::int64_t> maxAge, std::vector<std::string>& problems);

// Claims the answer file that answer names in captchaDir. Returns true when it holds the
// answer's word hash, was written no more than maxAge seconds before now (when answers expire)
// and this call removed it. Its time goes to made when asked. When it holds the hash but cannot
// be removed because of the server (EIO, EROFS: not a visitor's mistake), or when the file is
// there but cannot be opened or read (EIO, EMFILE, ...), serverFault, when given, gets a line
// naming the file and the reason; a missing file and a refusal of the removal itself (EACCES)
// set nothing.
bool claimAnswerFile(std::string_view captchaDir, std::string_view answer, std::int64_t now = 0,
                     std::optional<std::int64_t> maxAge = std::nullopt,
                     std::int64_t* made = nullptr, std::string* serverFault = nullptr);

// How a claim by words ended.
struct WordsClaim {
  bool right = false;                  // this call claimed the answer file
  std::vector<std::uint32_t> numbers;  // pictures whose ties this call took
  std::int64_t made = 0;               // the answer file's time: its newest picture's
  std::string serverFault;             // see claimAnswerFile(); empty when there was none
};

// Claims the answer file that answer names (see claimAnswerFile()), unless it was written more
// than maxAge seconds before now (it is written anew with each picture of its words), and when
// that succeeds, every picture that the index of those words names, each (tombstone too) as
// claimPicture() does, and removes the index. A wrong or expired answer uses nothing up. Each
// file fault adds one line to problems.
WordsClaim claimWords(std::string_view captchaDir, std::string_view answer, std::int64_t now,
                      std::optional<std::int64_t> maxAge, std::vector<std::string>& problems);

}  // namespace vrel::guard

#endif  // VREL_GUARD_ANSWER_H_
