// SPDX-License-Identifier: MIT
// Record identity on disk: the paths and the plan file's format, the reading of a bug's files
// (as a planned rewrite leaves them) for the rewrite, the append and check, and the readers'
// view of a bug file. The protocol is described in identity.h.
#include "store/identity_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/cgi.h"
#include "common/io.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/scan.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Reads a bug's files into one LoadedBug with its merged history, and writes and parses the plan
// of a rewrite. readRest gathers the bytes into a Read, and interpret splits them and hands them
// to mergeHistory. loadBug does this strictly on a locked file and refuses while a plan is left;
// readHistory takes no lock and reads again if files were replaced meanwhile. Under a plan, the
// reading functions take a pending .next instead of the old file, so readers see the state the
// rewrite is heading for, and openBugForReaders offers that view as a descriptor.
constexpr std::string_view kPlanMagic = "vrel-plan 1\n";
// Times readHistory reads again when a rewrite renamed a file while it read.
constexpr int kReadTries = 3;

// planText and parsePlan share these words, so changing one makes plans already on disk
// unreadable.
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

// Fills the digits from the last to the first and keeps leading zeros, since parsePlan accepts a
// key of exactly 16 digits: 0x1f becomes fourteen zeros and "1f".
std::string hex(std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (std::size_t i = 16; i-- > 0; key >>= 4) text[i] = kHex[key & 0xF];
  return text;
}

// The whole text must be the number: from_chars stops at the first foreign character, so "12x" is
// caught by comparing end. Empty text, a sign and a value too large for T fail too.
template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Empty words are kept, as the loop also runs when at equals the line's size. "drop bug " gives
// three words, so parsePlan's word counts refuse doubled or trailing spaces.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t space = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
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

// Reads the file of part in place, or with plan, its .next while a put step of the plan has
// not been made.
bool readPart(std::string_view dir, std::string_view id, Part part, const Plan* plan,
              std::string& bytes, bool& existed, std::string& error) {
  std::string path = partPath(dir, id, part);
  bool planned =
      plan != nullptr && std::any_of(plan->steps.begin(), plan->steps.end(),
                                     [&](const Step& s) { return !s.drop && s.part == part; });
  // Once a put step is made its .next is gone, so a failed read here falls through to the file in
  // place, which is then the new one.
  if (planned && readFile(path + std::string(kNextSuffix), bytes)) {
    existed = true;
    return true;
  }
  return readOptional(path, bytes, existed, error);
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
  // Comments appended after the plan was made lie past oldLength in the old file's records. With
  // oldLength 300 and 340 bytes of records now, the last 40 are carried over to the new file. They
  // are carried only if the first 300 still hash to oldKey; otherwise this is not the file the
  // plan was made from.
  std::optional<std::size_t> head = headerLength(bytes);
  std::string_view records = std::string_view(bytes).substr(head.value_or(bytes.size()));
  if (head && records.size() >= plan.oldLength &&
      recordHash(records.substr(0, plan.oldLength)) == plan.oldKey) {
    next.append(records.substr(plan.oldLength));
  }
  bytes = std::move(next);
  return true;
}

}  // namespace

std::string bugFilePath(std::string_view dir, std::string_view id) { return Paths(dir).bug(id); }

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

// Steps are written in the order of plan.steps, and parsePlan restores that order. A drop line
// carries no length or key, because it puts no new file in place.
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

// The first bad line refuses the whole plan, with its number in error. A last line without its
// newline counts as cut short, so a partly written line is not taken for a step. A plan with an
// "old" line and no steps is accepted.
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
  // at has not moved, so the loop never ran and the text is the magic line alone. Any longer text
  // had its second line tested as the "old" line.
  if (at == kPlanMagic.size()) {
    error = "line 2: no \"old\" line";
    return std::nullopt;
  }
  return plan;
}

// lstat does not follow links, so a dangling symbolic link counts as there. Any failure, not just
// a missing file, gives false.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Collects records up to the first that does not start with a newline; sound then stays false, so
// nothing after it is taken. rest receives the bytes after the last record taken: records of 40
// and 50 bytes in a text of 100 leave 10.
std::vector<std::string> wholeRecords(std::string_view bytes, std::size_t* rest) {
  std::vector<std::string> records;
  std::size_t at = 0;
  bool sound = true;
  BugScan scan(ScanDepth::kRecords, [&](const RecordSpan& span) {
    sound = sound && bytes[static_cast<std::size_t>(span.offset)] == '\n';
    if (!sound) return;
    records.emplace_back(
        bytes.substr(static_cast<std::size_t>(span.offset), static_cast<std::size_t>(span.length)));
    at = static_cast<std::size_t>(span.offset + span.length);
  });
  scan.startAtRecord(0);
  scan.feed(bytes);
  if (rest != nullptr) *rest = bytes.size() - at;
  return records;
}

// The copy is read only for a removed bug's header; otherwise the copy fields of read keep what
// they had. The first part that cannot be read ends the reading, with error set.
bool readRest(std::string_view dir, std::string_view id, bool removedHeader, Read& read,
              std::string& error, const Plan* plan) {
  if (removedHeader &&
      !readPart(dir, id, Part::kCopy, plan, read.copyBytes, read.copyExisted, error)) {
    return false;
  }
  return readPart(dir, id, Part::kSidecar, plan, read.sidecarBytes, read.sidecarExisted, error) &&
         readPart(dir, id, Part::kArchive, plan, read.archiveBytes, read.archiveExisted, error);
}

// Empties read into loaded and returns an empty string on success. A damaged sidecar is no
// failure, its error stays in loaded.sidecar; a damaged archive is one. On failure loaded is only
// partly filled and must not be used.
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
  // Only reached when strict is false and the header is whole: the records before the damage are
  // kept and the rest is left out.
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
  // A removed bug's earlier comments live in the copy, and those in its file follow them: 5 in the
  // copy and 1 in the file make 6 live records. The order matters because mergeHistory gets them
  // as one sequence. loaded.file still holds just what the bug file has.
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

std::string loadBug(std::string_view dir, std::string_view id, const LockedFile& bug,
                    LoadedBug& loaded) {
  std::string plan = planPath(dir, id);
  // With a plan half carried out, the files in place can be a mix of old and new, so they are not
  // merged here.
  if (exists(plan)) return plan + ": a killed rewrite's plan is left; complete it first";
  Read read;
  if (!bug.readAll(read.bugBytes)) return failureText(bug.path(), "cannot be read");
  std::string error;
  if (!readRest(dir, id, isRemoved(read.bugBytes), read, error)) return error;
  return interpret(dir, id, std::move(read), true, loaded);
}

// Reads without a lock and compares the device and inode of nine paths before and after, since a
// rename puts another inode at a path. An append keeps the inode and causes no new try. After the
// third try the last reading is used even if the files changed again.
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
      // A missing file counts as the pair 0, 0, so one that appears or vanishes during the read
      // also shows as a change.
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
    // interpret sets removed and the archive only when they apply, so values from an earlier try
    // would otherwise remain.
    loaded = LoadedBug();
    error = interpret(dir, id, std::move(read), false, loaded);
    if (!error.empty()) return false;
    if (identities() == before) break;
  }
  history = loaded.history;
  // These describe the bug file alone: for a removed bug the count leaves out the comments held in
  // the copy.
  if (file != nullptr) {
    file->header = loaded.file.header;
    file->records = loaded.file.records.size();
    file->removed = loaded.removed;
  }
  return true;
}

// Returns a descriptor the caller must close, or -1. Without a plan that parses it is the bug file
// itself; with one it is a memory file holding the planned content, so later appends to the bug
// file do not show in it.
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
  // The memory file takes the later modification time of the two files, compared by whole seconds,
  // so that it does not show the moment of this call.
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
  // The time is set after the write, which would itself change it, and the offset goes back to 0
  // because writing left it at the end.
  if (::futimens(memory.get(), times) != 0 || ::lseek(memory.get(), 0, SEEK_SET) != 0) return -1;
  // memory keeps its own descriptor, so the caller gets a duplicate, which shares the file and its
  // offset.
  return ::fcntl(memory.get(), F_DUPFD_CLOEXEC, 0);
}

std::string plannedPath(std::string_view dir) { return Paths(dir).record(kPlannedName); }

LeftPlans LeftPlans::look(std::string_view dir) {
  LeftPlans plans;
  struct stat st {};
  // Only a plain "no such file" proves there are no plans. Any other stat failure leaves none_
  // false, which merely costs the lookup of a plan for each bug.
  plans.none_ = ::stat(plannedPath(dir).c_str(), &st) != 0 && errno == ENOENT;
  return plans;
}

// The marker stands for the whole folder, so the answer is the same for every id.
bool LeftPlans::mayHave(std::string_view /*id*/) const { return !none_; }

int openBugForReaders(std::string_view dir, std::string_view id, const LeftPlans& plans) {
  if (plans.mayHave(id)) return openBugForReaders(dir, id);
  return ::open(bugFilePath(dir, id).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace vrel::store
