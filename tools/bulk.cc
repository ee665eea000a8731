// SPDX-License-Identifier: MIT
// Selectors, held --summary, and the filter's teaching runs.
#include "tools/bulk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>

#include "common/utctime.h"
#include "guard/moderate.h"
#include "guard/runs.h"
#include "store/files.h"
#include "tools/learn.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

// How long one run of the filter may take: a batch of a thousand posts is one run.

std::optional<std::int64_t> beforeOf(std::string_view command, std::string_view text,
                                     std::int64_t now, Outcome& refusal) {
  // The forms are tried in a fixed order: full time, bare date, age. A date begins with a digit
  // too, so it has to be tested before the age branch, which would hand it to ageArg.
  if (std::optional<std::int64_t> at = parseUtcText(text)) return at;
  // Midnight is added only to a text as long as a date: "2024-05-01" is parsed as
  // "2024-05-01T00:00:00Z".
  if (text.size() == kUtcDateLength) {
    if (std::optional<std::int64_t> day = parseUtcText(std::string(text) + "T00:00:00Z")) {
      return day;
    }
  }
  // A leading digit is taken as an attempt at an age, so ageArg supplies the refusal; other text
  // gets the message below, which names all three forms. An age of 2h gives the time 7200 seconds
  // before now.
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    std::optional<std::int64_t> age = ageArg(command, "--before", text, refusal);
    if (!age) return std::nullopt;
    return now - *age;
  }
  refusal = usageError(std::string(command) + ": --before takes a time (2024-05-01T12:00:00Z), " +
                       "a date (2024-05-01) or an AGE (2h, 7d), not '" + std::string(text) + "'");
  return std::nullopt;
}

// Counts of one kind, most first, then by value.
void addCounts(std::string& text, std::string_view kind,
               const std::map<std::string, std::uint64_t>& counts) {
  // The map hands over its values in sorted order and the stable sort compares counts alone, so
  // equal counts keep that order: a 1, b 3, c 1 comes out as b, a, c.
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [value, count] : sorted) {
    text += std::string(kind) + "\t" + value + "\t" + std::to_string(count) + "\n";
  }
}

// Everything other than kGood, kNone included, maps to kUnspam, so the argument must be what a run
// really taught.
guard::Training reverseOf(guard::Learnt learnt) {
  return learnt == guard::Learnt::kGood ? guard::Training::kUngood : guard::Training::kUnspam;
}

// The counts are read at the time of the call, so runUntrain calls this after the training to show
// totals without the run.
std::string countsText(std::string_view dir) {
  guard::TrainedCounts counts;
  std::string error;
  guard::readCounts(filterDir(dir), counts, error);
  return "the filter holds " + std::to_string(counts.spam) + " spam and " +
         std::to_string(counts.good) + " good";
}

}  // namespace

// Checks the selector options one after another and stops at the first bad one. Options not given
// leave their member empty; with none given, selects accepts every post, so a caller that must not
// act on all of them has to ask any() first.
std::optional<Selection> selectionOf(std::string_view command, const Args& args, std::int64_t now,
                                     Outcome& refusal) {
  Selection selection;
  const std::string name(command);
  if (auto it = args.options.find("--address"); it != args.options.end()) {
    selection.address = store::parseRange(it->second);
    if (!selection.address) {
      refusal = usageError(name + ": --address takes an address or ADDR/PREFIX " +
                           "(192.0.2.0/24, 2001:db8::/32), not '" + it->second + "'");
      return std::nullopt;
    }
  }
  if (auto it = args.options.find("--mark"); it != args.options.end()) {
    // The value for "no mark" is let through before isMark judges the text.
    if (it->second != guard::kNoneHeld && !isMark(it->second)) {
      refusal = usageError(name + ": " + markRefusal(it->second));
      return std::nullopt;
    }
    selection.mark = it->second;
  }
  if (auto it = args.options.find("--reason"); it != args.options.end()) {
    std::optional<guard::Reason> reason = guard::reasonOf(it->second);
    // selects compares reasons as exact strings, so only the spelling that reasonName gives back
    // is accepted; another one would match no post.
    if (!reason || guard::reasonName(*reason) != it->second) {
      std::string names;
      for (guard::Reason each : guard::allReasons()) {
        names += (names.empty() ? "" : ", ") + std::string(guard::reasonName(each));
      }
      refusal =
          usageError(name + ": --reason takes one of " + names + ", not '" + it->second + "'");
      return std::nullopt;
    }
    selection.reason = it->second;
  }
  if (auto it = args.options.find("--before"); it != args.options.end()) {
    selection.before = beforeOf(command, it->second, now, refusal);
    // beforeOf has already set refusal.
    if (!selection.before) return std::nullopt;
  }
  return selection;
}

bool selects(const Selection& selection, const guard::HeldPost& post) {
  if (selection.address) {
    // ::/0 is every IPv6 address, not the IPv4 ones held as mapped.
    std::optional<store::Address> address = store::parseAddress(post.address);
    // A post whose address does not parse is never picked by --address.
    if (!address || address->isV4() != selection.address->base.isV4() ||
        !store::contains(*selection.address, *address)) {
      return false;
    }
  }
  if (selection.mark && post.mark != *selection.mark) return false;
  if (selection.reason && post.reason != *selection.reason) return false;
  // The bound is exclusive: with --before 2024-05-01 a post sent at 23:59:59 UTC the day before
  // matches, one sent at 00:00:00 does not.
  if (selection.before && post.sent >= *selection.before) return false;
  return true;
}

// Each item adds one to each of the three maps, so the counts of every kind sum to the total on
// the first line. Without items, that line is the whole text.
std::string summaryText(const std::vector<guard::HeldItem>& items) {
  std::map<std::string, std::uint64_t> reasons, addresses, marks;
  for (const guard::HeldItem& item : items) {
    ++reasons[item.post.reason];
    ++addresses[item.post.address];
    ++marks[item.post.mark];
  }
  std::string text = plural(items.size(), "held post") + "\n";
  addCounts(text, "reason", reasons);
  addCounts(text, "address", addresses);
  addCounts(text, "mark", marks);
  return text;
}

// Leaves the work to guard::teachAll and turns only the filter-off result into output; whatever
// else Taught says is for the caller to act on.
Taught teachAll(std::string_view dir, std::string_view command, std::int64_t now,
                const Teaching& teaching, Outcome& outcome) {
  Taught taught = guard::teachAll(dir, command, now, teaching);
  if (taught.off) {
    // First, as a command that teaches post by post says it.
    std::string line(guard::kFilterOffText);
    line += '\n';
    // The search keeps the notice single when several teachings share one outcome.
    if (outcome.out.find(line) == std::string::npos) outcome.out.insert(0, line);
  }
  return taught;
}

// The count is that of the texts handed over, so run and teaching must belong to the same teachAll
// call.
std::string runLine(std::uint64_t run, const Teaching& teaching) {
  return "run " + std::to_string(run) + ": the filter learnt " +
         plural(teaching.texts.size(), "message") + " as " +
         (teaching.learnt == guard::Learnt::kGood ? "good" : "spam") + "\n";
}

// Prints a line of tab-separated fields for each run. The last field, "not kept", appears only on
// runs that runUntrain refuses as too large.
Outcome runRuns(std::string_view dir, const std::vector<std::string_view>& args,
                std::int64_t /*now*/) {
  if (std::optional<Outcome> refusal = refuseExtra("runs", args)) return *refusal;
  std::vector<guard::TeachingRun> runs;
  std::string error;
  if (!guard::listRuns(filterDir(dir), runs, error)) return failedWith("runs: " + error);
  Outcome outcome;
  for (const guard::TeachingRun& run : runs) {
    outcome.out += std::to_string(run.number) + "\t" + utcText(run.when) + "\t" + run.command +
                   "\t" + (run.learnt == guard::Learnt::kGood ? "good" : "spam") + "\t" +
                   plural(run.messages, "message") + (run.kept ? "" : "\tnot kept") + "\n";
  }
  return outcome;
}

// Works in two phases. Up to and including trainMailbox, a failure returns at once and reports
// that nothing was changed. Once the filter has unlearnt the messages there is no way back, so
// later failures are collected while the remaining bookkeeping still runs.
Outcome runUntrain(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t now) {
  std::string error;
  std::optional<Args> parsed = parseArgs(args, {{}, {}, true}, error);
  if (!parsed) return usageError("untrain: " + error);
  std::uint64_t number = 0;
  if (parsed->positional.size() != 1) return usageError("untrain: one RUN as runs lists them");
  std::string_view text = parsed->positional.front();
  // from_chars stops quietly at the first character that is no digit, so "12x" is caught only by
  // comparing end. A sign, a number too large for 64 bits and an empty text set ec; 0 is refused
  // separately.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0) {
    return usageError("untrain: '" + std::string(text) + "' is no RUN as runs lists them");
  }
  const std::string folder = filterDir(dir);
  std::vector<guard::TeachingRun> runs;
  if (!guard::listRuns(folder, runs, error)) return failedWith("untrain: " + error);
  auto run = std::find_if(runs.begin(), runs.end(),
                          [number](const guard::TeachingRun& r) { return r.number == number; });
  if (run == runs.end()) {
    return failedWith("untrain: no run " + std::string(text) +
                      " is kept (runs lists them; only the last " +
                      std::to_string(guard::kMostRuns) + " are); nothing was changed");
  }
  // Such a run is still listed by its number, but its messages cannot be replayed to the filter.
  if (!run->kept) {
    return failedWith("untrain: run " + std::string(text) +
                      " was too large to keep; nothing was changed");
  }
  // A comment taught again since (hide --spam turned it over) is no longer this run's to take.
  for (const auto& [bug, serial] : run->records) {
    // If this run taught a comment as spam and a later one as good, the classes differ and the
    // whole untrain is refused. All records are compared before the filter is touched, so one
    // mismatch leaves every record as it was.
    if (guard::learntOf(folder, bug, serial) != run->learnt) {
      return failedWith("untrain: bug " + bug + "'s record " + std::to_string(serial) +
                        " was taught again since run " + std::string(text) +
                        "; nothing was changed");
    }
  }
  const guard::Training training = reverseOf(run->learnt);
  // Feeds the run's own stored mailbox back with the opposite training. This is the first step
  // that changes anything, and only kDone goes on to the bookkeeping.
  switch (guard::trainMailbox(folder, run->mailbox, run->messages, training, guard::kRunTimeout,
                              error)) {
    case guard::Trained::kDone:
      break;
    case guard::Trained::kOff:
      return failedWith("untrain: " + std::string(guard::kFilterOffText) + "; nothing was changed");
    case guard::Trained::kFailed:
      return failedWith("untrain: " + error + "; nothing was changed");
  }
  Outcome outcome;
  // Marks the command as failed without returning; the added words tell the user that the filter
  // has already given up the run, whatever step failed after it.
  auto fault = [&outcome](const std::string& line) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: untrain: " + line + " (the run is taken back)\n";
  };
  // Resets each comment to "not learnt", going on past a failure so that one bad record does not
  // keep the others marked as taught.
  for (const auto& [bug, serial] : run->records) {
    if (!guard::noteLearnt(folder, bug, serial, guard::Learnt::kNone, error)) fault(error);
  }
  // Comes after the training, so a run that the filter failed to unlearn is not marked as taken
  // back.
  if (!guard::markUntrained(folder, number, error)) fault(error);
  outcome.out = "run " + std::string(text) + " taken back: " + countsText(dir) + "\n";
  // run points into the local vector runs, which has not changed since the search, so its message
  // count can still be read.
  appendModLog(dir, now, "untrain", "", run->messages, outcome);
  return outcome;
}

}  // namespace vrel::admin
