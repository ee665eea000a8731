// SPDX-License-Identifier: MIT
// vrelctl's commands on whole bugs: hide-bug and restore-bug take a bug off its page and put it
// back, set rewrites lines of its header.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "store/archive.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/store.h"
#include "tools/bugtext.h"
#include "tools/command.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

// Hides, restores and re-heads whole bugs. Each command parses its arguments, has holdBug load the
// bug, checks whether it is in a state that allows the change, and passes it to putBug. That
// function writes the history with the chosen header and removed flag, then logs the change. One
// branch of restore-bug goes another way: it only deletes a leftover archive copy and writes no
// history.
constexpr std::string_view kHideBugHelp = R"help(  hide-bug DIR BUG, restore-bug DIR BUG
              Keeps the whole bug file in DIR/archive/BUG.bug and leaves in its place a header
              with the title "(removed)" and the status "removed", to which no comment can be
              added; restore-bug puts the bug back.
)help";

constexpr std::string_view kSetHelp =
    R"(  set DIR BUG [--latin1] [--title T] [--status S] [--reporter R] [--component C]
          [--details D]
              Rewrites those lines of the bug's header and keeps its date line and every
              comment. Values follow the rules of new; the status "removed" is hide-bug's.
)";

// Runs a rewrite of a whole bug: its failure line names the command and the files it changed.
Outcome putBug(std::string_view dir, std::string_view command, const HeldBug& bug,
               std::string_view header, bool removed, std::string success, std::int64_t now,
               std::uint64_t count) {
  std::vector<std::string> changed;
  // The whole history is handed on unchanged; the callers vary only the header and the removed
  // flag. putHistory collects the files it changed in changed, and the count given to putBug
  // serves only the log line.
  if (std::string error = putHistory(dir, bug, bug.loaded.history, header, removed, changed);
      !error.empty()) {
    Outcome failed = failedWith(std::string(command) + ": " + error);
    // Loading the bug may already have had something to report, so that note is printed on failure
    // as well as before the success text.
    failed.out = recoveredNote(bug);
    return failed;
  }
  Outcome outcome;
  outcome.out = recoveredNote(bug) + std::move(success);
  appendModLog(dir, now, command, bug.id, count, outcome);
  return outcome;
}

Outcome hideBug(std::string_view dir, const std::string& id, std::int64_t now) {
  HeldBug bug;
  if (std::string error = holdBug(dir, id, bug); !error.empty()) return failedWith(error);
  // Checked before anything is written, as a second hide would otherwise start from a bug whose
  // header is already the removed one.
  if (store::isRemoved(bug.loaded.file.header)) {
    return failedWith("hide-bug: bug " + id + " is removed already");
  }
  // The bug's own header is passed, not the "(removed)" one; the flag true is what asks for the
  // removal.
  return putBug(dir, "hide-bug", bug, bug.loaded.header, true,
                "bug " + id + " removed; restore-bug puts it back\n", now, 1);
}

// Tells four states apart: a removed header without its copy is an error, a bug that is not
// removed and has no copy is refused, one that has a copy loses the copy, and a bug loaded as
// removed is put back by putBug.
Outcome restoreBug(std::string_view dir, const std::string& id, std::int64_t now) {
  HeldBug bug;
  if (std::string error = holdBug(dir, id, bug); !error.empty()) return failedWith(error);
  std::string copyPath = store::archivedBugPath(dir, id);
  // This test has to come before the next one. With the copy missing, stat would fail there and
  // the bug would be reported as not removed, although its header says that it is.
  if (!bug.loaded.removed && store::isRemoved(bug.loaded.file.header)) {
    return failedWith("restore-bug: bug " + id + " is removed, but " + copyPath +
                      " that holds it is missing");
  }
  if (!bug.loaded.removed) {
    struct stat st {};
    // A failing stat is taken to mean that there is no leftover copy, which is the plain case of a
    // bug that was never hidden.
    if (::stat(copyPath.c_str(), &st) != 0) {
      return failedWith("restore-bug: bug " + id + " is not removed");
    }
    // The copy of an unplanned hide-bug or restore-bug that ended early: the bug file holds all.
    if (::unlink(copyPath.c_str()) != 0) {
      return failedWith("restore-bug: " + copyPath + ": cannot be removed: " + errnoText() +
                        "; nothing was changed");
    }
    // The unlink may not survive a crash until the folder is synced. The copy is gone from view by
    // now, so this failure names it as changed, while the one above can say that nothing was.
    if (!store::syncDirectoryOf(copyPath)) {
      return failedWith("restore-bug: " + copyPath +
                        ": removed, but its folder cannot be synced: " + errnoText() +
                        "; changed: " + copyPath);
    }
    return {kOk, "bug " + id + " is not removed; dropped the copy that an earlier run left\n", ""};
  }
  return putBug(dir, "restore-bug", bug, bug.loaded.header, false, "bug " + id + " restored\n", now,
                1);
}

Outcome setHeader(std::string_view dir, const std::string& id, const Args& args, std::int64_t now) {
  // Header lines by option; line 5, the date, is kept.
  static constexpr std::pair<std::string_view, std::size_t> kLines[] = {
      {"--title", 0}, {"--status", 1}, {"--reporter", 2}, {"--component", 3}, {"--details", 5}};
  bool latin1 = args.flags.contains("--latin1");
  // Pairs of zero-based header line and new text. All values are converted and checked before the
  // bug is loaded, so a usage error leaves the bug alone.
  std::vector<std::pair<std::size_t, std::string>> changes;
  for (auto [name, line] : kLines) {
    auto found = args.options.find(name);
    if (found == args.options.end()) continue;
    HeaderText value = lineFromValue(found->second, latin1 ? Encoding::kLatin1 : Encoding::kUtf8);
    if (!value.error.empty()) {
      return usageError("set: the value of " + std::string(name) + " " + value.error);
    }
    // Compares the converted text, so the test works alike for both encodings. Letting the status
    // through would make a bug look hidden with no archive copy to restore it from.
    if (line == 1 && value.header == store::kRemovedStatus) {
      return usageError("set: the status 'removed' is set by hide-bug");
    }
    changes.emplace_back(line, std::move(value.header));
  }
  if (changes.empty()) {
    return usageError(
        "set: give at least one of --title, --status, --reporter, --component, "
        "--details");
  }
  HeldBug bug;
  if (std::string error = holdBug(dir, id, bug); !error.empty()) return failedWith(error);
  if (bug.loaded.removed || store::isRemoved(bug.loaded.file.header)) {
    return failedWith("set: bug " + id + " is removed; restore-bug it first");
  }
  std::vector<std::string> lines = store::headerLines(bug.loaded.header);
  for (auto& [line, text] : changes) lines[line] = text;
  std::string header;
  // A value cannot hold a line feed, since lineFromValue refuses it, so the joined header has as
  // many lines as before.
  for (const std::string& line : lines) header += line + "\n";
  return putBug(dir, "set", bug, header, false,
                "bug " + id + ": " + plural(changes.size(), "header line") + " set\n", now,
                changes.size());
}

// The bug id of a command that takes only BUG; nothing, with refusal set, for anything else.
std::optional<std::string> onlyBugId(std::string_view command,
                                     const std::vector<std::string_view>& args, Outcome& refusal) {
  // A copy, because takeBugId takes the id out of the list it is given and the remainder is then
  // parsed.
  std::vector<std::string_view> rest = args;
  std::optional<std::string> id = takeBugId(command, rest, refusal);
  std::string error;
  // Parsed only when there is an id, so that the refusal set by takeBugId is not overwritten.
  // Anything left after the id is an error.
  if (id && !parseArgs(rest, {}, error)) {
    refusal = usageError(std::string(command) + ": " + error);
    return std::nullopt;
  }
  return id;
}

Outcome runHideBug(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t now) {
  Outcome refusal;
  std::optional<std::string> id = onlyBugId("hide-bug", args, refusal);
  return id ? hideBug(dir, *id, now) : refusal;
}

Outcome runRestoreBug(std::string_view dir, const std::vector<std::string_view>& args,
                      std::int64_t now) {
  Outcome refusal;
  std::optional<std::string> id = onlyBugId("restore-bug", args, refusal);
  return id ? restoreBug(dir, *id, now) : refusal;
}

Outcome runSet(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  std::vector<std::string_view> rest = args;
  Outcome refusal;
  // The id is taken out first, so that parseArgs sees only the options.
  std::optional<std::string> id = takeBugId("set", rest, refusal);
  if (!id) return refusal;
  std::string error;
  std::optional<Args> parsed = parseArgs(
      rest,
      {{"--title", "--status", "--reporter", "--component", "--details"}, {"--latin1"}, false},
      error);
  if (!parsed) return usageError("set: " + error);
  return setHeader(dir, *id, *parsed, now);
}

constexpr Command kCommands[] = {{"hide-bug", kHideBugHelp, runHideBug},
                                 {"restore-bug", kHideBugHelp, runRestoreBug},
                                 {"set", kSetHelp, runSet}};

}  // namespace

std::span<const Command> bugCommands() { return kCommands; }

}  // namespace vrel::admin
