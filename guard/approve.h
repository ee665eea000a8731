// SPDX-License-Identifier: MIT
// A moderator's Approve and Spam of one held post, shared by vrelctl and the desk: approve
// stores it (a comment through the one appender, a bug through the one filing routine, filed
// once even when an approval was cut short), logs it in the post log and gathers its text for
// the filter; spam takes it out, makes its mark suspect and gathers its text. What a command
// gathered is taught in one run at its end, kept in the run log. Posts held for haste or the
// honeypot are never taught (guard/moderate.h). Callers word what these return.
#ifndef VREL_GUARD_APPROVE_H_
#define VREL_GUARD_APPROVE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/filter.h"
#include "guard/held.h"
#include "store/locked.h"

namespace vrel::guard {

// How long one teaching run may take.
inline constexpr std::chrono::milliseconds kRunTimeout{300000};

// Returns the filter's folder in the data directory dir.
std::string filterFolder(std::string_view dir);

// What a command teaches the filter, gathered over its posts and taught at its end.
struct Teaching {
  Learnt learnt = Learnt::kSpam;
  std::vector<std::string> texts;
  // The stored comments among them, for the trained ledger.
  std::vector<std::pair<std::string, std::uint64_t>> records;
};

// How teachAll ended.
struct Taught {
  std::string error;                 // the error line; empty when all went well
  bool learnt = false;               // the database learnt the texts (a fault may follow)
  bool off = false;                  // bogofilter is not installed: nothing was learnt
  std::optional<std::uint64_t> run;  // the run's number in the run log, once kept there
};

// Teaches the filter of dir teaching in one run and keeps the run in the run log as command's.
// Nothing is done (and no fault) without a filter or texts.
Taught teachAll(std::string_view dir, std::string_view command, std::int64_t now,
                const Teaching& teaching);

// Makes the filter hold bug's record serial (its bytes) as learnt, from what the trained file
// says it holds now, and notes it there. Returns the error line, empty when all went well or
// there is no filter; off is set when the filter is off.
std::string learnRecord(std::string_view dir, std::string_view bug, std::uint64_t serial,
                        std::string_view bytes, Learnt learnt, bool& off);

// Returns the id of the bug that an approval of post, cut short, filed already.
std::optional<std::int64_t> heldBugFiled(std::string_view dir, const HeldPost& post);

// How a held post was claimed for an answer.
enum class Claim : std::uint8_t {
  kHeld,    // locked and read again: the answer may go on
  kGone,    // taken out of the queue meanwhile
  kBusy,    // another moderator's answer holds it
  kFailed,  // it cannot be locked or read (error says why)
};

// Locks held post id of dir's queue into lock within wait and reads it again into post, so
// that another moderator's answer to it waits for this one and then finds it gone.
Claim claimHeld(std::string_view dir, std::string_view id, std::chrono::milliseconds wait,
                store::LockedFile& lock, std::optional<HeldPost>& post, std::string& error);

enum class Stored : std::uint8_t { kNot, kNow, kAlready };

// What approving a held post did.
struct Approved {
  Stored stored = Stored::kNot;
  std::string bug;                        // the bug it is stored in (a filed bug's id)
  bool namesNoBug = false;                // a comment whose bug is no bug id: it still waits
  std::string why;                        // with kNot: why it still waits
  std::vector<std::string> notes;         // the appender's notes on a stored comment, first
  std::vector<std::string> storedFaults;  // faults once it was stored
  bool off = false;                       // the filter is off (a ledger fix taught nothing)
};

// Approves held post id (claimed) of dir: stores it, its mark known and no longer suspect,
// logs it and takes it out of the queue; its text joins teaching unless held for haste or the
// honeypot. wait bounds each lock.
Approved approveHeld(std::string_view dir, std::string_view id, const HeldPost& post,
                     Teaching& teaching, std::chrono::milliseconds wait);

// What a Spam answer to a held post did.
struct Rejected {
  enum class Kind : std::uint8_t {
    kDone,     // taken out
    kStored,   // an approval cut short stored it already (bug): it still waits
    kUnknown,  // whether it is stored cannot be told (error): it still waits
    kFailed,   // it cannot be taken out (error)
  } kind = Kind::kDone;
  std::string bug;
  std::string error;
  std::string markError;  // with kDone: its mark cannot be made suspect
};

// Takes held post id (claimed) of dir out as spam: its text joins teaching unless held for
// haste or the honeypot, and a comment's mark becomes suspect. wait bounds each lock.
Rejected rejectHeld(std::string_view dir, std::string_view id, const HeldPost& post,
                    Teaching& teaching, std::chrono::milliseconds wait);

}  // namespace vrel::guard

#endif  // VREL_GUARD_APPROVE_H_
