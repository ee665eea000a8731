// SPDX-License-Identifier: MIT
// The run log of the spam filter: each run that taught it (train, a Spam or an Approve) is
// kept so that untrain can take it back, in the folder runs/ of the filter folder, one file per
// run named by its number (1, 2, ...; a new run takes the highest plus one), with ".untrained"
// after it once untrain took it back:
//
//   vrel run 1
//   when <seconds since 1970>
//   command <what taught it: "train", "reject" or "approve", one line>
//   learnt spam|good
//   messages <how many texts it taught>
//   record <bug> <serial>    (one per stored comment it taught, for the trained ledger)
//   kept yes|no
//   bytes <count>
//   <the mailbox it taught (guard/filter.h's mailboxOf), exactly count bytes; none unless kept>
//
// Only the last kMostRuns runs (untrained ones among them) are kept: writing one removes the
// older ones. A run keeps its
// mailbox only up to kRunMostBytes; a larger run is taught but kept as "kept no", and untrain
// refuses it. So the folder holds at most kMostRuns x (kRunMostBytes + its lines), about 80 MiB.
#ifndef VREL_GUARD_RUNS_H_
#define VREL_GUARD_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/filter.h"

namespace vrel::guard {

inline constexpr std::string_view kRunsName = "runs";
inline constexpr std::size_t kMostRuns = 20;
inline constexpr std::size_t kRunMostBytes = std::size_t{4} << 20;

struct TeachingRun {
  std::uint64_t number = 0;  // given by recordRun
  std::int64_t when = 0;
  std::string command;
  Learnt learnt = Learnt::kSpam;  // kSpam or kGood
  std::uint64_t messages = 0;
  std::vector<std::pair<std::string, std::uint64_t>> records;
  bool kept = false;
  std::string mailbox;  // with kept
  bool operator==(const TeachingRun&) const = default;
};

// Returns the text of a run's file.
std::string runText(const TeachingRun& run);

// Returns the run that a run file's text holds; nothing for any other text.
std::optional<TeachingRun> parseRun(std::string_view text);

// Writes run (its mailbox kept when it is at most kRunMostBytes) into the filter folder dir's
// run log under the next number, durably, and removes the runs older than the last kMostRuns.
// Returns the number; nothing with error set when it could not be written.
std::optional<std::uint64_t> recordRun(std::string_view dir, TeachingRun run, std::string& error);

// Gives the runs in dir's run log, oldest first. Returns false with error set when the log
// cannot be listed or a run file read (a missing log holds no run).
bool listRuns(std::string_view dir, std::vector<TeachingRun>& runs, std::string& error);

// Notes run number of dir's run log as taken back, durably: it is no longer listed, and keeps
// its number (and its room among the last kMostRuns). Returns false with error set when it
// could not.
bool markUntrained(std::string_view dir, std::uint64_t number, std::string& error);

}  // namespace vrel::guard

#endif  // VREL_GUARD_RUNS_H_
