// SPDX-License-Identifier: MIT
// Filing a new bug: the one routine that takes the next bug id and puts the bug file in place,
// for the admin tool and the web filing program alike.
//
// Ids are taken one at a time under the flock of bugs/lastbug.lock. The protocol assumes that
// the disk may commit unsynced changes in any order, so each step is durable before the next
// one depends on it:
//   1. the bug file is written whole as bugs/newbug.tmp and synced;
//   2. it is linked to its name bugs/<id> (a link never replaces a file), the temporary name is
//      removed, and the directory is synced: the bug file and its name are now durable;
//   3. bugs/lastbug is raised: bugs/lastbug.tmp is written and synced, renamed over
//      bugs/lastbug, and the directory is synced again.
// A crash thus never leaves bugs/lastbug naming a bug without its file, and no reader ever sees
// half a bug file or half a number. A bug file above bugs/lastbug (left whole by a filing that
// ended before its raise reached the disk) is passed over and brought into the lists by the
// next raise. Once step 2 is done the bug is filed: a failure of the last directory sync only
// means that a crash may take the raise back, which the next filing mends.
#ifndef VREL_STORE_NEWBUG_H_
#define VREL_STORE_NEWBUG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/locked.h"

namespace vrel::store {

// A bug filed, or why it was not.
struct FiledBug {
  // The new bug's id; nothing when it was not filed.
  std::optional<std::int64_t> id;
  // True when it was not filed because another filing held the lock for the whole wait.
  bool busy = false;
  // Why not: one line without its line feed, naming the file (the directory's path joined with
  // the file's name inside it) and the reason. Empty when the bug was filed.
  std::string error;
  // The errno of the step that failed (0 when it was no system call's), so that a caller can
  // tell files it may not write from other faults.
  int cause = 0;
  // With an id: empty, or one line without its line feed for the error log when the bug is
  // filed and durable but bugs/lastbug's raise may not survive a crash (its directory sync
  // failed). The filing is still reported as done.
  std::string warning;
};

// The calls of a filing that change the disk, each standing for the function of its name (and
// returning as it does), so that a test can make any one of them fail.
struct FilingCalls {
  bool (*writeFile)(const std::string& path, std::string_view bytes, bool exclusive);
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  bool (*syncDirectoryOf)(const std::string& path);
};

// Returns the calls that the programs use: store::writeFile, ::link, ::rename and
// store::syncDirectoryOf.
const FilingCalls& realFilingCalls();

// Files a new bug with the header given (taken as it is: the caller makes it six lines) in the
// data directory dir, given as a path ("../vrel/" for the CGI programs, or as typed on the
// command line). Waits up to wait for the lock. Returns the new id, or why there is none; a
// refusal leaves the directory as it was. A filing whose last directory sync failed has its id
// and a warning for the caller to log.
FiledBug fileBug(std::string_view dir, std::string_view header,
                 std::chrono::milliseconds wait = kLockWait,
                 const FilingCalls& calls = realFilingCalls());

}  // namespace vrel::store

#endif  // VREL_STORE_NEWBUG_H_
