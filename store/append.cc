// SPDX-License-Identifier: MIT
// The whole append of a comment record: the lock, the torn tail, the sync, the identity line.
#include "store/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "store/archive.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/searchqueue.h"
#include "store/store.h"
#include "store/tail.h"

namespace vrel::store {
namespace {

// The errors of opening a bug file that are the server's, not a missing bug's.
bool isServerFault(int error) { return error == EIO || error == ENOSPC || error == EDQUOT; }

// The errors of a bug file that is there but that this process may not write.
bool isUnwritable(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Takes record, whose sync failed, back off the end of the bug file held at fd, where it was
// appended at start: the lock was held since, so nothing was appended after it and no rewrite
// moved it. Returns true when it is gone durably.
bool takeOut(int fd, off_t start, std::string_view record) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_size != start + static_cast<off_t>(record.size())) {
    return false;
  }
  std::string bytes(record.size(), '\0');
  if (!readExactAt(fd, bytes.data(), bytes.size(), static_cast<std::uint64_t>(start)) ||
      bytes != record) {
    return false;
  }
  // fsync: the new length with everything else about the file.
  return ::ftruncate(fd, start) == 0 && ::fsync(fd) == 0;
}

std::string faultLine(const std::string& path, std::string_view what) {
  return failureText(path, what);
}

}  // namespace

AppendOutcome appendRecord(std::string_view dir, std::string_view bugid, std::string_view record,
                           std::int64_t now, bool once) {
  AppendOutcome outcome;
  auto ended = [&](Appended kind, std::optional<std::string> problem = std::nullopt) {
    outcome.kind = kind;
    if (problem) outcome.problems.push_back(std::move(*problem));
    return outcome;
  };
  const std::string path = Paths(dir).bug(bugid);
  LockedFile bug;
  switch (bug.open(path, O_RDWR | O_APPEND, kLockWait)) {
    case LockedFile::Opened::kLocked:
      break;
    case LockedFile::Opened::kBusy:
      return ended(Appended::kBusy, lockFailureText(path, LockedFile::Opened::kBusy));
    case LockedFile::Opened::kMissing:
      return ended(Appended::kMissing);
    case LockedFile::Opened::kFailed:
      if (isServerFault(errno)) return ended(Appended::kFault, faultLine(path, "cannot be opened"));
      if (isUnwritable(errno)) {
        return ended(Appended::kUnwritable, faultLine(path, "cannot be opened"));
      }
      return ended(Appended::kMissing);
  }
  // Queued before anything changes, under the lock: the index reads the bug again after it.
  if (std::string queued = queueChanged(dir, bugid); !queued.empty()) {
    outcome.problems.push_back(std::move(queued));
  }
  // Under the lock the path names the file held: no rewrite can replace it meanwhile.
  Tail tail;
  std::string error;
  if (!findTail(dir, bugid, bug.fd(), tail, error)) return ended(Appended::kFault, error);
  if (isRemoved(tail.head)) return ended(Appended::kMissing);
  if (tail.torn()) {
    if (!setTornAside(dir, bugid, bug.fd(), tail, error)) {
      return ended(Appended::kFault, error);
    }
    outcome.problems.push_back(path + ": its last " + std::to_string(tail.size - tail.whole) +
                               " bytes were no whole comment record (a write that a crash cut "
                               "short, never acknowledged); set aside in " +
                               tornPath(dir, bugid) + " and cut off before the append");
  }
  if (once) {
    // Under the lock: no other approval of the same post can append it meanwhile.
    History history;
    if (!readHistory(dir, bugid, history, error)) return ended(Appended::kFault, error);
    if (std::optional<std::uint64_t> serial = storedCopyOf(history, record, now)) {
      outcome.serial = *serial;
      outcome.already = true;
      return ended(Appended::kWhole);
    }
  }
  const auto start = static_cast<off_t>(tail.whole);
  if (!bug.append(record, false)) {
    return ended(Appended::kFailed, faultLine(path, "the comment cannot be written"));
  }
  // A bug file unlinked by hand after it was opened takes the record with it.
  struct stat after {};
  if (::fstat(bug.fd(), &after) == 0 && after.st_nlink == 0) return ended(Appended::kMissing);
  if (::fdatasync(bug.fd()) != 0) {
    std::string line = faultLine(path, "the comment cannot be synced");
    if (takeOut(bug.fd(), start, record)) {
      return ended(Appended::kNotSynced, line + "; it was taken out again");
    }
    return ended(Appended::kMaybeSaved,
                 line + "; it cannot be taken out again: " + std::string(std::strerror(errno)) +
                     ", so it may stand");
  }
  AppendedIdentity identity = appendIdentity(dir, bugid, bug, record, now);
  if (identity.kind != AppendedIdentity::Kind::kWritten) {
    outcome.problems.push_back(identity.problem + " (the comment is stored, without its date)");
  }
  outcome.serial = identity.serial;
  return ended(Appended::kWhole);
}

}  // namespace vrel::store
