// SPDX-License-Identifier: MIT
// vrelctl reindex, and check's lines about the search index (store/searchindex.h).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/cgi.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/searchindex.h"
#include "store/store.h"
#include "tools/admin.h"
#include "tools/command.h"

namespace vrel::admin {
namespace {

// Rebuilds the search index on request and turns the state of an existing one into lines of a
// report. indexCommands hands out the table whose handler calls store::reindex with a progress
// callback, while checkSearchIndex is called directly and asks store::checkIndex. Both answer with
// an Outcome, but progress bypasses it and goes straight to standard error.
constexpr std::string_view kReindexHelp =
    R"(  reindex DIR Rebuilds the search index DIR/index/search.db from the bug files: every bug
              from 1 up to bugs/lastbug, each read under its lock, while searches read the
              bug files instead. The index is only a cache: deleting DIR/index/ changes
              nothing but the speed of searches. On a terminal it prints its progress.
)";

// Bugs between two progress lines.
constexpr std::int64_t kProgressStep = 1000;

Outcome runReindex(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t /*now*/) {
  if (std::optional<Outcome> extra = refuseExtra("reindex", args)) return *extra;
  const bool terminal = ::isatty(2) == 1;
  auto progress = [terminal](std::int64_t done, std::int64_t all) {
    // The second test lets the last call through off the step: with 2500 bugs, lines can appear at
    // 1000, 2000 and 2500. The carriage return makes each overwrite the one before.
    if (!terminal || (done % kProgressStep != 0 && done != all)) return;
    writeAll(2, "\rindexed " + std::to_string(done) + " of " + std::to_string(all) + " bugs");
    if (done == all) writeAll(2, "\n");
  };
  std::string error = store::reindex(dir, progress);
  if (!error.empty()) {
    // The cursor may still stand behind a progress line, and the error would run on from it.
    if (terminal) writeAll(2, "\n");
    return failedWith(error + "; searches read the bug files until a reindex ends");
  }
  return {};
}

constexpr Command kCommands[] = {{"reindex", kReindexHelp, runReindex}};

}  // namespace

Outcome checkSearchIndex(std::string_view dir) {
  // A site without the folder has chosen no index: bugsearch says so in its log.
  struct stat st {};
  if (::stat(store::Paths(dir).index().c_str(), &st) != 0) return {};
  store::IndexCheck checked = store::checkIndex(dir);
  Outcome outcome;
  for (const std::string& line : checked.lines) outcome.out += line + "\n";
  // The lines alone do not decide the status: without the damaged flag they are printed and the
  // check still succeeds.
  outcome.status = checked.damaged ? kFailed : kOk;
  return outcome;
}

std::span<const Command> indexCommands() { return kCommands; }

}  // namespace vrel::admin
