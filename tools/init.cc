// SPDX-License-Identifier: MIT
// vrelctl's commands that make things: init makes the data directory, new files a bug.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "common/cgi.h"
#include "common/io.h"
#include "guard/filter.h"
#include "store/files.h"
#include "store/newbug.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/secret.h"
#include "store/store.h"
#include "tools/admin.h"
#include "tools/bugtext.h"
#include "tools/command.h"
#include "tools/owner.h"
#include "tools/shipped_lists.h"

namespace vrel::admin {

using store::failureText;
using store::Paths;

namespace {

// Sets up a data directory and files bugs into one, each command as a thin handler over a function
// that other code can call too. For init, the account is settled first, then directories, logs,
// lists, filter and secret are made, and the settings come last, only if all before them went
// well. For new, the header comes either from standard input or from options, and both routes end
// in newBug. Existing directories and files are accepted, so init can be run again on a directory
// that is partly made.
constexpr std::string_view kInitHelp =
    R"(  init DIR [--owner USER]
              Makes DIR with bugs/, captchas/, bugs/lastbug holding 0, the shipped word
              lists, the logs, the spam filter's DIR/filter/, the site's secret DIR/secret
              (32 random bytes, mode 0600) and DIR/settings with every setting at its default. Every file that is already there is kept as it is.
              Run as root, with --owner the new DIR belongs to USER (the web server's user,
              as www-data), and so does all that init makes in it; without it, a new DIR is
              root's.
)";

constexpr std::string_view kNewHelp =
    R"(  new DIR [--latin1] [--title TEXT] [--status TEXT] [--reporter TEXT] [--component TEXT]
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
)";

// How new waits for other filings: an admin at a terminal can wait longer than a web request.
constexpr std::chrono::milliseconds kFilingWait{60000};

// What new says on standard error when it reads the header from a terminal.
constexpr std::string_view kHeaderPrompt =
    "Type the bug header: up to six lines (title, status, reporter, component, date, details), "
    "then Ctrl-D.\n";

// Makes root (the data directory's path) for owner as root: the new or empty directory is given
// to owner, and so is the process. Returns the refusal or failure; nothing when init may go on.
std::optional<Outcome> makeOwnedDir(const std::string& root, const Owner& owner) {
  // st outlives the tests below: its st_uid decides whether the directory must change hands, so it
  // has to describe the directory as it is now.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (!store::makeDirs(root)) return failedWith(failureText(root, "cannot make the directory"));
    // The first stat failed and left no owner to compare, so st is filled again for the directory
    // just made.
    if (::stat(root.c_str(), &st) != 0) return failedWith(failureText(root, "cannot be used"));
    // The mode is set here because init will find the directory present and then leaves its mode
    // alone.
    if (::chmod(root.c_str(), kDataDirMode) != 0) {
      return failedWith(failureText(root, "cannot be made private"));
    }
  }
  std::vector<std::string> names;
  if (!store::listDir(root, names)) return failedWith(failureText(root, "cannot be listed"));
  if (st.st_uid != owner.uid) {
    // The chown below changes the directory itself and not its contents. Files already inside
    // would keep their old owner, so only an empty directory is handed over.
    if (!names.empty()) {
      return failedWith("init: " + root + " is not empty and belongs to root; give it to " +
                        accountText(owner) + " first (chown -R " + accountText(owner) + ": '" +
                        root + "')");
    }
    // This must come before becomeAccount, as giving a directory to another user takes root's
    // rights.
    if (::chown(root.c_str(), owner.uid, owner.gid) != 0) {
      return failedWith(failureText(root, "cannot be given to " + accountText(owner)));
    }
  }
  // From here on the process acts as the owner, so what init makes later needs no chown of its
  // own.
  if (std::string error = becomeAccount(owner); !error.empty()) {
    return failedWith("init: cannot act as " + accountText(owner) + ": " + error);
  }
  return std::nullopt;
}

// Sees to --owner USER: as root, the directory and the process are given to USER; otherwise
// vrelctl already acts as the directory's owner (or the caller), which must be USER.
std::optional<Outcome> takeOwner(std::string_view dir, std::string_view name) {
  std::string error;
  std::optional<Owner> owner = accountNamed(name, error);
  // An unknown account ends the command before anything on disk is touched.
  if (!owner) return usageError("init: --owner: " + error);
  std::string root = Paths(dir).at("");
  if (::geteuid() == 0) return makeOwnedDir(root, *owner);
  // The caller is already USER, so there is nothing to give away and no account to change.
  if (::geteuid() == owner->uid) return std::nullopt;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    return failedWith("init: " + root + " belongs to " +
                      accountText(accountOf(st.st_uid, st.st_gid)) + ", not " +
                      accountText(*owner) + "; nothing was changed");
  }
  return failedWith("init: --owner " + std::string(name) + " needs root, to give " + root + " to " +
                    accountText(*owner));
}

Outcome runInit(std::string_view dir, const std::vector<std::string_view>& args,
                std::int64_t /*now*/) {
  std::string error;
  std::optional<Args> options = parseArgs(args, {{"--owner"}, {}, false}, error);
  if (!options) return usageError("init: " + error);
  // Ownership comes before init because files belong to the account that creates them. Done
  // afterwards, each of them would have to be given away one by one.
  if (auto owner = options->options.find("--owner"); owner != options->options.end()) {
    if (std::optional<Outcome> refused = takeOwner(dir, owner->second)) return *refused;
  }
  Outcome made = init(dir, kShippedAdjectives, kShippedNouns);
  // Settings are added only to a complete directory; after a failure the Outcome of init is
  // returned with its messages unchanged.
  return made.status == kOk ? addSettings(dir) : made;
}

Outcome runNew(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  std::string error;
  std::optional<Args> options = parseArgs(
      args,
      {{"--title", "--status", "--reporter", "--component", "--details"}, {"--latin1"}, false},
      error);
  if (!options) return usageError("new: " + error);
  Encoding encoding = options->flags.contains("--latin1") ? Encoding::kLatin1 : Encoding::kUtf8;
  // Only options that carry a value count here. --latin1 is a flag, so "new DIR --latin1" still
  // reads the header from standard input and merely changes how its bytes are taken.
  if (options->options.empty()) {
    // The prompt goes to standard error, which leaves standard output with nothing but the bug's
    // id for a script to read.
    if (::isatty(0) == 1) writeAll(2, kHeaderPrompt);
    std::string input;
    if (!readAll(0, input)) return usageError("new: standard input cannot be read");
    HeaderText header = headerFromText(input, encoding);
    if (!header.error.empty()) return usageError("new: the header " + header.error);
    return newBug(dir, header.header);
  }
  BugFields fields;
  // Pairs each option with the field it fills. A new option needs a row here and its name in the
  // parseArgs list above, or it is refused or ignored.
  std::pair<const char*, std::string*> slots[] = {{"--title", &fields.title},
                                                  {"--status", &fields.status},
                                                  {"--reporter", &fields.reporter},
                                                  {"--component", &fields.component},
                                                  {"--details", &fields.details}};
  for (auto [name, slot] : slots) {
    auto found = options->options.find(name);
    // An option that was not given leaves its field as BugFields set it up.
    if (found == options->options.end()) continue;
    // Values are converted one at a time so that the error can name the option at fault. Nothing
    // has been filed yet, so a bad value leaves no trace.
    HeaderText line = lineFromValue(found->second, encoding);
    if (!line.error.empty()) {
      return usageError("new: the value of " + std::string(name) + " " + line.error);
    }
    *slot = std::move(line.header);
  }
  // The filing date has no option; it is made from now.
  return newBug(dir, headerFromFields(fields, now));
}

constexpr Command kCommands[] = {{"init", kInitHelp, runInit}, {"new", kNewHelp, runNew}};

}  // namespace

std::span<const Command> initCommands() { return kCommands; }

// A directory that cannot be made ends the run at once, since the files have nowhere to go.
// Failures after that only set the status and add a line, so one run reports every file that could
// not be made.
Outcome init(std::string_view dir, std::string_view adjectives, std::string_view nouns) {
  Outcome outcome;
  std::string root = Paths(dir).at("");
  struct stat st {};
  // Asked before the loop, because makeDirs would make the answer yes every time. After
  // makeOwnedDir it is false, and the mode was already set there.
  bool made = ::stat(root.c_str(), &st) != 0;
  // root stands first so that its mode is set before anything is put inside it.
  for (const std::string& path : {root, Paths(dir).bugs(), Paths(dir).captchas()}) {
    if (!store::makeDirs(path)) {
      outcome.err += failureText(path, "cannot make the directory") + "\n";
      outcome.status = kFailed;
      return outcome;
    }
    // Only the directory init made itself: an admin's own choice of mode is kept.
    if (made && path == root && ::chmod(root.c_str(), kDataDirMode) != 0) {
      outcome.err += failureText(root, "cannot be made private") + "\n";
      outcome.status = kFailed;
      return outcome;
    }
  }
  // The logs are made here, private, so that the first program to append does not make them
  // with the web server's umask.
  for (std::string_view log : {store::kPostLogName, store::kModLogName}) {
    std::string path = Paths(dir).at(log);
    // O_EXCL makes an existing log fail with EEXIST instead of being opened, so its mode and its
    // entries stay untouched.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, store::kLogMode);
    // Two cases in one test: a log that was opened fails only if closing it fails, and one that
    // was not opened fails only if the reason is something other than its being there already.
    if (fd >= 0 ? ::close(fd) != 0 : errno != EEXIST) {
      outcome.err += failureText(path, "cannot be made") + "\n";
      outcome.status = kFailed;
    }
  }
  // The last bug starts at 0 because ids count from 1: with 0 there is no bug yet.
  struct File {
    std::string_view name, bytes;
  } files[] = {
      {store::kLastBugName, "0\n"},
      {store::kAdjectivesName, adjectives},
      {store::kNounsName, nouns},
  };
  for (const File& file : files) {
    std::string path = Paths(dir).at(file.name);
    // errno must be read directly after writeFile, before another call can change it. EEXIST means
    // the file was already there and is kept.
    if (!store::writeFile(path, file.bytes, true) && errno != EEXIST) {
      outcome.err += failureText(path, "cannot be written") + "\n";
      outcome.status = kFailed;
    }
  }
  std::string error;
  // The result and the text are looked at separately: a text that comes with success is printed as
  // a warning and leaves the status as it was.
  if (!guard::makeFilter(Paths(dir).filter(), error)) outcome.status = kFailed;
  if (!error.empty()) outcome.err += "vrelctl: init: " + error + "\n";
  if (std::string secretError; !store::makeSecret(Paths(dir).secret(), secretError)) {
    outcome.err += "vrelctl: init: " + secretError + "\n";
    outcome.status = kFailed;
  }
  return outcome;
}

Outcome newBug(std::string_view dir, std::string_view header) {
  store::FiledBug filed = store::fileBug(dir, header, kFilingWait);
  // Without an id the output stays empty and the reason goes to the error text, so a caller never
  // takes a message for an id.
  if (!filed.id) return {kFailed, "", filed.error + "\n"};
  // A bug whose last directory sync failed is filed all the same: the warning says so.
  return {kOk, store::idText(*filed.id) + "\n", filed.warning.empty() ? "" : filed.warning + "\n"};
}

}  // namespace vrel::admin
