// SPDX-License-Identifier: MIT
// Record identity on disk: the rewrite of a bug's files by a plan, its recovery after a kill,
// and the durable writes that it and the append make. The protocol is described in identity.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/cgi.h"
#include "common/io.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/identity_files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Makes the marker that plans may be left (identity.h: LeftPlans) with records/ held locked
// shared in held, which the caller keeps until its plan stands; made says whether this call
// made it (also when it then failed).
bool markPlanned(std::string_view dir, Fd& held, bool& made, std::string& error) {
  std::string folder = Paths(dir).records();
  Fd records(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int locked = -1;
  while (records.ok() && (locked = ::flock(records.get(), LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    error = failureText(folder, "cannot be locked");
    return false;
  }
  std::string marker = plannedPath(dir);
  Fd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.ok() && errno != EEXIST) {
    error = failureText(marker, "cannot be made");
    return false;
  }
  made = file.ok();
  if (made && ::fsync(records.get()) != 0) {
    error = failureText(marker, "made, but its folder cannot be synced");
    return false;
  }
  held = std::move(records);
  return true;
}

// Removes the marker when no plan is left and no rewrite is putting one in place. Not synced: a
// marker that a crash brings back costs the readers only their plan lookups.
void unmarkPlanned(std::string_view dir) {
  std::string folder = Paths(dir).records();
  Fd records(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!records.ok() || ::flock(records.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::vector<std::string> names;
  if (!listDir(folder, names)) return;
  for (const std::string& name : names) {
    if (name.ends_with(kPlanSuffix)) return;
  }
  ::unlink(plannedPath(dir).c_str());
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
  if (planned && removeSynced(planPath(dir, id), done.error)) unmarkPlanned(dir);
  return done;
}

}  // namespace

bool makeFolder(std::string_view dir, std::string_view name, std::string& error) {
  std::string path = Paths(dir).at(name);
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (syncDirectoryOf(path)) return true;
    error = failureText(path, "made, but its folder cannot be synced");
    return false;
  }
  if (errno == EEXIST) return true;
  error = failureText(path, "cannot be made");
  return false;
}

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

bool renameSynced(const std::string& from, const std::string& to, std::string& error,
                  bool* renamed) {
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
    done.error =
        opened == LockedFile::Opened::kBusy
            ? bugPath + ": completed, but cannot be locked again: " + std::string(kLockBusy)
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
    Fd marking(-1);
    bool marked = false;
    // Undoes the marker too when this rewrite made it and no other is putting a plan in place.
    auto unmarked = [&] {
      marking = Fd(-1);
      if (marked) unmarkPlanned(dir);
      return undo();
    };
    if (!markPlanned(dir, marking, marked, done.error)) return unmarked();
    if (!writeSynced(temp, planText(plan), like, done.error)) return unmarked();
    if (!renameSynced(temp, path, done.error)) {
      // A plan whose rename may stand names whole .next files: keep them for recovery.
      if (exists(path)) {
        done.error += "; the plan stands and the next rewrite of bug " + id + " completes it";
        return done;
      }
      ::unlink(temp.c_str());
      return unmarked();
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

}  // namespace vrel::store
