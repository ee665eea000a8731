// SPDX-License-Identifier: MIT
// The admin tool's commands: init, new, sweep and check.
#include "tools/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/cgi.h"
#include "common/number.h"
#include "store/store.h"
#include "store/wordlists.h"
#include "tools/bugtext.h"

namespace vrel::admin {
namespace {

// Most missing bug files that check names one by one before it sums up the rest.
constexpr std::int64_t kMaxMissingListed = 20;

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; returns false if the close reported an error.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Returns "path: what: <reason of errno>" with a line feed.
std::string failure(std::string_view path, std::string_view what) {
  std::string text(path);
  text += ": ";
  text += what;
  text += ": ";
  text += std::strerror(errno);
  text += '\n';
  return text;
}

// Returns "path:line: what" (or "path: what" for line 0) with a line feed.
std::string problemLine(std::string_view path, const Problem& problem) {
  std::string text(path);
  if (problem.line > 0) {
    text += ':';
    text += std::to_string(problem.line);
  }
  text += ": ";
  text += problem.what;
  text += '\n';
  return text;
}

// Reads the whole file at path into bytes. Returns false with errno set when it cannot.
bool readFile(const std::string& path, std::string& bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  bytes.clear();
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.append(block, static_cast<std::size_t>(n));
  }
}

// Writes bytes into a new or emptied file at path and makes them durable. With exclusive, an
// existing file is an error (EEXIST) and is left alone. On failure nothing is left at path that
// this call made, and errno tells why.
bool writeFile(const std::string& path, std::string_view bytes, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (!fd.ok()) return false;
  if (writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close()) return true;
  int error = errno;
  ::unlink(path.c_str());
  errno = error;
  return false;
}

// Makes the directory at path unless there is one. Returns false with errno set when it cannot.
bool makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

// Makes the directory at path with its missing parents, as mkdir -p does.
bool makeDirs(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!makeDir(path.substr(0, slash))) return false;
  }
  return path.ends_with('/') || makeDir(path);
}

// Makes the directory that holds path durable, so that a rename or link into it survives a
// crash. Failures are not reported: the file is in place either way.
void syncDirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

// Returns the bug id that name stands for when it is a bug file's name: the canonical decimal
// text of an id, no sign or leading zero.
std::optional<std::int64_t> bugIdOf(std::string_view name) {
  std::size_t end = 0;
  std::optional<std::int64_t> id = scanInt64(name, &end);
  if (!id || end != name.size() || store::idText(*id) != name) return std::nullopt;
  return id;
}

// The names of the entries of the directory at path, sorted. Returns false with errno set when
// it cannot be read.
bool listDir(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  ::closedir(dir);
  errno = error;
  std::sort(names.begin(), names.end());
  return error == 0;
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
      if (!readFile(*path, *bytes)) {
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
    if (!readFile(path, bytes)) {
      out_ += failure(path, "cannot be read");
      return std::nullopt;
    }
    LastBug last = readLastBug(bytes);
    if (last.problem) {
      out_ += problemLine(path, *last.problem);
      return std::nullopt;
    }
    return last.id;
  }

  // Checks the names in bugs/ and every bug file from 1 to highest (when known).
  void bugs(std::optional<std::int64_t> highest) {
    std::string bugDir = inDir(dir_, std::string(store::kBugsName) + "/");
    std::vector<std::string> names;
    if (!listDir(bugDir, names)) {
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
    if (!readFile(path, bytes)) {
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

std::string inDir(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

Outcome init(std::string_view dir, std::string_view adjectives, std::string_view nouns) {
  Outcome outcome;
  std::string root = inDir(dir, "");
  for (const std::string& path :
       {root, inDir(dir, store::kBugsName), inDir(dir, store::kCaptchasName)}) {
    if (!makeDirs(path)) {
      outcome.err += failure(path, "cannot make the directory");
      outcome.status = kFailed;
      return outcome;
    }
  }
  struct File {
    std::string_view name, bytes;
  } files[] = {
      {store::kLastBugName, "0\n"},
      {store::kAdjectivesName, adjectives},
      {store::kNounsName, nouns},
  };
  for (const File& file : files) {
    std::string path = inDir(dir, file.name);
    if (!writeFile(path, file.bytes, true) && errno != EEXIST) {
      outcome.err += failure(path, "cannot be written");
      outcome.status = kFailed;
    }
  }
  return outcome;
}

Outcome newBug(std::string_view dir, std::string_view header) {
  Outcome outcome;
  outcome.status = kFailed;
  std::string lockPath = inDir(dir, store::kBugLockName);
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.ok()) {
    outcome.err = failure(lockPath, "cannot open the lock");
    return outcome;
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      outcome.err = failure(lockPath, "cannot take the lock");
      return outcome;
    }
  }

  std::string lastPath = inDir(dir, store::kLastBugName);
  std::string lastBytes;
  if (!readFile(lastPath, lastBytes)) {
    outcome.err = failure(lastPath, "cannot be read (vrelctl init makes it)");
    return outcome;
  }
  LastBug last = readLastBug(lastBytes);
  if (last.problem) {
    outcome.err = problemLine(lastPath, *last.problem);
    return outcome;
  }
  if (last.id == std::numeric_limits<std::int64_t>::max()) {
    outcome.err = lastPath + ": holds the highest id there can be\n";
    return outcome;
  }
  std::string id = store::idText(last.id + 1);

  // The bug file appears whole under its name: a new comment can only ever be appended after the
  // header, and link() never replaces a file that is there.
  std::string tempPath = inDir(dir, store::kNewBugTempName);
  std::string bugPath = inDir(dir, store::bugName(last.id + 1));
  if (!writeFile(tempPath, header, false)) {
    outcome.err = failure(tempPath, "cannot be written");
    return outcome;
  }
  if (::link(tempPath.c_str(), bugPath.c_str()) != 0) {
    if (errno == EEXIST) {
      outcome.err = bugPath + ": already there, although " + lastPath + " holds " +
                    store::idText(last.id) + "; look at it and raise " +
                    std::string(store::kLastBugName) + " by hand\n";
    } else {
      outcome.err = failure(bugPath, "cannot be made");
    }
    ::unlink(tempPath.c_str());
    return outcome;
  }
  ::unlink(tempPath.c_str());

  std::string lastTemp = inDir(dir, store::kLastBugTempName);
  if (!writeFile(lastTemp, id + "\n", false) || ::rename(lastTemp.c_str(), lastPath.c_str()) != 0) {
    outcome.err = failure(lastPath, "cannot be raised to " + id);
    ::unlink(lastTemp.c_str());
    ::unlink(bugPath.c_str());
    return outcome;
  }
  syncDirOf(lastPath);
  outcome.out = id + "\n";
  outcome.status = kOk;
  return outcome;
}

Outcome sweep(std::string_view dir, std::int64_t olderThan, std::int64_t now) {
  Outcome outcome;
  std::string captchas = inDir(dir, std::string(store::kCaptchasName) + "/");
  std::vector<std::string> names;
  if (!listDir(captchas, names)) {
    outcome.err = failure(captchas, "cannot be listed");
    outcome.status = kFailed;
    return outcome;
  }
  for (const std::string& name : names) {
    // Pictures, answer files, and the temporary answer files of captcha runs that ended early.
    if (!name.ends_with(store::kImageSuffix) && !name.ends_with(store::kAnswerSuffix) &&
        !name.starts_with(store::kAnswerTempPrefix)) {
      continue;
    }
    std::string path = captchas + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_mtime) <= olderThan) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      outcome.err += failure(path, "cannot be removed");
      outcome.status = kFailed;
    }
  }
  return outcome;
}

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
