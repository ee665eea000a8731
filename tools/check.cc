// SPDX-License-Identifier: MIT
// The admin tool's check command: walks the data directory and gathers one line per problem.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/number.h"
#include "store/files.h"
#include "store/store.h"
#include "store/wordlists.h"
#include "tools/admin.h"
#include "tools/bugtext.h"

namespace vrel::admin {
namespace {

using store::inDir;

// Most missing bug files that check names one by one before it sums up the rest.
constexpr std::int64_t kMaxMissingListed = 20;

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

// The checks of check: problem lines gathered for standard output.
class Checker {
 public:
  explicit Checker(std::string_view dir) : dir_(dir) {}

  // Checks the two word lists against the rules that make every captcha drawable, safe to name
  // a file after and answerable.
  void wordLists() {
    std::string adjectivesPath = inDir(dir_, store::kAdjectivesName);
    std::string nounsPath = inDir(dir_, store::kNounsName);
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
      out_ += inDir(dir_, problem);
      out_ += '\n';
    }
  }

  void captchaDir() {
    std::string path = inDir(dir_, std::string(store::kCaptchasName) + "/");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out_ += failure(path, "cannot be used");
    } else if (!S_ISDIR(st.st_mode)) {
      out_ += path + ": not a directory\n";
    }
  }

  // Checks bugs/lastbug; returns the highest id, nothing when it holds none.
  std::optional<std::int64_t> lastBug() {
    std::string path = inDir(dir_, store::kLastBugName);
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
    std::string bugDir = inDir(dir_, std::string(store::kBugsName) + "/");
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

}  // namespace

Outcome check(std::string_view dir) {
  Outcome outcome;
  struct stat st {};
  std::string root = inDir(dir, "");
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

}  // namespace vrel::admin
