// SPDX-License-Identifier: MIT
// What every vrelctl command shares: the outcome it hands back, its entry in the command table,
// the one option parser and the one reader of ages, and the arguments every family takes (a bug
// id, a mark).
//
// A command takes the data directory's path as given on the command line and hands back its exit
// status and the texts it prints; nothing is printed by a command itself. Messages name the file
// (the directory's path joined with the file's name inside it) and the reason.
#ifndef VREL_TOOLS_COMMAND_H_
#define VREL_TOOLS_COMMAND_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::admin {

// Exit statuses: all went well; problems found or a step failed; the command was used wrongly.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// How long vrelctl waits for a lock that notepost or another vrelctl holds.
inline constexpr int kAdminLockWaitMs = 20000;
inline constexpr std::chrono::milliseconds kAdminLockWait{kAdminLockWaitMs};

// What a command gives back.
struct Outcome {
  int status = kOk;
  // For standard output.
  std::string out;
  // For standard error.
  std::string err;
};

// One command of vrelctl: its name, its entry in the help (commands documented together share
// one text), and what runs it with the data directory, the arguments after it and the time.
using RunCommand = Outcome (*)(std::string_view dir, const std::vector<std::string_view>& args,
                               std::int64_t now);
// What a command that names files outside DIR (which it opens as the caller, before vrelctl
// takes the identity of DIR's owner) has prepared: a refusal, or what runs it with those files.
struct Prepared {
  std::optional<Outcome> refusal;
  std::function<Outcome(std::string_view dir, std::int64_t now)> run;
};
using PrepareCommand = Prepared (*)(const std::vector<std::string_view>& args);
struct Command {
  std::string_view name;
  std::string_view help;
  RunCommand run;
  // Set for a command that names such files; vrelctl then runs what it prepared instead of run.
  PrepareCommand prepare = nullptr;
  // Set for a command whose first word names what it does ("moderator add DIR NAME"): that
  // word comes before DIR, and the command is handed it as its first argument.
  bool actionFirst = false;
};

// Returns a usage error (kUsage): "vrelctl: message" and a pointer to the help.
Outcome usageError(std::string_view message);

// Returns a failure (kFailed): "vrelctl: message".
Outcome failedWith(std::string_view message);

// Returns first with second's lines joined to it; the status is first's unless that is kOk.
Outcome joinOutcomes(Outcome first, const Outcome& second);

// Returns strerror(errno).
std::string errnoText();

// Returns "1 comment", "2 comments": count and the word, in the plural many (one + "s" when
// empty) unless count is 1.
std::string plural(std::uint64_t count, std::string_view one, std::string_view many = "");

// The arguments after DIR: options with their values, flags, and the rest.
struct Args {
  std::map<std::string, std::string, std::less<>> options;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string_view> positional;
};

// The options a command takes: those that take a value (as NAME VALUE or NAME=VALUE), the flags
// (NAME alone), and whether other arguments not starting with "-" are taken as they are.
struct Accepted {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  bool positional = false;
};

// Parses args. Returns nothing (and sets error) for an option that is not accepted or an extra
// argument, a repeated option or flag, an option without its value, or a flag given one.
std::optional<Args> parseArgs(const std::vector<std::string_view>& args, const Accepted& accepted,
                              std::string& error);

// Returns the usage error of a command that takes no argument after DIR when there is one.
std::optional<Outcome> refuseExtra(std::string_view command,
                                   const std::vector<std::string_view>& args);

// Returns the seconds an AGE stands for (store::parseDuration: 3600, 90s, 30m, 1h, 2d; from one
// second to ten years); nothing, with refusal set to the usage error of command's option, for
// any other text.
std::optional<std::int64_t> ageArg(std::string_view command, std::string_view option,
                                   std::string_view text, Outcome& refusal);

// Returns the canonical text of a bug id argument; nothing for anything else.
std::optional<std::string> bugIdArg(std::string_view text);

// Takes the bug id BUG from the front of args. Returns it; nothing, with refusal set, when it is
// missing or not a bug id.
std::optional<std::string> takeBugId(std::string_view command, std::vector<std::string_view>& args,
                                     Outcome& refusal);

// Returns true for a mark as comments prints it: 20 characters from space to "{".
bool isMark(std::string_view text);

// Returns why text given to --mark is refused.
std::string markRefusal(std::string_view text);

// The commands of each family, in the order the help lists them.
std::span<const Command> initCommands();       // init, new (tools/init.cc)
std::span<const Command> commentCommands();    // comments, hide, restore, purge
std::span<const Command> bugCommands();        // hide-bug, restore-bug, set
std::span<const Command> banCommands();        // ban, unban, bans
std::span<const Command> moderatorCommands();  // moderator add/remove, moderators
std::span<const Command> heldCommands();       // held, approve, reject, train (tools/moderation.cc)
std::span<const Command> sweepCommands();      // sweep
std::span<const Command> notifyCommands();     // notify (tools/notify.cc)
std::span<const Command> checkCommands();      // check
std::span<const Command> settingsCommands();   // settings (tools/settings.cc)
std::span<const Command> backupCommands();     // backup
std::span<const Command> indexCommands();      // reindex (tools/index.cc)

}  // namespace vrel::admin

#endif  // VREL_TOOLS_COMMAND_H_
