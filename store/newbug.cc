// SPDX-License-Identifier: MIT
// The next bug id under the lock, and the bug file put in place durably.
#include "store/newbug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Most bug files above bugs/lastbug that a filing passes over before it gives up.
constexpr int kMostPassedOver = 8;

FiledBug refused(std::string error, int cause) {
  FiledBug filed;
  filed.error = std::move(error);
  filed.cause = cause;
  return filed;
}

int linkFile(const char* from, const char* to) { return ::link(from, to); }
int renameFile(const char* from, const char* to) { return ::rename(from, to); }

// Takes a bug file that is not to be filed back out of the lists' reach. A crash may still
// bring it back above bugs/lastbug, where the next filing passes over it.
void takeBack(const FilingCalls& calls, const std::string& bugPath) {
  ::unlink(bugPath.c_str());
  calls.syncDirectoryOf(bugPath);
}

}  // namespace

const FilingCalls& realFilingCalls() {
  static constexpr FilingCalls kReal{writeFile, linkFile, renameFile, syncDirectoryOf};
  return kReal;
}

FiledBug fileBug(std::string_view dir, std::string_view header, std::chrono::milliseconds wait,
                 const FilingCalls& calls) {
  std::string lockPath = Paths(dir).bugLock();
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.ok()) return refused(failureText(lockPath, "cannot open the lock"), errno);
  if (!lockWithin(lock.get(), wait)) {
    bool held = errno == EWOULDBLOCK;
    const int cause = errno;
    FiledBug busy = refused(held ? lockFailureText(lockPath, LockedFile::Opened::kBusy)
                                 : failureText(lockPath, "cannot take the lock"),
                            cause);
    busy.busy = held;
    return busy;
  }

  std::string lastPath = Paths(dir).lastBug();
  std::string lastBytes;
  if (!readFile(lastPath, lastBytes)) {
    return refused(failureText(lastPath, "cannot be read (vrelctl init makes it)"), errno);
  }
  LastBugText last = parseLastBug(lastBytes);
  if (!last.problem.empty()) return refused(lastPath + ":1: " + std::string(last.problem), 0);
  if (last.id == std::numeric_limits<std::int64_t>::max()) {
    return refused(lastPath + ": holds the highest id there can be", 0);
  }
  std::int64_t id = last.id + 1;

  // The bug file appears whole under its name, its bytes on the disk before the name is: a
  // comment can only ever be appended after the header, and link() never replaces a file.
  std::string tempPath = Paths(dir).newBugTemp();
  // A filing that ended between the link and the unlink below left the temporary name as a
  // second link to its bug file: it goes first, so that this header cannot be written into it.
  if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
    return refused(failureText(tempPath, "cannot be removed"), errno);
  }
  if (!calls.writeFile(tempPath, header, true)) {
    return refused(failureText(tempPath, "cannot be written"), errno);
  }
  // An id whose bug file is there already is passed over: a filing that ended after its file was
  // in place and before bugs/lastbug was raised left it, whole, and the raise below brings it
  // into the lists. More of them than a crash leaves means someone else writes into bugs/.
  std::string bugPath;
  for (int passed = 0;; ++passed) {
    bugPath = Paths(dir).bug(id);
    if (calls.link(tempPath.c_str(), bugPath.c_str()) == 0) break;
    const int cause = errno;
    bool taken = cause == EEXIST;
    if (!taken || passed == kMostPassedOver || id == std::numeric_limits<std::int64_t>::max()) {
      std::string error;
      if (taken) {
        error = bugPath;
        error += ": already there, as are the bug files from ";
        error += idText(last.id + 1);
        error += ", although ";
        error += lastPath;
        error += " holds ";
        error += idText(last.id);
        error += "; look at them and raise ";
        error += kLastBugName;
        error += " by hand";
      } else {
        error = failureText(bugPath, "cannot be made");
      }
      ::unlink(tempPath.c_str());
      return refused(std::move(error), taken ? 0 : cause);
    }
    ++id;
  }
  ::unlink(tempPath.c_str());
  // The bug file's name is durable before bugs/lastbug may name it: the disk need not commit
  // the link before the rename below.
  if (!calls.syncDirectoryOf(bugPath)) {
    const int cause = errno;
    std::string error = failureText(bugPath, "linked, but its directory cannot be synced");
    takeBack(calls, bugPath);
    return refused(std::move(error), cause);
  }

  // bugs/lastbug changes by a rename, so that a reader sees the old number or the new one; its
  // bytes are synced (by writeFile) before the rename can reach the disk.
  std::string text = idText(id);
  std::string lastTemp = Paths(dir).lastBugTemp();
  if (!calls.writeFile(lastTemp, text + "\n", false) ||
      calls.rename(lastTemp.c_str(), lastPath.c_str()) != 0) {
    const int cause = errno;
    std::string error = failureText(lastPath, "cannot be raised to " + text);
    ::unlink(lastTemp.c_str());
    takeBack(calls, bugPath);
    return refused(std::move(error), cause);
  }
  FiledBug filed;
  filed.id = id;
  // The bug is durable already; a crash may only take the raise back, and the next filing
  // passes over the bug file then, so the filing stands.
  if (!calls.syncDirectoryOf(lastPath)) {
    filed.warning =
        failureText(lastPath, "raised to " + text + ", but its directory cannot be synced");
    filed.warning += "; ";
    filed.warning += bugPath;
    filed.warning += " is filed and durable";
  }
  return filed;
}

}  // namespace vrel::store
