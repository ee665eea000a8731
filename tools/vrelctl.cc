// SPDX-License-Identifier: MIT
// vrelctl: the admin tool that makes a data directory, files bugs, expires captchas and checks.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cgi.h"
#include "store/config.h"
#include "store/files.h"
#include "tools/admin.h"
#include "tools/bugtext.h"
#include "tools/moderate.h"
#include "tools/shipped_lists.h"

namespace vrel::admin {
namespace {

constexpr std::string_view kHelp =
    R"(Usage: vrelctl COMMAND DIR [OPTIONS]

Looks after the data directory DIR of a vrel bug tracker: the folder that holds bugs/, captchas/
and the word lists adj.txt and nouns.txt.

Commands:
  init DIR    Makes DIR with bugs/, captchas/, bugs/lastbug holding 0 and the shipped word
              lists. Every file that is already there is kept as it is.

  new DIR [--latin1] [--title TEXT] [--status TEXT] [--reporter TEXT] [--component TEXT]
          [--details TEXT]
              Files a new bug and prints its id. Without the options that give its lines the
              bug header is read from standard input: up to six lines, padded with empty lines
              to six (a carriage return before a line feed is dropped); more lines, a header
              with no text, or a NUL byte are refused. From a terminal, type the lines and end
              them with Ctrl-D; new says so when it starts. With them
              the header is made from the options, one line each, in this layout:
                line 1  --title       what is wrong, in one line
                line 2  --status      open, fixed, ... (default: open)
                line 3  --reporter    who reported it
                line 4  --component   which part it concerns
                line 5  the date it was filed, UTC, as YYYY-MM-DD
                line 6  --details     more text; "\n" in it shows as a line break
              The bug list shows lines 1 to 5; the bug's page shows all of them. An option's
              value is one line: a line feed in it is refused, and so is a control character
              (a carriage return, an escape, ...) in any line.
              Bug files are ISO-8859-1 text. The text is taken as UTF-8, the usual encoding of
              a terminal, and stored in ISO-8859-1; a character outside ISO-8859-1 (such as
              the euro sign) is refused. With --latin1 the text is taken as ISO-8859-1 bytes,
              as they are.

  sweep DIR [--older-than AGE]
              Removes the captcha pictures (*.png), answer files (*.txt), ties (*.words) and
              audio (*.wav) in DIR/captchas/ that are older than AGE: digits and a unit, s, m,
              h or d (90s, 30m, 1h, 2d); without it, captcha.max_age of DIR/settings. Recounts
              the captchas waiting for an answer and drops the lines of DIR/postlog and
              DIR/modlog older than postlog.max_age. This is how captchas expire; run it from
              cron.

  check DIR   Checks the word lists, bugs/lastbug, every bug file from 1 up to the id in it
              and the names in bugs/, and prints one line per problem: the file, the line and
              what is wrong. In bug files it reports control characters, which a terminal
              showing the file would act on, and bytes in the header that look like UTF-8.
              It also checks DIR/settings (a missing one is a warning), DIR/bans,
              DIR/postlog, DIR/modlog and the moderation archive DIR/archive/.

  help, --help
              Prints this text.

  --version   Prints the version of vrel.

)";

constexpr std::string_view kExitHelp = R"(
Exit status: 0 when all went well, 1 when a check found problems or a step failed (a bug or
comment that is not there, a lock that stayed busy, a file that cannot be written), 2 when the
command was used wrongly or new or set was given a value it refuses.
)";

// Returns a usage error: the message and a pointer to the help.
Outcome usage(std::string_view message) {
  Outcome outcome;
  outcome.status = kUsage;
  outcome.err = "vrelctl: ";
  outcome.err += message;
  outcome.err += "\nSee vrelctl --help.\n";
  return outcome;
}

// What new says on standard error when it reads the header from a terminal.
constexpr std::string_view kHeaderPrompt =
    "Type the bug header: up to six lines (title, status, reporter, component, date, details), "
    "then Ctrl-D.\n";

// Options as NAME VALUE or NAME=VALUE, and the flags among flags as NAME alone (held with an
// empty value). Returns nothing (and sets error) for an option that is not among known or
// flags, a repeated one, one without its value, or a flag given one.
std::optional<std::map<std::string, std::string>> parseOptions(
    const std::vector<std::string_view>& args, const std::vector<std::string_view>& known,
    std::string& error, const std::vector<std::string_view>& flags = {}) {
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg.substr(0, arg.find('='));
    bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
    if (!flag && std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown option or extra argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
    std::string value;
    if (flag) {
      if (name.size() < arg.size()) {
        error = std::string(name) + " takes no value";
        return std::nullopt;
      }
    } else if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = std::string(name) + " needs a value";
      return std::nullopt;
    }
    if (!options.emplace(name, value).second) {
      error = std::string(name) + " is given twice";
      return std::nullopt;
    }
  }
  return options;
}

Outcome runNew(std::string_view dir, const std::vector<std::string_view>& args) {
  std::string error;
  auto options = parseOptions(
      args, {"--title", "--status", "--reporter", "--component", "--details"}, error, {"--latin1"});
  if (!options) return usage("new: " + error);
  Encoding encoding = options->erase("--latin1") > 0 ? Encoding::kLatin1 : Encoding::kUtf8;
  if (options->empty()) {
    if (::isatty(0) == 1) writeAll(2, kHeaderPrompt);
    std::string input;
    if (!store::readAll(0, input)) return usage("new: standard input cannot be read");
    HeaderText header = headerFromText(input, encoding);
    if (!header.error.empty()) return usage("new: the header " + header.error);
    return newBug(dir, header.header);
  }
  BugFields fields;
  std::pair<const char*, std::string*> slots[] = {{"--title", &fields.title},
                                                  {"--status", &fields.status},
                                                  {"--reporter", &fields.reporter},
                                                  {"--component", &fields.component},
                                                  {"--details", &fields.details}};
  for (auto [name, slot] : slots) {
    auto found = options->find(name);
    if (found == options->end()) continue;
    HeaderText line = lineFromValue(found->second, encoding);
    if (!line.error.empty()) {
      return usage("new: the value of " + std::string(name) + " " + line.error);
    }
    *slot = std::move(line.header);
  }
  return newBug(dir, headerFromFields(fields, utcDate(std::time(nullptr))));
}

Outcome runSweep(std::string_view dir, const std::vector<std::string_view>& args) {
  std::string error;
  auto options = parseOptions(args, {"--older-than"}, error);
  if (!options) return usage("sweep: " + error);
  auto age = options->find("--older-than");
  std::optional<std::int64_t> seconds;
  if (age != options->end()) {
    seconds = parseAge(age->second);
    if (!seconds) {
      return usage("sweep: AGE '" + age->second + "' is not digits and a unit (s, m, h or d)");
    }
  }
  return sweepAll(dir, seconds, std::time(nullptr));
}

Outcome help() {
  return {kOk, std::string(kHelp) + std::string(moderationHelp()) + std::string(kExitHelp), ""};
}

Outcome run(const std::vector<std::string_view>& args) {
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") return help();
  }
  if (args.size() == 1 && args[0] == "--version") return {kOk, "vrelctl " VREL_VERSION "\n", ""};
  if (args.empty()) return usage("a command is needed");
  std::string_view command = args[0];
  if (command == "help") return help();
  if (command != "init" && command != "new" && command != "sweep" && command != "check" &&
      !isModerationCommand(command)) {
    return usage("unknown command '" + std::string(command) + "'");
  }
  if (args.size() < 2 || args[1].empty() || args[1].starts_with("--")) {
    return usage(std::string(command) + ": the data directory DIR is needed");
  }
  std::string_view dir = args[1];
  std::vector<std::string_view> rest(args.begin() + 2, args.end());
  if (command == "new") return runNew(dir, rest);
  if (command == "sweep") return runSweep(dir, rest);
  if (isModerationCommand(command)) return runModeration(command, dir, rest, std::time(nullptr));
  if (!rest.empty()) {
    return usage(std::string(command) + ": extra argument '" + std::string(rest[0]) + "'");
  }
  if (command == "init") {
    Outcome made = init(dir, kShippedAdjectives, kShippedNouns);
    return made.status == kOk ? addSettings(dir) : made;
  }
  return joinOutcomes(check(dir), checkModeration(dir));
}

}  // namespace
}  // namespace vrel::admin

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  vrel::admin::Outcome outcome = vrel::admin::run(args);
  bool written = vrel::writeAll(1, outcome.out);
  vrel::writeAll(2, outcome.err);
  if (!written && outcome.status == vrel::admin::kOk) return vrel::admin::kFailed;
  return outcome.status;
}
