// SPDX-License-Identifier: MIT
// vrelctl's commands on the moderators file: moderator add sets a moderator's password (a bcrypt
// hash of it), moderator remove takes a moderator out, moderators lists the names. The file is
// rewritten whole under its own lock and keeps mode 0640.
#include "store/moderators.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/cgi.h"
#include "common/io.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/secret.h"
#include "tools/command.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

// Keeps the list of moderators who may use the desk, with a bcrypt hash in place of each password.
// Adding reads and hashes the password first and only then calls rewriteModerators, which add and
// remove share: it locks, parses, lets a callback edit the list and replaces the file. A change is
// logged only after the new file is in place. Listing just reads the file, without a lock.
constexpr std::string_view kModeratorHelp =
    R"(  moderator add DIR NAME
  moderator remove DIR NAME
  moderators DIR
              Adds a moderator of the desk (/cgi-bin/triage) or sets a new password, takes
              one out, lists them. NAME is 1 to 32 characters from A-Z a-z 0-9 . _ -. The
              password is read from standard input (its first line), twice and unshown from a
              terminal; DIR/moderators keeps a bcrypt hash of it, which the web server checks.
)";

// bcrypt's cost: 2^11 rounds, some 0.1 s on a current machine.
constexpr unsigned long kBcryptCost = 11;
// Counted in bytes. readLine may return one byte more than this, which is how add notices a
// password that is too long.
constexpr std::size_t kPasswordMax = 1024;

// Reads one line of standard input; from a terminal with a prompt and without echo. Returns
// nothing when it cannot be read.
std::optional<std::string> readLine(bool terminal, std::string_view prompt) {
  // Keeps the terminal's settings as they were found, so that they can be put back exactly,
  // whatever the user had set.
  termios saved{};
  if (terminal) {
    // The prompt goes to standard error, so standard output holds nothing but the command's
    // result.
    writeAll(2, prompt);
    if (::tcgetattr(0, &saved) != 0) return std::nullopt;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed before echo went off, so such input does not become
    // part of the password.
    if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  }
  std::string line;
  bool ok = true;
  for (;;) {
    char c = 0;
    // Reading byte by byte takes nothing beyond the line feed. End of input ends the line as well,
    // so a password piped without a final line feed is accepted, and empty input gives an empty
    // string, which add refuses.
    ssize_t n = readSome(0, &c, 1);
    if (n < 0) ok = false;
    if (n <= 0 || c == '\n') break;
    // The rest of an overlong line is read but not kept. Up to 1025 bytes are stored, so the
    // result is seen to exceed 1024 and is not quietly cut to a password the user never chose.
    if (line.size() > kPasswordMax) continue;
    line += c;
  }
  // A failed read comes through here too, before the return below; otherwise the shell would be
  // left without echo. The line feed stands in for the one the user typed unseen.
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    writeAll(2, "\n");
  }
  if (!ok) return std::nullopt;
  // Input with CRLF line ends would otherwise give a password with a carriage return that nobody
  // can type at a login.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns the bcrypt hash of password, or nothing when libcrypt cannot make one.
std::optional<std::string> hashOf(const std::string& password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // With a null pointer and length 0 for the random bytes, libcrypt takes them from the system
  // itself, so the same password gets another salt each time.
  if (crypt_gensalt_rn("$2y$", kBcryptCost, nullptr, 0, salt.data(), salt.size()) == nullptr) {
    return std::nullopt;
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt.data(), &data, sizeof data);
  // libcrypt can report failure by null or by a string that begins with '*', which must not be
  // stored as a hash.
  if (hash == nullptr || hash[0] == '*') return std::nullopt;
  // The hash lies inside data, so it has to be copied before data is wiped.
  std::string text(hash);
  ::explicit_bzero(&data, sizeof data);
  if (!store::isModeratorHash(text)) return std::nullopt;
  return text;
}

// Rewrites DIR/moderators under its lock by change, which edits the list and returns an error
// line (empty to go on). Returns an error line, empty on success.
template <typename Change>
std::string rewriteModerators(std::string_view dir, Change&& change) {
  constexpr std::string_view kUntouched = "; nothing was changed";
  store::LockedFile lock;
  std::string lockPath = store::Paths(dir).moderatorsLock();
  // This separate lock is taken before the file's own and held until the function returns, so that
  // reading, editing and replacing are one step to other rewriters. Keep the order: the reverse
  // elsewhere could make two commands wait for each other.
  store::LockedFile::Opened opened = lock.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
  if (opened != store::LockedFile::Opened::kLocked) {
    return store::lockFailureText(lockPath, opened) + std::string(kUntouched);
  }
  store::LockedFile file;
  std::string path = store::Paths(dir).moderators();
  opened = file.open(path, O_RDWR | O_CREAT, kAdminLockWait, store::kModeratorsMode);
  if (opened != store::LockedFile::Opened::kLocked) {
    return store::lockFailureText(path, opened) + std::string(kUntouched);
  }
  std::string bytes;
  // A mode given at opening counts only for a file that is created, so an existing one is set
  // right here.
  if (::fchmod(file.fd(), store::kModeratorsMode) != 0 || !file.readAll(bytes)) {
    return store::failureText(path, "cannot be read") + std::string(kUntouched);
  }
  store::ParsedModerators parsed = store::parseModerators(bytes);
  // The new file is made from the parsed list alone, so a line that was not understood would be
  // lost. The rewrite is refused instead, naming the first such line.
  if (!parsed.badLines.empty()) {
    return path + ":" + std::to_string(parsed.badLines.front()) +
           ": not a moderator's line (NAME:$2y$HASH)" + std::string(kUntouched);
  }
  // The callback can still refuse at this point, as remove does for an unknown name, and the
  // moderators' list then stays as it was.
  if (std::string refused = change(parsed.moderators); !refused.empty()) return refused;
  std::string error;
  if (!file.replace(store::moderatorsText(parsed.moderators), error)) return error;
  return "";
}

Outcome add(std::string_view dir, std::string_view name, std::int64_t now) {
  // The password is asked for twice only at a terminal, where a slip goes unseen; piped input is
  // read once.
  bool terminal = ::isatty(0) == 1;
  std::optional<std::string> password = readLine(terminal, "Password: ");
  if (!password) return failedWith("moderator add: standard input cannot be read");
  if (terminal) {
    std::optional<std::string> again = readLine(true, "Again: ");
    bool same = again && *again == *password;
    if (again) ::explicit_bzero(again->data(), again->size());
    if (!same) return usageError("moderator add: the two passwords differ; nothing was changed");
  }
  if (password->empty()) return usageError("moderator add: the password is empty");
  if (password->size() > kPasswordMax) return usageError("moderator add: the password is too long");
  // The slow hashing is done before any lock is taken, so other commands do not wait for it.
  std::optional<std::string> hash = hashOf(*password);
  ::explicit_bzero(password->data(), password->size());
  if (!hash) return failedWith("moderator add: libcrypt made no bcrypt hash: " + errnoText());
  bool replaced = false;
  std::string error = rewriteModerators(dir, [&](std::vector<store::Moderator>& list) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const store::Moderator& m) { return m.name == name; });
    // Remembered outside the callback because the message and the log entry both depend on it: an
    // existing name gets a new hash in its place, a new one goes to the end of the list.
    replaced = found != list.end();
    if (replaced) {
      found->hash = *hash;
    } else {
      list.push_back({std::string(name), *hash});
    }
    return std::string();
  });
  if (!error.empty()) return failedWith("moderator add: " + error);
  Outcome outcome;
  outcome.out = std::string(replaced ? "new password for moderator " : "added moderator ") +
                std::string(name) + "\n";
  appendModLog(dir, now, replaced ? "moderator-password" : "moderator-add", "", 1, outcome);
  // The desk's tokens need the secret; made now so that no CGI program ever has to.
  if (std::string secretError; !store::makeSecret(store::Paths(dir).secret(), secretError)) {
    // The moderator is already stored, so the success line stays in out and only the status shows
    // that something is left to do.
    outcome.status = kFailed;
    outcome.err += "vrelctl: " + secretError + " (the desk cannot act until it is there)\n";
  }
  return outcome;
}

Outcome remove(std::string_view dir, std::string_view name, std::int64_t now) {
  std::string error = rewriteModerators(dir, [&](std::vector<store::Moderator>& list) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const store::Moderator& m) { return m.name == name; });
    if (found == list.end()) return "no moderator " + std::string(name) + "; nothing was changed";
    list.erase(found);
    return std::string();
  });
  if (!error.empty()) return failedWith("moderator remove: " + error);
  Outcome outcome;
  outcome.out = "removed moderator " + std::string(name) + "\n";
  appendModLog(dir, now, "moderator-remove", "", 1, outcome);
  return outcome;
}

Outcome runModerator(std::string_view dir, const std::vector<std::string_view>& args,
                     std::int64_t now) {
  // args holds the action and the name, since DIR comes separately. A name may contain '-', but
  // one that begins with it is refused, as it would look like an option.
  if (args.size() != 2 || args[1].starts_with("-")) {
    return usageError("moderator: give add or remove, DIR and NAME");
  }
  std::string_view action = args[0];
  std::string_view name = args[1];
  if (!store::isModeratorName(name)) {
    return usageError("moderator: a name is 1 to 32 characters from A-Z a-z 0-9 . _ -");
  }
  if (action == "add") return add(dir, name, now);
  if (action == "remove") return remove(dir, name, now);
  return usageError("moderator: give add or remove, not '" + std::string(action) + "'");
}

Outcome runModerators(std::string_view dir, const std::vector<std::string_view>& args,
                      std::int64_t) {
  if (std::optional<Outcome> extra = refuseExtra("moderators", args)) return *extra;
  std::string path = store::Paths(dir).moderators();
  std::string bytes;
  bool existed = false;
  std::string error;
  if (!readOptional(path, bytes, existed, error)) return failedWith("moderators: " + error);
  store::ParsedModerators parsed = store::parseModerators(bytes);
  Outcome outcome;
  for (const store::Moderator& m : parsed.moderators) outcome.out += m.name + "\n";
  // Bad lines are reported after the good names and make the command fail, but do not hide them,
  // while a rewrite stops at the first one.
  for (std::size_t line : parsed.badLines) {
    outcome.status = kFailed;
    outcome.err += path + ":" + std::to_string(line) + ": not a moderator's line\n";
  }
  return outcome;
}

// Both commands share one help text. The last two values are set for moderator alone, whose action
// word stands before DIR on the command line.
constexpr Command kCommands[] = {{"moderator", kModeratorHelp, runModerator, nullptr, true},
                                 {"moderators", kModeratorHelp, runModerators}};

}  // namespace

std::span<const Command> moderatorCommands() { return kCommands; }

}  // namespace vrel::admin
