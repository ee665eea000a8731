// SPDX-License-Identifier: MIT
// The spam filter: Debian's bogofilter, run on each comment and web-filed bug that passed the
// other guards, and taught by moderation (approve as good; reject, purge and hide --spam as spam).
//
// It runs without a shell as `bogofilter -C -d <dir> -T -o <cutoff>,<ham cutoff>` with the
// post's text after one empty header line on its standard input, and is killed after
// filter.timeout. Its exit status is the verdict: 0 spam, 1 good, 2 unsure, 3 (or anything
// else) a fault, which lets the post through with one log line. Where bogofilter is not
// installed there is no filter: posts are judged by the other guards alone, and a training
// learns nothing and says so, as no fault.
//
// FILES, in the folder filter/ of the data directory (never served):
//   wordlist.db  bogofilter's database (Berkeley DB), made empty by vrelctl init;
//   counts       "spam <n>\ngood <n>\n": the messages of each kind it has learnt, replaced
//                whole after each training; until filter.min_trained of each kind are in it
//                (or without the file) every verdict is good and bogofilter is not run, so a
//                new site neither holds nor logs anything;
//   trained      one line per training of a stored comment, "<bug> <serial> spam|good|none",
//                appended and synced: the last line of a record's identity says what the
//                database holds of it, so that restore can take back a spam training and
//                hide --spam can turn a good one over. It grows with moderation only;
//   .lock        the flock under which trainings run one at a time.
//
// The text a post is judged by is its name and comment (a bug: its title, reporter, component
// and details), each line with its stored form undone (common/entities.h), so that a post
// judged as sent and a record trained later read the same.
#ifndef VREL_GUARD_FILTER_H_
#define VREL_GUARD_FILTER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"

namespace vrel::guard {

inline constexpr std::string_view kFilterName = "filter";
inline constexpr std::string_view kFilterProgram = "bogofilter";
inline constexpr std::string_view kFilterCountsName = "counts";
inline constexpr std::string_view kFilterTrainedName = "trained";
inline constexpr std::string_view kFilterDatabaseName = "wordlist.db";
// bogofilter's own default ham cutoff, kept below a lower spam cutoff.
inline constexpr std::string_view kHamCutoff = "0.45";
// What a command that teaches the filter says when bogofilter is not installed.
inline constexpr std::string_view kFilterOffText =
    "the spam filter is off: bogofilter is not installed";

// What a training's fault line ends with once the database has learnt the text.
inline constexpr std::string_view kLearntNote = "; the database learnt the text";

// Returns the text that the filter reads of a comment record or of a bug's six header lines.
std::string filterText(bool bug, std::string_view bytes);

// Returns how many links text holds: each "http://", "https://" and "www." (case aside), a
// "www." right after "//" counted with its scheme.
std::size_t countLinks(std::string_view text);

// The messages of each kind that the database has learnt.
struct TrainedCounts {
  std::uint64_t spam = 0;
  std::uint64_t good = 0;
  bool operator==(const TrainedCounts&) const = default;
};

// Reads filter/counts in the filter folder dir; zeros when there is none. Returns false with
// error set when it cannot be read or is malformed.
bool readCounts(std::string_view dir, TrainedCounts& counts, std::string& error);

// What the filter makes of a text.
struct FilterVerdict {
  enum class Kind : std::uint8_t {
    kUntrained,  // fewer than filter.min_trained of a kind learnt: not run, counts as good
    kGood,
    kUnsure,
    kSpam,
    kOff,     // bogofilter is not installed: no filter, counts as good
    kFailed,  // killed or failing: problem says how; counts as good
  };
  Kind kind = Kind::kUntrained;
  std::string problem;
  // bogofilter's score of the text, 0 to 1, when it ran and printed one.
  std::optional<double> score;
};

// Returns the score of bogofilter's -T output ("S 0.987654"); missing when it holds none.
std::optional<double> scoreOf(std::string_view output);

// Returns the verdict of the filter in the folder dir on text, under settings.
FilterVerdict classify(std::string_view dir, std::string_view text,
                       const store::Settings& settings);

// Returns bogofilter's arguments for a verdict on the folder dir.
std::vector<std::string> classifyArgs(std::string_view dir, std::string_view cutoff);

// What a training does to the database: its bogofilter flags and the counts' change.
enum class Training : std::uint8_t {
  kNone,        // nothing: it holds the text as that kind already, or never held it
  kSpam,        // -s
  kGood,        // -n
  kGoodToSpam,  // -Ns: a text learnt as good, now spam
  kSpamToGood,  // -Sn
  kUnspam,      // -S: a text learnt as spam taken back
  kUngood,      // -N: a text learnt as good taken back (only by untraining a run)
};

// What the database holds of a record, by the trained file.
enum class Learnt : std::uint8_t { kNone, kSpam, kGood };

// Returns the training that makes a text learnt as before into one learnt as after.
Training trainingFor(Learnt before, Learnt after);

// Returns the path of the flock that trainings in the folder dir take; a backup of the folder
// takes it too, so that the database and the counts it copies agree.
std::string trainingLockPath(std::string_view dir);

// How a training ended.
enum class Trained : std::uint8_t {
  kDone,    // learnt (or nothing to learn), the counts updated
  kOff,     // bogofilter is not installed: nothing learnt, the counts stay
  kFailed,  // a fault: error says which, and whether the database learnt the text
};

// Teaches the filter in the folder dir text by training, under its lock, and updates the counts.
// Fails when the counts cannot be updated after it learnt too: the line says that it learnt.
Trained train(std::string_view dir, std::string_view text, Training training,
              std::chrono::milliseconds timeout, std::string& error);

// Returns texts as one mailbox that bogofilter -M reads as texts.size() messages, each as it
// reads a text alone: a body after an empty header (a line starting "From " quoted with ">").
std::string mailboxOf(const std::vector<std::string>& texts);

// Teaches the filter in the folder dir the messages of a mailbox (see mailboxOf) by training, in
// one run of bogofilter under its lock, and updates the counts by messages.
Trained trainMailbox(std::string_view dir, std::string_view mailbox, std::uint64_t messages,
                     Training training, std::chrono::milliseconds timeout, std::string& error);

// Returns what the trained file in dir says of bug's record serial; kNone without a line.
Learnt learntOf(std::string_view dir, std::string_view bug, std::uint64_t serial);

// Appends the line that bug's record serial is now learnt as learnt, synced. Returns false with
// error set when it could not.
bool noteLearnt(std::string_view dir, std::string_view bug, std::uint64_t serial, Learnt learnt,
                std::string& error);

// Makes the folder dir (mode 0700) and an empty database in it when bogofilter's bogoutil is
// there. Returns false with error set on a fault; a missing bogoutil sets error and returns true.
bool makeFilter(std::string_view dir, std::string& error);

}  // namespace vrel::guard

#endif  // VREL_GUARD_FILTER_H_
