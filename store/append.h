// SPDX-License-Identifier: MIT
// The appender of comment records: the one routine that puts a comment at the end of its bug
// file, whole or not at all, for notepost (a visitor's comment) and vrelctl approve (a held one).
#ifndef VREL_STORE_APPEND_H_
#define VREL_STORE_APPEND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::store {

// How an append ended.
enum class Appended {
  kWhole,       // the whole record is in the bug file, synced
  kFailed,      // the write failed or fell short; the file is as it was
  kBusy,        // the bug file's lock stayed taken for the whole wait; nothing was written
  kMissing,     // no bug file, or one that was removed; nothing was written
  kFault,       // the bug file (or its torn tail) cannot be used: a server fault; nothing written
  kUnwritable,  // the bug file may not be written (EACCES, EPERM, EROFS): a server fault too
  kNotSynced,   // the sync failed and the record was taken out again: nothing of it stays
  kMaybeSaved,  // the sync failed and the record could not be taken out: it may stay
};

// An append's end, the record's serial in its bug (with kWhole), and one line per fault for the
// error log.
struct AppendOutcome {
  Appended kind = Appended::kFailed;
  std::uint64_t serial = 0;
  std::vector<std::string> problems;
  bool already = false;  // with once: the record stood already (see storedCopyOf), nothing written
};

// Appends record to the file of bug bugid in the data directory dir, whole or not at all, under
// the file's lock (see store/locked.h): a torn tail is set aside first (store/tail.h); the
// record is synced while the lock is held, so that nothing can build on it or move it before it
// is durable, and taken out again when the sync fails; then its identity line is written with
// the time now (store/identity.h): the time it was sent, for a held comment approved later. A file
// whose header says the bug was removed gets nothing. With once (an approval), a record that
// stands already as the copy that an approval cut short by a crash left is not appended again:
// kWhole with already set and its serial.
AppendOutcome appendRecord(std::string_view dir, std::string_view bugid, std::string_view record,
                           std::int64_t now, bool once = false);

}  // namespace vrel::store

#endif  // VREL_STORE_APPEND_H_
