// SPDX-License-Identifier: MIT
// The files of one captcha in captchas/, and the rule by which an answer matches its words.
//
// A captcha numbered n has its picture "<n>.png", its tie "<n>.words" and, once it has been
// asked for, its audio "<n>.wav"; the answer file "<words>.txt" (named after the words, holding
// their word hash) stays as it always was for the five-field form. The tie holds the picture's
// two words and a line feed, and its modification time is the time the captcha was made. It is
// what binds an answer to one picture: the program that checks an answer claims the tie by
// removing it, and only the one whose unlink succeeds may judge the answer, so that every
// answer, right or wrong, uses the picture up and two racing answers cannot both win.
//
// Beside the ties, the index "<words>.numbers" names the pictures of one pair of words, one
// decimal number and a line feed each, so that an answer by words alone can use up every picture
// that shows them without a scan of the folder. It is appended to when a picture is made, and
// removed once it names no picture whose tie is there, so that there are never more indexes
// than waiting pictures.
//
// The tombstones of claimed pictures, which tell a later answer "used" rather than "expired",
// share one table of fixed size, "tombstones.used": kTombstoneSlots slots of the picture's
// number and the claim's time, each picture in the slot its number's hash picks, where a later
// claim may take its place (the answer is then told "expired", never let through). So however
// many pictures are claimed, the folder holds no file per claim.
#ifndef VREL_STORE_CAPTCHA_H_
#define VREL_STORE_CAPTCHA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::store {

inline constexpr std::string_view kTieSuffix = ".words";
inline constexpr std::string_view kAudioSuffix = ".wav";
inline constexpr std::string_view kIndexSuffix = ".numbers";
inline constexpr std::string_view kTombstoneSuffix = ".used";
// Start of the name under which a tie is written before it is renamed into place.
inline constexpr std::string_view kTieTempPrefix = ".tie-";

// Returns the paths of captcha number's files in the captcha directory dir (ending in a slash).
std::string picturePath(std::string_view dir, std::uint32_t number);
std::string tiePath(std::string_view dir, std::uint32_t number);
std::string audioPath(std::string_view dir, std::uint32_t number);

// Writes the tie of captcha number holding words: to a temporary name, synced to the page
// cache only (captchas are no one's data), then renamed into place. Returns false with error
// set (one line) when it could not; no temporary file is left then.
bool writeTie(std::string_view dir, std::uint32_t number, std::string_view words,
              std::string& error);

// The tombstone table's slots and size: 512 KiB whatever the traffic.
inline constexpr std::size_t kTombstoneSlots = 65536;
inline constexpr std::size_t kTombstoneSlotBytes = 8;
inline constexpr std::string_view kTombstoneTable = "tombstones.used";

// Returns the path of the tombstone table in dir. vrel::sweep removes it, as the tombstone
// files of before, once nothing was claimed for captcha.max_age.
std::string tombstoneTablePath(std::string_view dir);

// Leaves (or renews) the tombstone of captcha number, claimed now (the clock's time), making
// the table when it is missing. Returns false when it cannot be written.
bool leaveTombstone(std::string_view dir, std::uint32_t number);

// Takes away the tombstone of captcha number, for a number drawn again. Returns false when
// the table holds it and cannot be written.
bool clearTombstone(std::string_view dir, std::uint32_t number);

// Returns true when captcha number has a tombstone no older than maxAge at now (any age when
// answers do not expire).
bool hasTombstone(std::string_view dir, std::uint32_t number, std::int64_t now,
                  std::optional<std::int64_t> maxAge);

// Returns the path of the index of words in dir.
std::string indexPath(std::string_view dir, std::string_view words);

// Adds number to the index of words in dir, in one append; when a claim removed the index
// meanwhile, to the one made anew. Returns false with error set (one line) when it could not.
bool addToIndex(std::string_view dir, std::string_view words, std::uint32_t number,
                std::string& error);

// Removes the index of words in dir unless a picture it names still has its tie. Returns false
// when it could not be removed (errno says why).
bool dropIndexOfGone(std::string_view dir, std::string_view words);

// Returns the numbers that the index of words in dir names, in the order they were added (lines
// that are no number skipped, at most the first 64 KiB read); none when there is no index or it
// cannot be read.
std::vector<std::uint32_t> readIndex(std::string_view dir, std::string_view words);

struct Tie {
  std::string words;      // without the line feed
  std::int64_t made = 0;  // seconds since 1970
};

// Reads the tie of captcha number without claiming it. Nothing when it is missing or cannot be
// read (errno tells which).
std::optional<Tie> readTie(std::string_view dir, std::uint32_t number);

// Claims the tie of captcha number: reads it, leaves its tombstone and removes it. Returns the
// tie when this call's
// unlink removed it; nothing when there was none, another claim won, or it could not be read
// (errno is ENOENT for the first two).
std::optional<Tie> claimTie(std::string_view dir, std::uint32_t number);

// Removes the picture and the audio of captcha number (whichever exist). Returns false when a
// file that exists could not be removed.
bool removeCaptchaFiles(std::string_view dir, std::uint32_t number);

// Returns the answer as it is matched against a tie's words: ASCII letters in lower case, the
// spaces (and tabs) around it dropped and each run of them inside it made one space.
std::string normalizeAnswer(std::string_view answer);

// Returns the captcha number of a picture field's text: 1 to 10 decimal digits, at most
// 4294967295. Nothing for any other text.
std::optional<std::uint32_t> parsePictureNumber(std::string_view text);

// Returns the number of a captcha file's name ("123.png", "123.words", "123.wav"): nothing for
// names of any other form.
std::optional<std::uint32_t> captchaFileNumber(std::string_view name);

}  // namespace vrel::store

#endif  // VREL_STORE_CAPTCHA_H_
