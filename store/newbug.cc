// SPDX-License-Identifier: MIT
// The next bug id under the lock, and the bug file put in place durably.
#include "store/newbug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "store/files.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Most bug files above bugs/lastbug that a filing passes over before it gives up.
constexpr int kMostPassedOver = 8;

FiledBug refused(std::string error) { return FiledBug{std::nullopt, false, std::move(error)}; }

}  // namespace

FiledBug fileBug(std::string_view dir, std::string_view header, std::chrono::milliseconds wait) {
  std::string lockPath = inDir(dir, kBugLockName);
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.ok()) return refused(failureText(lockPath, "cannot open the lock"));
  if (!lockWithin(lock.get(), wait)) {
    FiledBug busy = refused(failureText(lockPath, "cannot take the lock"));
    busy.busy = errno == EWOULDBLOCK;
    return busy;
  }

  std::string lastPath = inDir(dir, kLastBugName);
  std::string lastBytes;
  if (!readFile(lastPath, lastBytes)) {
    return refused(failureText(lastPath, "cannot be read (vrelctl init makes it)"));
  }
  LastBugText last = parseLastBug(lastBytes);
  if (!last.problem.empty()) return refused(lastPath + ":1: " + std::string(last.problem));
  if (last.id == std::numeric_limits<std::int64_t>::max()) {
    return refused(lastPath + ": holds the highest id there can be");
  }
  std::int64_t id = last.id + 1;

  // The bug file appears whole under its name, its bytes on the disk before the name is: a
  // comment can only ever be appended after the header, and link() never replaces a file.
  std::string tempPath = inDir(dir, kNewBugTempName);
  // A filing that ended between the link and the unlink below left the temporary name as a
  // second link to its bug file: it goes first, so that this header cannot be written into it.
  if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
    return refused(failureText(tempPath, "cannot be removed"));
  }
  if (!writeFile(tempPath, header, true)) {
    return refused(failureText(tempPath, "cannot be written"));
  }
  // An id whose bug file is there already is passed over: a filing that ended after its file was
  // in place and before bugs/lastbug was raised left it, whole, and the raise below brings it
  // into the lists. More of them than a crash leaves means someone else writes into bugs/.
  std::string bugPath;
  for (int passed = 0;; ++passed) {
    bugPath = inDir(dir, bugName(id));
    if (::link(tempPath.c_str(), bugPath.c_str()) == 0) break;
    bool taken = errno == EEXIST;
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
      return refused(std::move(error));
    }
    ++id;
  }
  ::unlink(tempPath.c_str());

  // bugs/lastbug changes by a rename, so that a reader sees the old number or the new one. The
  // link above and this rename are made durable by one sync of their directory: a journalling
  // file system commits the two entries in the order they were made, so a crash leaves the bug
  // without the raise (passed over by the next filing) but never the raise without the bug.
  std::string text = idText(id);
  std::string lastTemp = inDir(dir, kLastBugTempName);
  if (!writeFile(lastTemp, text + "\n", false) ||
      ::rename(lastTemp.c_str(), lastPath.c_str()) != 0) {
    std::string error = failureText(lastPath, "cannot be raised to " + text);
    ::unlink(lastTemp.c_str());
    ::unlink(bugPath.c_str());
    syncDirectoryOf(bugPath);
    return refused(std::move(error));
  }
  if (!syncDirectoryOf(lastPath)) {
    return refused(failureText(lastPath, "raised to " + text + " but cannot be synced"));
  }
  return FiledBug{id, false, ""};
}

}  // namespace vrel::store
