// SPDX-License-Identifier: MIT
// Filing a new bug: the one routine that takes the next bug id and puts the bug file in place,
// for the admin tool and the web filing program alike.
//
// Ids are taken one at a time under the flock of bugs/lastbug.lock. The bug file is written
// whole as bugs/newbug.tmp and synced, then linked to its name (a link never replaces a file);
// then bugs/lastbug is raised by writing bugs/lastbug.tmp, syncing it and renaming it over
// bugs/lastbug, and the directory is synced once for both names. Only then is the id given
// back, so a bug whose id was reported survives a crash, and no reader ever sees half a bug
// file or half a number. A bug file already there above bugs/lastbug (left whole by a filing
// that ended before its raise) is passed over and brought into the lists by the next raise.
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
};

// Files a new bug with the header given (taken as it is: the caller makes it six lines) in the
// data directory dir, given as a path ("../vrel/" for the CGI programs, or as typed on the
// command line). Waits up to wait for the lock. Returns the new id, or why there is none; a
// refusal leaves the directory as it was, except when the last sync of the directory fails: the
// bug and bugs/lastbug are then in place but may not survive a crash, and the error says so.
FiledBug fileBug(std::string_view dir, std::string_view header,
                 std::chrono::milliseconds wait = kLockWait);

}  // namespace vrel::store

#endif  // VREL_STORE_NEWBUG_H_
