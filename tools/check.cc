// SPDX-License-Identifier: MIT
// vrelctl's check: walks the data directory and gathers one line per problem, from the word
// lists and the bug files to the settings, the bans, the logs and the moderation archive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "common/lines.h"
#include "common/number.h"
#include "guard/approve.h"
#include "guard/bans.h"
#include "guard/held.h"
#include "store/archive.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"
#include "store/wordlists.h"
#include "tools/admin.h"
#include "tools/bugtext.h"
#include "tools/command.h"
#include "tools/owner.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

using store::Paths;

constexpr std::string_view kCheckHelp =
    R"(  check DIR   Checks the word lists, bugs/lastbug, every bug file from 1 up to the id in it
              and the names in bugs/, and prints one line per problem: the file, the line and
              what is wrong. In bug files it reports control characters, which a terminal
              showing the file would act on, and bytes in the header that look like UTF-8.
              It also checks DIR/settings (a missing one, or a site.url on this machine,
              is a warning), DIR/bans, DIR/postlog, DIR/modlog and the moderation archive
              DIR/archive/ (both of its forms) with the record identity in DIR/records/, and
              names what a killed rewrite left (FILE.new, FILE.next, a plan: each with what to
              do) and the torn tails that notepost set aside (DIR/archive/BUG.torn). With a
              search index (DIR/index/), it names one that is damaged, incomplete or behind
              the bug files, with the reindex that mends it.
)";

// Most missing bug files that check names one by one before it sums up the rest.
constexpr std::int64_t kMaxMissingListed = 20;
// Most problem lines check prints for one log.
constexpr std::size_t kMaxLogProblems = 20;

std::string failure(std::string_view path, std::string_view what) {
  return store::failureText(path, what) + "\n";
}

// Returns the bug id that name stands for when it is a bug file's name: the canonical decimal
// text of an id, no sign or leading zero.
std::optional<std::int64_t> bugIdOf(std::string_view name) {
  std::size_t end = 0;
  std::optional<std::int64_t> id = scanInt64(name, &end);
  if (!id || end != name.size() || store::idText(*id) != name) return std::nullopt;
  return id;
}

// What a whole-file rewrite writes beside the file before renaming it over it.
constexpr std::string_view kTempSuffix = ".new";

// Returns the line for path, the new copy of a file that a rewrite killed before its rename left:
// the file itself still holds what it held, so the copy goes.
std::string leftover(const std::string& path) {
  std::string_view replaced = std::string_view(path).substr(0, path.size() - kTempSuffix.size());
  return path + ": left by a rewrite of " + std::string(replaced) +
         " that ended early, which still holds what it held; remove it (rm '" + path +
         "') when no vrelctl is running\n";
}

// Returns true for "<id>.next": the new bytes that a planned rewrite puts in place of a file.
bool isNextOfBug(std::string_view name) {
  if (!name.ends_with(store::kNextSuffix)) return false;
  name.remove_suffix(store::kNextSuffix.size());
  if (name.ends_with(".bug")) name.remove_suffix(4);
  return bugIdOf(name).has_value();
}

// The checks of check: problem lines gathered for standard output.
class Checker {
 public:
  explicit Checker(std::string_view dir) : dir_(dir) {}

  // Checks the two word lists against the rules that make every captcha drawable, safe to name
  // a file after and answerable.
  void wordLists() {
    std::string adjectivesPath = Paths(dir_).adjectives();
    std::string nounsPath = Paths(dir_).nouns();
    std::string adjectives, nouns;
    bool readable = true;
    for (auto [path, bytes] :
         {std::pair{&adjectivesPath, &adjectives}, std::pair{&nounsPath, &nouns}}) {
      if (!store::readFile(*path, *bytes)) {
        out_ += failure(*path, "cannot be read");
        readable = false;
      }
    }
    if (!readable) return;
    // Each problem names its list by its name in the data directory.
    for (const std::string& problem : store::checkWordLists(adjectives, nouns)) {
      out_ += Paths(dir_).at(problem);
      out_ += '\n';
    }
  }

  void captchaDir() {
    std::string path = Paths(dir_).captchasFolder();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out_ += failure(path, "cannot be used");
    } else if (!S_ISDIR(st.st_mode)) {
      out_ += path + ": not a directory\n";
    }
  }

  // Checks bugs/lastbug; returns the highest id, nothing when it holds none.
  std::optional<std::int64_t> lastBug() {
    std::string path = Paths(dir_).lastBug();
    std::string bytes;
    if (!store::readFile(path, bytes)) {
      out_ += failure(path, "cannot be read");
      return std::nullopt;
    }
    store::LastBugText last = store::parseLastBug(bytes);
    if (!last.problem.empty()) {
      out_ += problemLine(path, Problem{1, std::string(last.problem)});
      return std::nullopt;
    }
    return last.id;
  }

  // Checks the names in bugs/ and every bug file from 1 to highest (when known).
  void bugs(std::optional<std::int64_t> highest) {
    std::string bugDir = Paths(dir_).bugsFolder();
    std::vector<std::string> names;
    if (!store::listDir(bugDir, names)) {
      out_ += failure(bugDir, "cannot be listed");
      return;
    }
    std::vector<std::int64_t> ids;
    std::vector<std::string> strays;
    for (const std::string& name : names) {
      std::string rel = std::string(store::kBugsName) + "/" + name;
      if (rel == store::kLastBugName || rel == store::kBugLockName ||
          rel == store::kLastBugTempName || rel == store::kNewBugTempName) {
        continue;
      }
      std::optional<std::int64_t> id = bugIdOf(name);
      if (id && highest && *id >= 1 && *id <= *highest) {
        ids.push_back(*id);
      } else if (id && *id >= 1) {
        if (highest) {
          strays.push_back(bugDir + name + ": above the highest bug id in " +
                           std::string(store::kLastBugName) + " (" + store::idText(*highest) +
                           "), so it is never shown\n");
        }
      } else if (isNextOfBug(name)) {
        continue;  // checkIdentities reports it with what to do
      } else if (name.ends_with(kTempSuffix) &&
                 bugIdOf(std::string_view(name).substr(0, name.size() - kTempSuffix.size()))) {
        strays.push_back(leftover(bugDir + name));
      } else {
        strays.push_back(bugDir + name +
                         ": not a bug file's name (an id from 1 up, "
                         "without sign or leading zero), so no list shows it\n");
      }
    }
    std::sort(ids.begin(), ids.end());
    if (highest) {
      std::int64_t expected = 1;
      for (std::int64_t id : ids) {
        missing(bugDir, expected, id - 1, *highest);
        bugFile(bugDir + store::idText(id));
        expected = id + 1;
      }
      missing(bugDir, expected, *highest, *highest);
      if (missingCount_ > kMaxMissingListed) {
        out_ += bugDir + ": " + std::to_string(missingCount_ - kMaxMissingListed) +
                " more bug files up to " + store::idText(*highest) + " are missing\n";
      }
    }
    for (const std::string& line : strays) out_ += line;
  }

  const std::string& out() const { return out_; }

 private:
  // Reports the ids from first to last, which have no bug file.
  void missing(const std::string& bugDir, std::int64_t first, std::int64_t last,
               std::int64_t highest) {
    for (std::int64_t id = first; id <= last; ++id) {
      if (++missingCount_ > kMaxMissingListed) {
        missingCount_ += last - id;
        return;
      }
      out_ += bugDir + store::idText(id) + ": missing, although " +
              std::string(store::kLastBugName) + " holds " + store::idText(highest) + "\n";
    }
  }

  void bugFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out_ += path + ": not a regular file\n";
      return;
    }
    std::string bytes;
    if (!store::readFile(path, bytes)) {
      out_ += failure(path, "cannot be read");
      return;
    }
    for (const Problem& problem : checkBugText(bytes)) out_ += problemLine(path, problem);
  }

  std::string_view dir_;
  std::string out_;
  std::int64_t missingCount_ = 0;
};

// Appends "path:line: what" lines of a log whose lines isLine accepts.
template <typename Accept>
void checkLog(const std::string& path, Accept isLine, std::string& out) {
  std::string bytes;
  if (!store::readFile(path, bytes)) {
    if (errno != ENOENT) out += path + ": cannot be read: " + errnoText() + "\n";
    return;
  }
  std::size_t problems = 0;
  std::int64_t number = 0;
  forEachLine(bytes, [&](const TextLine& line) {
    ++number;
    std::string what;
    if (!line.ended) {
      what = "the last line has no line feed";
    } else if (!isLine(line.text)) {
      what = "not a line of this log";
    }
    if (what.empty()) return true;
    if (++problems > kMaxLogProblems) {
      out += path + ": further problems are not listed\n";
      return false;
    }
    out += path;
    out += ':' + std::to_string(number) + ": ";
    out += what;
    out += '\n';
    return true;
  });
}

bool isModLogLine(std::string_view line) { return store::parseModLogLine(line).has_value(); }

// Reports the new copies beside the files of the data directory itself (bans, the logs, the
// settings) that a rewrite killed before its rename left.
// Names each held post that stands in its bug already, or was filed as a bug: an approval that a
// crash cut short between the append (or filing) and the queue's file.
void checkHeld(std::string_view dir, std::string& out) {
  const std::string held = store::Paths(dir).heldFolder();
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(held, items, bad, error)) {
    out += error + "\n";
    return;
  }
  std::map<std::string, store::History> histories;
  for (const guard::HeldItem& item : items) {
    if (std::optional<std::int64_t> filed = guard::heldBugFiled(dir, item.post)) {
      out += held + item.id + ": filed as bug " + store::idText(*filed) +
             " already (an approval cut short); vrelctl approve takes it out of the queue\n";
    }
    if (item.post.kind != guard::HeldPost::Kind::kComment) continue;
    // Each bug read once, however many of its comments wait.
    auto [read, fresh] = histories.try_emplace(item.post.bug);
    if (fresh && !store::readHistory(dir, item.post.bug, read->second, error)) {
      read->second.entries.clear();
    }
    if (std::optional<std::uint64_t> serial =
            store::storedCopyOf(read->second, item.post.bytes, item.post.sent)) {
      out += held + item.id + ": stands in bug " + item.post.bug +
             " already (an approval cut short); vrelctl approve takes it out of the queue\n";
    }
  }
}

void checkLeftovers(std::string_view dir, std::string& out) {
  std::string root = store::Paths(dir).at("");
  std::vector<std::string> names;
  if (!store::listDir(root, names)) return;  // check() has said that the directory is unusable
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix))
      out += leftover(root + name);
  }
}

// Reports stand-ins of removed bugs whose copy is gone: restore-bug has nothing to put back.
void checkRemovedBugs(std::string_view dir, std::string& out) {
  std::string error;
  for (std::int64_t number : bugIds(dir, error)) {
    std::string id = store::idText(number);
    std::string path = store::Paths(dir).bug(number);
    std::string bytes;
    if (!store::readFile(path, bytes) || !store::isRemoved(bytes)) continue;
    struct stat st {};
    std::string copy = store::archivedBugPath(dir, id);
    if (::stat(copy.c_str(), &st) != 0) {
      out += path;
      out += ": removed, but " + copy + " that holds the bug is missing\n";
    }
  }
}

// Reports the names in archive/ that are no archive's, the copies of bugs that are not removed,
// archives of bugs that have no file and the torn tails that notepost set aside; adds to ids
// the bugs whose identity files checkIdentities must look at.
void checkArchives(std::string_view dir, std::vector<std::string>& ids, std::string& out) {
  checkRemovedBugs(dir, out);
  std::string folder = store::Paths(dir).archive();
  std::vector<std::string> names;
  if (!store::listDir(folder, names)) {
    if (errno != ENOENT) out += folder + ": cannot be listed: " + errnoText() + "\n";
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder;
    path += '/';
    path += name;
    std::string_view base = name;
    if (base.ends_with(kTempSuffix)) {
      out += leftover(path);
      continue;
    }
    bool next = base.ends_with(store::kNextSuffix);
    if (next) base.remove_suffix(store::kNextSuffix.size());
    bool torn = !next && base.ends_with(store::kTornSuffix);
    if (torn) base.remove_suffix(store::kTornSuffix.size());
    bool copy = !torn && base.ends_with(".bug");
    if (copy) base.remove_suffix(4);
    std::optional<std::string> id = bugIdArg(base);
    if (!id) {
      out += path + ": not an archive's name (a bug id, or a bug id and .bug or .torn)\n";
      continue;
    }
    ids.push_back(*id);
    if (next) continue;  // checkIdentity says whether recovery needs it
    std::string bugPath = store::Paths(dir).bug(*id);
    std::string bytes;
    if (torn) {
      out += path;
      out += ": the unfinished last comment record that notepost cut off ";
      out += bugPath;
      out += " before it appended (never acknowledged to its sender); look at it and remove it\n";
      continue;
    }
    if (!store::readFile(bugPath, bytes)) {
      if (errno == ENOENT) {
        out += path;
        out += ": bug " + *id + " does not exist (" + bugPath + ")\n";
      } else {
        out += store::failureText(bugPath, "cannot be read") + "\n";
      }
      continue;
    }
    if (copy && !store::isRemoved(bytes)) {
      out += path + ": bug " + *id +
             " is not removed; a hide-bug or restore-bug ended early (vrelctl restore-bug " +
             "drops the copy)\n";
    }
  }
}

// check's lines about who may use the files (tools/owner.h); warnings alone leave it kOk.
Outcome ownershipOutcome(std::string_view dir) {
  Outcome outcome{kOk, checkOwnership(dir), ""};
  forEachLine(outcome.out, [&outcome](const TextLine& line) {
    if (!line.text.starts_with("warning: ")) outcome.status = kFailed;
  });
  return outcome;
}

// Reports the problems of the record identity: records/ as a whole (checkRecords), and each bug
// of ids that records/ has no file of (an archive, or new bytes beside a bug file or copy).
void checkIdentities(std::string_view dir, std::vector<std::string> ids, std::string& out) {
  std::string bugDir = store::Paths(dir).bugsFolder();
  std::vector<std::string> names;
  if (store::listDir(bugDir, names)) {
    for (const std::string& name : names) {
      if (isNextOfBug(name)) ids.push_back(name.substr(0, name.size() - store::kNextSuffix.size()));
    }
  }
  store::checkRecords(dir, out);
  std::vector<std::string> covered;
  if (store::listDir(store::Paths(dir).records(), covered)) {
    for (std::string& name : covered) name = name.substr(0, name.find('.'));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    if (std::find(covered.begin(), covered.end(), id) != covered.end()) continue;
    struct stat st {};
    if (::stat(store::Paths(dir).bug(id).c_str(), &st) != 0) {
      continue;  // checkArchives has named it
    }
    store::checkIdentity(dir, id, out);
  }
}

Outcome runCheck(std::string_view dir, const std::vector<std::string_view>& args,
                 std::int64_t /*now*/) {
  if (std::optional<Outcome> extra = refuseExtra("check", args)) return *extra;
  return joinOutcomes(
      joinOutcomes(joinOutcomes(check(dir), checkModeration(dir)), checkSearchIndex(dir)),
      ownershipOutcome(dir));
}

constexpr Command kCommands[] = {{"check", kCheckHelp, runCheck}};

}  // namespace

Outcome check(std::string_view dir) {
  Outcome outcome;
  struct stat st {};
  std::string root = Paths(dir).at("");
  bool found = ::stat(root.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    if (found) errno = ENOTDIR;
    outcome.out = failure(root, "not a data directory");
    outcome.status = kFailed;
    return outcome;
  }
  Checker checker(dir);
  checker.wordLists();
  checker.captchaDir();
  checker.bugs(checker.lastBug());
  outcome.out = checker.out();
  outcome.status = outcome.out.empty() ? kOk : kFailed;
  return outcome;
}

std::span<const Command> checkCommands() { return kCommands; }

Outcome checkModeration(std::string_view dir) {
  std::string out = checkSettings(dir);
  std::string bytes;
  std::string bansPath = store::Paths(dir).bans();
  if (store::readFile(bansPath, bytes)) {
    for (const guard::BanProblem& problem : guard::parseBans(bytes).problems) {
      out += bansPath + ":" + std::to_string(problem.line) + ": " + problem.what + "\n";
    }
  } else if (errno != ENOENT) {
    out += bansPath + ": cannot be read: " + errnoText() + "\n";
  }
  checkLog(
      store::Paths(dir).postLog(),
      [](std::string_view line) { return store::parsePostLogLine(line).has_value(); }, out);
  checkLog(store::Paths(dir).modLog(), isModLogLine, out);
  std::vector<std::string> ids;
  checkArchives(dir, ids, out);
  checkIdentities(dir, std::move(ids), out);
  checkHeld(dir, out);
  checkLeftovers(dir, out);
  bool warningsOnly = true;
  forEachLine(out, [&warningsOnly](const TextLine& line) {
    if (!line.text.starts_with("warning: ")) warningsOnly = false;
  });
  return {warningsOnly ? kOk : kFailed, out, ""};
}

}  // namespace vrel::admin
