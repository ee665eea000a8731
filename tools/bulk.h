// SPDX-License-Identifier: MIT
// Moderation in bulk: the selectors that approve, reject and drop take instead of ids (all
// given must match), held --summary's counts, and the filter's teaching runs: every command
// that teaches (train, approve, reject) teaches its posts in one run of bogofilter, kept in the
// run log (guard/runs.h) so that untrain takes it back; runs lists them.
#ifndef VREL_TOOLS_BULK_H_
#define VREL_TOOLS_BULK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/approve.h"
#include "guard/filter.h"
#include "guard/held.h"
#include "store/address.h"
#include "tools/command.h"

namespace vrel::admin {

// The options that select held posts.
inline constexpr std::string_view kSelectors[] = {"--address", "--mark", "--reason", "--before"};

struct Selection {
  std::optional<store::AddressRange> address;  // ADDR or ADDR/PREFIX
  std::optional<std::string> mark;             // a mark, or "-" for none
  std::optional<std::string> reason;           // a short name
  std::optional<std::int64_t> before;          // sent before this time
  bool any() const { return address || mark || reason || before; }
};

// Returns the selection that args' selector options make; nothing, with refusal set to the
// usage error of command, when one is not of its form. --before takes a time as held shows it,
// a date (its midnight, UTC) or an AGE (that long before now).
std::optional<Selection> selectionOf(std::string_view command, const Args& args, std::int64_t now,
                                     Outcome& refusal);

// Returns true when post matches every selector of selection.
bool selects(const Selection& selection, const guard::HeldPost& post);

// Returns held --summary's text for items: the count, then the counts by reason, address and
// mark, each "KIND\tVALUE\tCOUNT", most first.
std::string summaryText(const std::vector<guard::HeldItem>& items);

using Teaching = guard::Teaching;
using Taught = guard::Taught;

// Teaches the filter of dir teaching in one run and keeps the run in the run log. Nothing is
// done (and no fault) without a filter or texts; where the filter is off outcome's output says
// so first.
Taught teachAll(std::string_view dir, std::string_view command, std::int64_t now,
                const Teaching& teaching, Outcome& outcome);

// Returns the line that says what run taught: "run N: the filter learnt ... as spam".
std::string runLine(std::uint64_t run, const Teaching& teaching);

Outcome runUntrain(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t now);
Outcome runRuns(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_BULK_H_
