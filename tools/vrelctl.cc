// SPDX-License-Identifier: MIT
// vrelctl: the admin tool of a data directory. Finds the command, prints the help, and hands the
// rest to the command's family.
#include <algorithm>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cgi.h"
#include "store/config.h"
#include "tools/command.h"
#include "tools/owner.h"

namespace vrel::admin {
namespace {

constexpr std::string_view kIntro =
    R"(Usage: vrelctl COMMAND DIR [OPTIONS]

Looks after the data directory DIR of a vrel bug tracker: the folder that holds bugs/, captchas/
and the word lists adj.txt and nouns.txt.

)";

constexpr std::string_view kOwnHelp = R"(  help, --help
              Prints this text; vrelctl COMMAND --help prints the help of COMMAND alone.

  --version   Prints the version of vrel.
)";

// The legend of the moderation section, and what every moderation command but the listings adds
// to the moderation log.
constexpr std::string_view kModerationLegend =
    "BUG is a bug id; N the number of a comment as comments or restore list it";
constexpr std::string_view kModLogNote =
    R"(  Every hide, restore, hide-bug, restore-bug, set, ban, unban, purge, approve, reject,
  drop and untrain (and a sweep that drops held posts) appends a line to
  DIR/modlog: the time, the command, the bug, the count of comments, bans or posts, and
  (for ban, unban and purge) the mark or the address range.
)";

constexpr std::string_view kExitHelp = R"(
Exit status: 0 when all went well, 1 when a check found problems or a step failed (a bug or
comment that is not there, a lock that stayed busy, a file that cannot be written), 2 when the
command was used wrongly or new or set was given a value it refuses.
)";

// The help's two sections, each the families it lists in order.
using Family = std::span<const Command> (*)();
constexpr Family kUpkeep[] = {initCommands,     sweepCommands, notifyCommands, checkCommands,
                              settingsCommands, indexCommands, backupCommands};
constexpr Family kModeration[] = {commentCommands, bugCommands, banCommands, heldCommands,
                                  moderatorCommands};

// Returns the entries of the families' commands, one per help text, a blank line between.
std::string entries(std::span<const Family> families) {
  std::string text;
  std::string_view last;
  for (Family family : families) {
    for (const Command& command : family()) {
      if (command.help == last) continue;
      if (!text.empty()) text += '\n';
      text += command.help;
      last = command.help;
    }
  }
  return text;
}

Outcome help() {
  std::string text(kIntro);
  text += "Commands:\n" + entries(kUpkeep) + "\n" + std::string(kOwnHelp) + "\n";
  text += "Moderation (" + std::string(kModerationLegend) + "):\n" + entries(kModeration) + "\n" +
          std::string(kModLogNote) + std::string(kExitHelp);
  return {kOk, text, ""};
}

// Returns the command named name and whether it is a moderation command; nothing when there is
// none.
const Command* find(std::string_view name, bool& moderation) {
  for (auto [families, isModeration] : {std::pair{std::span<const Family>(kUpkeep), false},
                                        std::pair{std::span<const Family>(kModeration), true}}) {
    for (Family family : families) {
      for (const Command& command : family()) {
        if (command.name != name) continue;
        moderation = isModeration;
        return &command;
      }
    }
  }
  return nullptr;
}

// The help of one command: its entry, and for a moderation command the legend and the log.
Outcome commandHelp(const Command& command, bool moderation) {
  std::string text(command.help);
  if (moderation)
    text += "\n" + std::string(kModerationLegend) + ".\n\n" + std::string(kModLogNote);
  return {kOk, text, ""};
}

Outcome run(const std::vector<std::string_view>& args) {
  bool moderation = false;
  const Command* command = args.empty() ? nullptr : find(args[0], moderation);
  for (std::string_view arg : args) {
    if (arg != "--help" && arg != "-h") continue;
    return command != nullptr ? commandHelp(*command, moderation) : help();
  }
  if (args.size() == 1 && args[0] == "--version") return {kOk, "vrelctl " VREL_VERSION "\n", ""};
  if (args.empty()) return usageError("a command is needed");
  if (args[0] == "help") return help();
  if (command == nullptr) return usageError("unknown command '" + std::string(args[0]) + "'");
  std::vector<std::string_view> given = args;
  if (command->actionFirst && given.size() >= 3) std::swap(given[1], given[2]);
  if (given.size() < 2 || given[1].empty() || given[1].starts_with("--")) {
    return usageError(std::string(args[0]) + ": the data directory DIR is needed");
  }
  std::vector<std::string_view> rest(given.begin() + 2, given.end());
  // Files outside the data directory are opened as the caller, the directory as its owner.
  Prepared prepared;
  if (command->prepare != nullptr) {
    prepared = command->prepare(rest);
    if (prepared.refusal) return *prepared.refusal;
  }
  if (std::optional<Outcome> refused = actAsOwnerOf(given[1])) return *refused;
  std::int64_t now = std::time(nullptr);
  return prepared.run ? prepared.run(given[1], now) : command->run(given[1], rest, now);
}

}  // namespace
}  // namespace vrel::admin

int main(int argc, char** argv) {
  vrel::ignoreFileSizeSignal();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  vrel::admin::Outcome outcome = vrel::admin::run(args);
  bool written = vrel::writeAll(1, outcome.out);
  vrel::writeAll(2, outcome.err);
  if (!written && outcome.status == vrel::admin::kOk) return vrel::admin::kFailed;
  return outcome.status;
}
