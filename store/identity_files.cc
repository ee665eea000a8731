// SPDX-License-Identifier: MIT
// Record identity on disk: reading a bug's files, the planned rewrite and its recovery, the
// append of a sidecar line, and check. The protocol is described in identity.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/cgi.h"
#include "common/io.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::store {
namespace {

constexpr std::string_view kPlanMagic = "vrel-plan 1\n";
constexpr std::string_view kCreateSuffix = ".new";
// Times readHistory reads again when a rewrite renamed a file while it read.
constexpr int kReadTries = 3;
// Bytes of a sidecar's end that the appender reads for its last line.
constexpr std::size_t kTailBytes = 4096;

std::string bugFilePath(std::string_view dir, std::string_view id) {
  return inDir(dir, std::string(kBugsName) + "/" + std::string(id));
}

// The files a plan may name, by the word it names them with.
enum class Part { kBug, kCopy, kSidecar, kArchive };
constexpr std::pair<Part, std::string_view> kParts[] = {{Part::kBug, "bug"},
                                                        {Part::kCopy, "copy"},
                                                        {Part::kSidecar, "sidecar"},
                                                        {Part::kArchive, "archive"}};

std::string_view partWord(Part part) {
  for (auto [p, word] : kParts) {
    if (p == part) return word;
  }
  return "";
}

std::string partPath(std::string_view dir, std::string_view id, Part part) {
  switch (part) {
    case Part::kBug:
      return bugFilePath(dir, id);
    case Part::kCopy:
      return archivedBugPath(dir, id);
    case Part::kSidecar:
      return sidecarPath(dir, id);
    case Part::kArchive:
      return archivePath(dir, id);
  }
  return "";
}

struct Step {
  bool drop = false;
  Part part = Part::kBug;
  std::uint64_t length = 0;
  std::uint64_t key = 0;
  std::string bytes;  // the new bytes, while the rewrite that made the plan runs
};

struct Plan {
  std::uint64_t oldLength = 0;  // the bug file's record bytes as the rewrite read them
  std::uint64_t oldKey = 0;
  std::vector<Step> steps;
};

std::string hex(std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (std::size_t i = 16; i-- > 0; key >>= 4) text[i] = kHex[key & 0xF];
  return text;
}

std::string planText(const Plan& plan) {
  std::string text(kPlanMagic);
  text += "old " + std::to_string(plan.oldLength) + " " + hex(plan.oldKey) + "\n";
  for (const Step& step : plan.steps) {
    std::string line = step.drop ? "drop " : "put ";
    line.append(partWord(step.part));
    if (!step.drop) {
      line += ' ';
      line += std::to_string(step.length);
      line += ' ';
      line += hex(step.key);
    }
    text += line + "\n";
  }
  return text;
}

template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t space = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

std::optional<Plan> parsePlan(std::string_view text, std::string& error) {
  Plan plan;
  if (!text.starts_with(kPlanMagic)) {
    error = "line 1: not a rewrite's plan";
    return std::nullopt;
  }
  std::size_t at = kPlanMagic.size();
  for (std::size_t line = 2; at < text.size(); ++line) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      error = "line " + std::to_string(line) + ": cut short";
      return std::nullopt;
    }
    std::vector<std::string_view> w = words(text.substr(at, lf - at));
    at = lf + 1;
    bool good = false;
    if (line == 2) {
      good = w.size() == 3 && w[0] == "old" && number(w[1], plan.oldLength) && w[2].size() == 16 &&
             number(w[2], plan.oldKey, 16);
    } else if (w.size() >= 2 && (w[0] == "put" || w[0] == "drop")) {
      Step step;
      step.drop = w[0] == "drop";
      auto part = std::find_if(std::begin(kParts), std::end(kParts),
                               [&](const auto& p) { return p.second == w[1]; });
      good = part != std::end(kParts);
      if (good) step.part = part->first;
      if (good && step.drop) {
        good = w.size() == 2;
      } else if (good) {
        good = w.size() == 4 && number(w[2], step.length) && w[3].size() == 16 &&
               number(w[3], step.key, 16);
      }
      if (good) plan.steps.push_back(step);
    }
    if (!good) {
      error = "line " + std::to_string(line) + ": not a step of a plan";
      return std::nullopt;
    }
  }
  if (at == kPlanMagic.size()) {
    error = "line 2: no \"old\" line";
    return std::nullopt;
  }
  return plan;
}

// Reads a file that may be missing. Returns false with error set when it is there but cannot
// be read.
bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error) {
  existed = readFile(path, bytes);
  if (existed) return true;
  bytes.clear();
  if (errno == ENOENT) return true;
  error = failureText(path, "cannot be read");
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The length of a bug file's six header lines; nothing when it has fewer.
std::optional<std::size_t> headerLength(std::string_view bytes) {
  std::size_t at = 0;
  for (int i = 0; i < kHeaderLines; ++i) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    at = lf + 1;
  }
  return at;
}

// The whole records at the start of bytes (record bytes, after the header); rest gets how many
// bytes after them are not a whole record.
std::vector<std::string> wholeRecords(std::string_view bytes, std::size_t* rest = nullptr) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] == '\n') {
    std::size_t end = at;
    bool whole = true;
    for (int i = 0; i < kRecordLineFeeds && whole; ++i) {
      end = bytes.find('\n', i == 0 ? end : end + 1);
      whole = end != std::string_view::npos;
    }
    if (!whole) break;
    records.emplace_back(bytes.substr(at, end + 1 - at));
    at = end + 1;
  }
  if (rest != nullptr) *rest = bytes.size() - at;
  return records;
}

// Makes the folder name of dir unless it is there, syncing dir when it made it.
bool makeFolder(std::string_view dir, std::string_view name, std::string& error) {
  std::string path = inDir(dir, name);
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (syncDirectoryOf(path)) return true;
    error = failureText(path, "made, but its folder cannot be synced");
    return false;
  }
  if (errno == EEXIST) return true;
  error = failureText(path, "cannot be made");
  return false;
}

// Writes bytes to path (new or emptied) with the bug file's mode and, for root, its owner, and
// syncs it. Removes it again on failure.
bool writeSynced(const std::string& path, std::string_view bytes, const struct stat& like,
                 std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  like.st_mode & 07777);
  if (fd < 0) {
    error = failureText(path, "cannot be made");
    return false;
  }
  // An admin who runs the tool as root must not leave a file the web server cannot append to.
  bool written = (::geteuid() != 0 || ::fchown(fd, like.st_uid, like.st_gid) == 0) &&
                 ::fchmod(fd, like.st_mode & 07777) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (!written) error = failureText(path, "cannot be written");
  if (::close(fd) != 0 && written) {
    error = failureText(path, "cannot be closed");
    written = false;
  }
  if (!written) ::unlink(path.c_str());
  return written;
}

// Renames from over to and syncs to's folder; renamed tells whether the rename was made.
bool renameSynced(const std::string& from, const std::string& to, std::string& error,
                  bool* renamed = nullptr) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = failureText(to, "cannot be replaced");
    return false;
  }
  if (renamed != nullptr) *renamed = true;
  if (!syncDirectoryOf(to)) {
    error = failureText(to, "replaced, but its folder cannot be synced");
    return false;
  }
  return true;
}

bool removeSynced(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = failureText(path, "cannot be removed");
    return false;
  }
  if (!syncDirectoryOf(path)) {
    error = failureText(path, "removed, but its folder cannot be synced");
    return false;
  }
  return true;
}

// Checks that the file in place (its .next gone) is what step put there; for the bug file, the
// new bytes followed by whatever was appended since.
bool inPlace(const std::string& path, const Step& step, std::string& error) {
  std::string bytes;
  if (!readFile(path, bytes)) {
    error = failureText(path, "cannot be read");
    return false;
  }
  bool prefix = step.part == Part::kBug;
  if ((prefix ? bytes.size() < step.length : bytes.size() != step.length) ||
      recordHash(std::string_view(bytes).substr(0, step.length)) != step.key) {
    error = path + ": holds neither what the plan puts there nor " + path + kNextSuffix.data() +
            "; a rewrite's plan cannot be completed by guessing: look at both by hand";
    return false;
  }
  return true;
}

// Makes the bug file's .next its new bytes followed by the records appended to the old bug
// file since the plan was made, so that the rename keeps them. Done again after a crash, it
// gives the same bytes.
bool carryAppends(const LockedFile& bug, const std::string& next, const Step& step,
                  const Plan& plan, std::string& error) {
  std::string bytes;
  if (!bug.readAll(bytes)) {
    error = failureText(bug.path(), "cannot be read");
    return false;
  }
  std::optional<std::size_t> head = headerLength(bytes);
  std::string_view records = std::string_view(bytes).substr(head.value_or(bytes.size()));
  if (!head || records.size() < plan.oldLength ||
      recordHash(records.substr(0, plan.oldLength)) != plan.oldKey) {
    error = bug.path() + ": its comments are not those the plan was made from; a rewrite's plan " +
            "cannot be completed by guessing: look at it and " + next + " by hand";
    return false;
  }
  std::string_view appended = records.substr(plan.oldLength);
  int fd = ::open(next.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(step.length)) == 0 &&
                 ::lseek(fd, 0, SEEK_END) >= 0 && writeAll(fd, appended) && ::fsync(fd) == 0;
  if (!written) error = failureText(next, "cannot be written");
  if (fd >= 0 && ::close(fd) != 0 && written) {
    error = failureText(next, "cannot be closed");
    written = false;
  }
  return written;
}

// Makes the steps of plan; with trusted, the .next files are the ones this process has just
// written. Stops after steps when given; removes the plan (when planned) after the last.
Durable runPlan(std::string_view dir, std::string_view id, const LockedFile& bug, const Plan& plan,
                bool trusted, bool planned, std::optional<std::size_t> steps) {
  Durable done;
  // The new bug file is locked before it takes the path, until the plan is gone: an appender
  // that opens the path after the rename waits for the whole rewrite, so that its comment's
  // identity line is never written while the plan is left (the rewrite's lock is on the old
  // file only). Nobody else can know the new file before the rename, so this second lock
  // never makes anyone wait in a circle.
  std::optional<Fd> newBugLock;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (steps && i >= *steps) return done;
    const Step& step = plan.steps[i];
    std::string path = partPath(dir, id, step.part);
    if (step.drop) {
      if (exists(path)) {
        if (!removeSynced(path, done.error)) return done;
        done.changed.push_back(path);
      }
      continue;
    }
    std::string next = path + std::string(kNextSuffix);
    if (!trusted && !exists(next)) {
      if (!inPlace(path, step, done.error)) return done;
      continue;
    }
    if (!trusted) {
      std::string bytes;
      if (!readFile(next, bytes)) {
        done.error = failureText(next, "cannot be read");
        return done;
      }
      bool prefix = step.part == Part::kBug;
      if ((prefix ? bytes.size() < step.length : bytes.size() != step.length) ||
          recordHash(std::string_view(bytes).substr(0, step.length)) != step.key) {
        done.error = next + ": does not hold what the plan puts in place; a rewrite's plan " +
                     "cannot be completed by guessing: look at it by hand";
        return done;
      }
      if (prefix && !carryAppends(bug, next, step, plan, done.error)) return done;
    }
    if (step.part == Part::kBug && !newBugLock) {
      newBugLock.emplace(::open(next.c_str(), O_RDONLY | O_CLOEXEC));
      if (newBugLock->ok()) (void)::flock(newBugLock->get(), LOCK_EX | LOCK_NB);
    }
    bool renamed = false;
    bool ok = renameSynced(next, path, done.error, &renamed);
    if (renamed) done.changed.push_back(path);
    if (!ok) return done;
  }
  if (planned) removeSynced(planPath(dir, id), done.error);
  return done;
}

// The files of a bug as read, by whoever reads them.
struct Read {
  std::string bugBytes;
  bool copyExisted = false;
  std::string copyBytes;
  bool sidecarExisted = false;
  std::string sidecarBytes;
  bool archiveExisted = false;
  std::string archiveBytes;
};

// Reads the file of part in place, or with plan, its .next while a put step of the plan has
// not been made.
bool readPart(std::string_view dir, std::string_view id, Part part, const Plan* plan,
              std::string& bytes, bool& existed, std::string& error) {
  std::string path = partPath(dir, id, part);
  bool planned =
      plan != nullptr && std::any_of(plan->steps.begin(), plan->steps.end(),
                                     [&](const Step& s) { return !s.drop && s.part == part; });
  if (planned && readFile(path + std::string(kNextSuffix), bytes)) {
    existed = true;
    return true;
  }
  return readOptional(path, bytes, existed, error);
}

bool readRest(std::string_view dir, std::string_view id, bool removedHeader, Read& read,
              std::string& error, const Plan* plan = nullptr) {
  if (removedHeader &&
      !readPart(dir, id, Part::kCopy, plan, read.copyBytes, read.copyExisted, error)) {
    return false;
  }
  return readPart(dir, id, Part::kSidecar, plan, read.sidecarBytes, read.sidecarExisted, error) &&
         readPart(dir, id, Part::kArchive, plan, read.archiveBytes, read.archiveExisted, error);
}

// Reads the bug file as a planned rewrite leaves it once completed: its .next while that is
// there, with the comments appended to the old file since.
bool readPlannedBug(std::string_view dir, std::string_view id, const Plan& plan, std::string& bytes,
                    std::string& error) {
  std::string path = bugFilePath(dir, id);
  std::string next;
  if (!readFile(path, bytes)) {
    error = failureText(path, "cannot be read");
    return false;
  }
  if (!readFile(path + std::string(kNextSuffix), next)) return true;
  std::optional<std::size_t> head = headerLength(bytes);
  std::string_view records = std::string_view(bytes).substr(head.value_or(bytes.size()));
  if (head && records.size() >= plan.oldLength &&
      recordHash(records.substr(0, plan.oldLength)) == plan.oldKey) {
    next.append(records.substr(plan.oldLength));
  }
  bytes = std::move(next);
  return true;
}

// Fills loaded from read. A bug file or copy that is not whole records is an error with strict,
// and has its whole records taken without.
std::string interpret(std::string_view dir, std::string_view id, Read&& read, bool strict,
                      LoadedBug& loaded) {
  loaded.id = std::string(id);
  std::string path = bugFilePath(dir, id);
  std::int64_t line = 0;
  std::optional<BugText> split = splitBug(read.bugBytes, &line);
  if (!split && (strict || !headerLength(read.bugBytes))) {
    return path + ":" + std::to_string(line) +
           ": not whole comment records; mend the file first (vrelctl check)";
  }
  if (!split) {
    std::size_t head = *headerLength(read.bugBytes);
    split = BugText{read.bugBytes.substr(0, head),
                    wholeRecords(std::string_view(read.bugBytes).substr(head))};
  }
  loaded.bugBytes = std::move(read.bugBytes);
  loaded.file = *split;
  loaded.header = loaded.file.header;
  loaded.live = loaded.file.records;
  loaded.copyExisted = read.copyExisted;
  loaded.copyBytes = std::move(read.copyBytes);
  if (loaded.copyExisted && isRemoved(loaded.file.header)) {
    std::optional<BugText> copy = splitBug(loaded.copyBytes, &line);
    if (!copy) {
      return archivedBugPath(dir, id) + ":" + std::to_string(line) + ": not a whole bug file";
    }
    loaded.removed = true;
    loaded.header = copy->header;
    loaded.live = copy->records;
    loaded.live.insert(loaded.live.end(), loaded.file.records.begin(), loaded.file.records.end());
  }
  loaded.sidecarExisted = read.sidecarExisted;
  loaded.sidecarBytes = std::move(read.sidecarBytes);
  if (loaded.sidecarExisted) loaded.sidecar = parseSidecar(loaded.sidecarBytes);
  loaded.archiveExisted = read.archiveExisted;
  loaded.archiveBytes = std::move(read.archiveBytes);
  if (loaded.archiveExisted) {
    loaded.archive = parseAnyArchive(loaded.archiveBytes);
    if (!loaded.archive.error.empty()) return archivePath(dir, id) + ": " + loaded.archive.error;
  }
  std::optional<Sidecar> sidecar;
  if (loaded.sidecarExisted) sidecar = loaded.sidecar.sidecar;
  loaded.history = mergeHistory(loaded.live, sidecar, loaded.archive, &loaded.notes);
  return "";
}

// pread of length bytes at offset; false on a read error or a file shorter than that.
bool readAt(int fd, std::uint64_t offset, std::size_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  return readExactAt(fd, bytes.data(), length, offset);
}

// The bug file's header length, read from its start through fd.
std::optional<std::size_t> headerLengthAt(int fd) {
  std::string head;
  std::string block;
  for (std::uint64_t at = 0;; at += kTailBytes) {
    block.assign(kTailBytes, '\0');
    ssize_t n = readSomeAt(fd, block.data(), block.size(), at);
    if (n <= 0) return std::nullopt;
    head.append(block, 0, static_cast<std::size_t>(n));
    if (std::optional<std::size_t> length = headerLength(head)) return length;
  }
}

// Writes a whole new sidecar for a bug that has none, with lines for every record of its file
// (serials by the reading rules, no times) and storedAt for the last, the one just appended.
AppendedIdentity createSidecar(std::string_view dir, std::string_view id, const LockedFile& bug,
                               std::int64_t storedAt) {
  AppendedIdentity result;
  result.kind = AppendedIdentity::Kind::kFailed;
  Read read;
  std::string error;
  if (!bug.readAll(read.bugBytes)) {
    result.problem = failureText(bug.path(), "cannot be read");
    return result;
  }
  LoadedBug loaded;
  if (!readRest(dir, id, false, read, error) ||
      !(error = interpret(dir, id, std::move(read), true, loaded)).empty()) {
    result.kind = AppendedIdentity::Kind::kSkipped;
    result.problem = error;
    return result;
  }
  History history = loaded.history;
  for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
    if (it->hidden) continue;
    it->stored = storedAt;
    result.serial = it->serial;
    break;
  }
  struct stat like {};
  std::string path = sidecarPath(dir, id);
  std::string temp = path + std::string(kCreateSuffix);
  if (::fstat(bug.fd(), &like) != 0) {
    result.problem = failureText(bug.path(), "cannot be read");
  } else if (makeFolder(dir, kRecordsName, error) &&
             writeSynced(temp, layoutFiles(history, "").sidecar, like, error) &&
             renameSynced(temp, path, error)) {
    result.kind = AppendedIdentity::Kind::kWritten;
  } else {
    ::unlink(temp.c_str());
    result.problem = error;
  }
  return result;
}

std::string countText(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string loadBug(std::string_view dir, std::string_view id, const LockedFile& bug,
                    LoadedBug& loaded) {
  std::string plan = planPath(dir, id);
  if (exists(plan)) return plan + ": a killed rewrite's plan is left; complete it first";
  Read read;
  if (!bug.readAll(read.bugBytes)) return failureText(bug.path(), "cannot be read");
  std::string error;
  if (!readRest(dir, id, isRemoved(read.bugBytes), read, error)) return error;
  return interpret(dir, id, std::move(read), true, loaded);
}

Durable recoverBug(std::string_view dir, std::string_view id, LockedFile& bug,
                   std::optional<std::size_t> steps) {
  Durable done;
  std::string path = planPath(dir, id);
  std::string bytes;
  if (!readFile(path, bytes)) {
    if (errno != ENOENT) done.error = failureText(path, "cannot be read");
    return done;
  }
  std::optional<Plan> plan = parsePlan(bytes, done.error);
  if (!plan) {
    done.error = path + ": " + done.error + "; move it aside and look at the .next files by hand";
    return done;
  }
  done = runPlan(dir, id, bug, *plan, false, true, steps);
  if (std::find(done.changed.begin(), done.changed.end(), bug.path()) == done.changed.end()) {
    return done;
  }
  // The lock held is the old file's: take the new one's, which appenders that waited for the
  // old one are sent to; what they appended meanwhile is read under it.
  std::string bugPath = bug.path();
  LockedFile::Opened opened = bug.open(bugPath, O_RDWR, kLockWait);
  if (opened != LockedFile::Opened::kLocked && done.ok()) {
    done.error = opened == LockedFile::Opened::kBusy
                     ? bugPath + ": completed, but cannot be locked again: busy"
                     : failureText(bugPath, "completed, but cannot be locked again");
  }
  return done;
}

Durable rewriteBug(std::string_view dir, const LoadedBug& before, const LockedFile& bug,
                   const History& after, std::string_view header, bool removed,
                   std::optional<std::size_t> steps) {
  Durable done;
  const std::string& id = before.id;
  BugFilesText files = layoutFiles(after, header);
  bool recordsLeave = false;
  for (const Entry& entry : after.entries) {
    if (!entry.hidden) continue;
    auto was = std::find_if(before.history.entries.begin(), before.history.entries.end(),
                            [&](const Entry& e) { return e.serial == entry.serial; });
    recordsLeave = recordsLeave || (was != before.history.entries.end() && !was->hidden);
  }
  std::string bugBytes = removed ? removedHeader(header) : files.records;
  Plan plan;
  plan.oldLength = before.bugBytes.size() - before.file.header.size();
  plan.oldKey = recordHash(std::string_view(before.bugBytes).substr(before.file.header.size()));
  auto put = [&](Part part, std::string bytes, bool existed, std::string_view old) {
    if (existed && bytes == old) return;
    std::uint64_t key = recordHash(bytes);
    plan.steps.push_back({false, part, bytes.size(), key, std::move(bytes)});
  };
  bool archiveWanted = before.archiveExisted || files.hidden > 0;
  if (recordsLeave && archiveWanted) {
    put(Part::kArchive, files.archive, before.archiveExisted, before.archiveBytes);
  }
  if (removed) put(Part::kCopy, files.records, before.copyExisted, before.copyBytes);
  put(Part::kBug, bugBytes, true, before.bugBytes);
  put(Part::kSidecar, files.sidecar, before.sidecarExisted, before.sidecarBytes);
  if (!recordsLeave && archiveWanted) {
    put(Part::kArchive, files.archive, before.archiveExisted, before.archiveBytes);
  }
  if (!removed && before.copyExisted) plan.steps.push_back({true, Part::kCopy, 0, 0, ""});
  if (plan.steps.empty()) return done;

  struct stat like {};
  if (::fstat(bug.fd(), &like) != 0) {
    done.error = failureText(bug.path(), "cannot be read") + "; nothing was changed";
    return done;
  }
  std::vector<std::string> written;
  auto undo = [&] {
    for (const std::string& path : written) ::unlink(path.c_str());
    done.error += "; nothing was changed";
    return done;
  };
  bool needsRecords = plan.steps.size() > 1;
  for (const Step& step : plan.steps) {
    needsRecords = needsRecords || step.part == Part::kSidecar;
    bool inArchive = step.part == Part::kArchive || step.part == Part::kCopy;
    if (inArchive && !makeFolder(dir, kArchiveName, done.error)) return undo();
  }
  if (needsRecords && !makeFolder(dir, kRecordsName, done.error)) return undo();
  std::vector<std::string> folders;
  for (const Step& step : plan.steps) {
    if (step.drop) continue;
    std::string path = partPath(dir, id, step.part) + std::string(kNextSuffix);
    if (!writeSynced(path, step.bytes, like, done.error)) return undo();
    written.push_back(path);
    folders.push_back(path.substr(0, path.rfind('/') + 1));
  }
  if (plan.steps.size() > 1) {
    // The .next files must have their names on disk before a plan names them.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
      if (!syncDirectoryOf(folder)) {
        done.error = failureText(folder, "cannot be synced");
        return undo();
      }
    }
    std::string path = planPath(dir, id);
    std::string temp = path + std::string(kCreateSuffix);
    if (!writeSynced(temp, planText(plan), like, done.error)) return undo();
    if (!renameSynced(temp, path, done.error)) {
      // A plan whose rename may stand names whole .next files: keep them for recovery.
      if (exists(path)) {
        done.error += "; the plan stands and the next rewrite of bug " + id + " completes it";
        return done;
      }
      ::unlink(temp.c_str());
      return undo();
    }
  }
  bool planned = plan.steps.size() > 1;
  Durable ran = runPlan(dir, id, bug, plan, true, planned, steps);
  if (!ran.ok() && planned) {
    ran.error += "; the rest is planned in " + planPath(dir, id) + " and the next rewrite of bug " +
                 id + " completes it";
  } else if (!ran.ok() && ran.changed.empty()) {
    for (const std::string& path : written) ::unlink(path.c_str());
    ran.error += "; nothing was changed";
  }
  return ran;
}

AppendedIdentity appendIdentity(std::string_view dir, std::string_view id, const LockedFile& bug,
                                std::string_view record, std::int64_t storedAt) {
  AppendedIdentity result;
  auto skip = [&](std::string problem) {
    result.kind = AppendedIdentity::Kind::kSkipped;
    result.problem = std::move(problem);
    return result;
  };
  auto fail = [&](const std::string& path, std::string_view what) {
    result.kind = AppendedIdentity::Kind::kFailed;
    result.problem = failureText(path, what);
    return result;
  };
  std::string plan = planPath(dir, id);
  if (exists(plan)) return skip(plan + ": a killed rewrite's plan is left; no line written");
  std::string path = sidecarPath(dir, id);
  Fd sidecar(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!sidecar.ok() && errno == ENOENT) return createSidecar(dir, id, bug, storedAt);
  if (!sidecar.ok()) return fail(path, "cannot be opened");
  struct stat st {};
  if (::fstat(sidecar.get(), &st) != 0) return fail(path, "cannot be read");
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  std::string tail;
  std::size_t tailLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes));
  if (!readAt(sidecar.get(), 0, std::min<std::size_t>(tailLength, 64), head) ||
      !readAt(sidecar.get(), size - tailLength, tailLength, tail)) {
    return fail(path, "cannot be read");
  }
  ParsedSidecar first = parseSidecar(head.substr(0, head.find('\n') + 1));
  if (!first.error.empty() || head.find('\n') == std::string::npos) {
    return skip(path + ": " + first.error + "; no line written");
  }
  std::size_t lastLf = tail.rfind('\n');
  if (lastLf == std::string::npos)
    return skip(path + ": its last line is too long; no line written");
  if (lastLf + 1 != tail.size()) {
    // The line of an append killed mid-write: cut off, the record has the same serial without.
    size -= tail.size() - lastLf - 1;
    if (::ftruncate(sidecar.get(), static_cast<off_t>(size)) != 0)
      return fail(path, "cannot be cut");
    tail.resize(lastLf + 1);
  }
  std::uint64_t next = first.sidecar.next;
  std::uint64_t end = 0;
  std::size_t lineStart = tail.rfind('\n', lastLf == 0 ? 0 : lastLf - 1);
  lineStart = lineStart == std::string::npos || lastLf == 0 ? 0 : lineStart + 1;
  bool headOnly = size - tail.size() + lineStart == 0;
  if (!headOnly) {
    ParsedSidecar last = parseSidecar(sidecarHead(0) + tail.substr(lineStart));
    if (!last.error.empty() || last.sidecar.lines.size() != 1) {
      return skip(path + ": its last line is not a sidecar line; no line written");
    }
    next = std::max(next, last.sidecar.lines[0].serial + 1);
    end = last.sidecar.lines[0].end;
  }
  struct stat held {};
  std::optional<std::size_t> header = headerLengthAt(bug.fd());
  if (::fstat(bug.fd(), &held) != 0 || !header) return fail(bug.path(), "cannot be read");
  std::uint64_t records = static_cast<std::uint64_t>(held.st_size) - *header;
  if (records < record.size() || end > records - record.size()) {
    return skip(path + ": describes more comments than " + bug.path() + " holds; no line written");
  }
  // Records between the last line and this one (appends killed before their line) get theirs.
  std::string between;
  if (!readAt(bug.fd(), *header + end, static_cast<std::size_t>(records - record.size() - end),
              between)) {
    return fail(bug.path(), "cannot be read");
  }
  std::size_t rest = 0;
  std::vector<std::string> unlined = wholeRecords(between, &rest);
  if (rest != 0)
    return skip(bug.path() + ": not whole records before the new one; no line written");
  unlined.emplace_back(record);
  std::string lines;
  for (std::size_t i = 0; i < unlined.size(); ++i) {
    end += unlined[i].size();
    bool last = i + 1 == unlined.size();
    lines += identityLineText(
        {next, last ? std::optional(storedAt) : std::nullopt, end, recordHash(unlined[i])});
    result.serial = next++;
  }
  ssize_t n = writeOnce(sidecar.get(), lines);
  if (n < 0 || static_cast<std::size_t>(n) != lines.size() || ::fdatasync(sidecar.get()) != 0) {
    int error = errno;
    (void)::ftruncate(sidecar.get(), static_cast<off_t>(size));
    errno = n >= 0 && static_cast<std::size_t>(n) != lines.size() ? ENOSPC : error;
    return fail(path, "cannot be written");
  }
  return result;
}

bool readHistory(std::string_view dir, std::string_view id, History& history, std::string& error,
                 ReadBugFile* file) {
  std::string bugPath = bugFilePath(dir, id);
  std::vector<std::string> paths = {planPath(dir, id)};
  for (Part part : {Part::kBug, Part::kCopy, Part::kSidecar, Part::kArchive}) {
    paths.push_back(partPath(dir, id, part));
    paths.push_back(paths.back() + std::string(kNextSuffix));
  }
  auto identities = [&] {
    std::vector<std::pair<dev_t, ino_t>> ids;
    for (const std::string& path : paths) {
      struct stat st {};
      ids.emplace_back(0, 0);
      if (::stat(path.c_str(), &st) == 0) ids.back() = {st.st_dev, st.st_ino};
    }
    return ids;
  };
  LoadedBug loaded;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    std::vector<std::pair<dev_t, ino_t>> before = identities();
    // While a rewrite runs, or after it was killed, the state it puts in place is read.
    std::optional<Plan> plan;
    std::string planBytes;
    std::string ignored;
    if (readFile(paths[0], planBytes)) plan = parsePlan(planBytes, ignored);
    Read read;
    error.clear();
    if (plan ? !readPlannedBug(dir, id, *plan, read.bugBytes, error)
             : !readFile(bugPath, read.bugBytes)) {
      if (error.empty()) error = failureText(bugPath, "cannot be read");
      return false;
    }
    if (!readRest(dir, id, isRemoved(read.bugBytes), read, error, plan ? &*plan : nullptr)) {
      return false;
    }
    loaded = LoadedBug();
    error = interpret(dir, id, std::move(read), false, loaded);
    if (!error.empty()) return false;
    if (identities() == before) break;
  }
  history = loaded.history;
  if (file != nullptr) {
    file->header = loaded.file.header;
    file->records = loaded.file.records.size();
    file->removed = loaded.removed;
  }
  return true;
}

int openBugForReaders(std::string_view dir, std::string_view id) {
  std::string path = bugFilePath(dir, id);
  std::string planBytes;
  std::string ignored;
  std::optional<Plan> plan;
  if (readFile(planPath(dir, id), planBytes)) plan = parsePlan(planBytes, ignored);
  if (!plan) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  if (!readPlannedBug(dir, id, *plan, bytes, ignored)) return -1;
  struct timespec times[2] = {};
  for (const std::string& file : {path, path + std::string(kNextSuffix)}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec > times[1].tv_sec) {
      times[1] = st.st_mtim;
    }
  }
  times[0] = times[1];
  Fd memory(::memfd_create("planned-bug", MFD_CLOEXEC));
  if (!memory.ok()) return -1;
  if (!writeAll(memory.get(), bytes)) return -1;
  if (::futimens(memory.get(), times) != 0 || ::lseek(memory.get(), 0, SEEK_SET) != 0) return -1;
  return ::fcntl(memory.get(), F_DUPFD_CLOEXEC, 0);
}

void checkIdentity(std::string_view dir, std::string_view id, std::string& out) {
  std::string plan = planPath(dir, id);
  std::string bytes;
  if (readFile(plan, bytes)) {
    std::string error;
    if (std::optional<Plan> parsed = parsePlan(bytes, error)) {
      out += plan + ": left by a rewrite killed half-way (" +
             countText(parsed->steps.size(), "step", "steps") + "); the next hide, restore, " +
             "purge or set of bug " + std::string(id) + " completes it (keep it and its .next " +
             "files; comments added meanwhile have no dates)\n";
    } else {
      out += plan + ": " + error + "; move it aside and look at the .next files by hand\n";
    }
    return;
  }
  if (errno != ENOENT) out += failureText(plan, "cannot be read") + "\n";
  for (Part part : {Part::kBug, Part::kCopy, Part::kSidecar, Part::kArchive}) {
    std::string next = partPath(dir, id, part) + std::string(kNextSuffix);
    if (exists(next))
      out += next +
             ": left by a rewrite that ended before it changed anything; "
             "it may be removed\n";
  }
  for (const std::string& path :
       {plan + std::string(kCreateSuffix), sidecarPath(dir, id) + std::string(kCreateSuffix)}) {
    if (exists(path)) out += path + ": left by a write that ended early; it may be removed\n";
  }
  Read read;
  std::string error;
  std::string bugPath = bugFilePath(dir, id);
  if (!readFile(bugPath, read.bugBytes)) {
    if (errno != ENOENT) out += failureText(bugPath, "cannot be read") + "\n";
    return;
  }
  LoadedBug loaded;
  if (!readRest(dir, id, isRemoved(read.bugBytes), read, error) ||
      !(error = interpret(dir, id, std::move(read), false, loaded)).empty()) {
    out += error + "\n";
    return;
  }
  std::string sidecar = sidecarPath(dir, id);
  const std::string afresh =
      "; the next hide, restore, purge or set of bug " + std::string(id) + " writes it afresh";
  if (!loaded.sidecar.error.empty()) {
    out += sidecar + ": " + loaded.sidecar.error + "; the lines from there on are not used" +
           afresh + "\n";
  }
  if (loaded.sidecar.tornTail) {
    out += sidecar +
           ": its last line is cut short (an append was killed); the next comment's "
           "append cuts it off\n";
  }
  if (loaded.notes.strayLines > 0) {
    out += sidecar + ":" + std::to_string(loaded.notes.matchedLines + 2) + ": " +
           countText(loaded.notes.strayLines, "line names", "lines name") +
           " no comment record of " + bugPath + " as it is";
    if (loaded.notes.unlined > 0) {
      out += " (comments " + std::to_string(loaded.notes.matchedLines + 1) +
             " on take new serials and have no dates)";
    }
    out += afresh + "\n";
  }
  std::string archive = archivePath(dir, id);
  if (loaded.notes.doubles > 0) {
    out += archive + ": " + countText(loaded.notes.doubles, "record is", "records are") +
           " also in the bug's comments by serial, left by a rewrite that ended early (the " +
           "comments' copy stands)" + afresh + "\n";
  }
  if (loaded.notes.sameBytesAt > 0) {
    out += archive + ": " +
           countText(loaded.notes.sameBytesAt, "hidden comment has", "hidden comments have") +
           " the bytes of the comment after it: a copy left by an older rewrite, or an identical "
           "comment; both are kept (restore lists them)" +
           afresh + "\n";
  }
}

void checkRecords(std::string_view dir, std::string& out) {
  std::string folder = inDir(dir, kRecordsName);
  std::vector<std::string> names;
  if (!listDir(folder, names)) {
    if (errno != ENOENT) out += failureText(folder, "cannot be listed") + "\n";
    return;
  }
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    std::string_view base = name;
    for (std::string_view suffix : {kCreateSuffix, kNextSuffix, kPlanSuffix}) {
      if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
    }
    bool isId = !base.empty() && (base.size() == 1 || base[0] != '0') &&
                std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!isId) {
      out += inDir(folder, name) + ": not a sidecar's name (a bug id, with .plan or .next)\n";
      continue;
    }
    if (ids.empty() || ids.back() != base) ids.emplace_back(base);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    if (!exists(bugFilePath(dir, id))) {
      out += sidecarPath(dir, id) + ": bug " + id + " has no file; its records/ files may be " +
             "removed\n";
      continue;
    }
    checkIdentity(dir, id, out);
  }
}

}  // namespace vrel::store
