// SPDX-License-Identifier: MIT
// Approve and Spam of a held post, and the one teaching run of a command.
#include "guard/approve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "common/io.h"
#include "guard/marks.h"
#include "guard/moderate.h"
#include "guard/runs.h"
#include "guard/stored.h"
#include "store/append.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/newbug.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::guard {
namespace {

// How long one training of a single text may run: a moderator can wait longer than a visitor.
constexpr std::chrono::milliseconds kTrainingTimeout{60000};

std::string heldDir(std::string_view dir) { return store::Paths(dir).heldFolder(); }

// Returns text when it is a bug id as stored ("1", never "01").
std::optional<std::string> bugIdIn(std::string_view text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  if (store::idText(id) != text) return std::nullopt;
  return std::string(text);
}

// The post-log line of an approved post, with the time it was sent.
std::string logApproved(std::string_view dir, const HeldPost& post, const std::string& bug,
                        std::optional<std::uint64_t> serial) {
  std::optional<std::string_view> mark;
  if (post.kind != HeldPost::Kind::kBug) mark = post.mark;
  return logStored(store::Paths(dir).postLog(), post.sent, post.address, bug, mark, post.bytes,
                   serial);
}

// Returns the id that bugs/lastbug holds; nothing (with error set) when it holds none.
std::optional<std::int64_t> lastBugOf(std::string_view dir, std::string& error) {
  const std::string path = store::Paths(dir).lastBug();
  store::HighestId last = store::readHighestId(path);
  if (!last.opened) error = store::failureText(path, "cannot be read");
  if (last.opened && (!last.id || *last.id < 0)) {
    error = path + ": holds no bug id";
    return std::nullopt;
  }
  return last.id;
}

// Returns the id of a bug above after whose header is header: the bug that an approval cut short
// filed already.
std::optional<std::int64_t> filedAbove(std::string_view dir, std::int64_t after,
                                       std::string_view header) {
  std::string error;
  std::optional<std::int64_t> last = lastBugOf(dir, error);
  for (std::int64_t id = after + 1; last && id <= *last; ++id) {
    // The header only: the bug's records are never needed here.
    Fd bug(::open(store::Paths(dir).bug(id).c_str(), O_RDONLY | O_CLOEXEC));
    std::string head;
    if (bug.ok() && readUpToAt(bug.get(), 0, header.size(), head) && head == header) return id;
  }
  return std::nullopt;
}

// Files a held bug once: before filing, the held file notes the last id, so that approving it
// again after a crash finds the bug filed rather than filing it twice; marking then holds the
// marked file's lock, to be kept until the post is out of the queue. Returns the id, or nothing
// with why set.
std::optional<std::int64_t> fileHeldBug(std::string_view dir, std::string_view id,
                                        const HeldPost& post, Fd& marking, bool& already,
                                        std::string& why, std::string& warning,
                                        std::chrono::milliseconds wait) {
  already = false;
  if (std::optional<std::int64_t> filed = heldBugFiled(dir, post)) {
    already = true;
    return filed;
  }
  std::optional<std::int64_t> last = lastBugOf(dir, why);
  if (!last) return std::nullopt;
  HeldPost marked = post;
  marked.filingAfter = *last;
  if (!replaceHeld(heldDir(dir), id, marked, marking, why)) return std::nullopt;
  store::FiledBug filed = store::fileBug(dir, post.bytes, wait);
  why = filed.error;
  warning = filed.warning;
  return filed.id;
}

// Stores held comment post in its bug; its mark known and no longer suspect.
void storeComment(std::string_view dir, const HeldPost& post, bool taught, Teaching& teaching,
                  Approved& approved, std::optional<std::uint64_t>& serial) {
  std::optional<std::string> bug = bugIdIn(post.bug);
  if (!bug) {
    approved.namesNoBug = true;
    return;
  }
  store::AppendOutcome appended = store::appendRecord(dir, *bug, post.bytes, post.sent, true);
  if (appended.kind != store::Appended::kWhole) {
    approved.why =
        appended.problems.empty() ? "bug " + *bug + " takes no comment" : appended.problems.front();
    return;
  }
  approved.notes = appended.problems;
  approved.bug = *bug;
  approved.stored = appended.already ? Stored::kAlready : Stored::kNow;
  serial = appended.serial;
  std::string error;
  if (!addKnownMark(store::Paths(dir).marks(), post.mark, error)) {
    approved.storedFaults.push_back(error);
  }
  // A moderator's yes clears a suspicion the filter or an earlier rejection raised.
  if (!forgetMark(store::Paths(dir).suspects(), post.mark, error)) {
    approved.storedFaults.push_back(error);
  }
  if (!taught) return;
  if (learntOf(filterFolder(dir), *bug, appended.serial) == Learnt::kNone) {
    teaching.texts.push_back(filterText(false, post.bytes));
    teaching.records.emplace_back(*bug, appended.serial);
    return;
  }
  // Taught before an approval cut short: the ledger says what the filter holds of it.
  std::string line =
      learnRecord(dir, *bug, appended.serial, post.bytes, Learnt::kGood, approved.off);
  if (!line.empty()) approved.storedFaults.push_back(line);
}

// Returns the bug that holds post already, stored by an approval that a crash cut short before
// it took the post out of the queue: a comment looked for under its bug's lock, as approve does;
// a bug among those filed after the id its held file notes. Nothing, with error set on a fault.
std::optional<std::string> storedAlready(std::string_view dir, const HeldPost& post,
                                         std::chrono::milliseconds wait, std::string& error) {
  if (post.kind == HeldPost::Kind::kBug) {
    std::optional<std::int64_t> filed = heldBugFiled(dir, post);
    return filed ? std::optional<std::string>(store::idText(*filed)) : std::nullopt;
  }
  std::optional<std::string> bug = bugIdIn(post.bug);
  if (!bug) return std::nullopt;
  const std::string path = store::Paths(dir).bug(std::stoll(*bug));
  store::LockedFile lock;
  switch (store::LockedFile::Opened opened = lock.open(path, O_RDONLY, wait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kMissing:
      return std::nullopt;
    case store::LockedFile::Opened::kBusy:
    case store::LockedFile::Opened::kFailed:
      error = store::lockFailureText(path, opened);
      return std::nullopt;
  }
  store::History history;
  if (!store::readHistory(dir, *bug, history, error)) return std::nullopt;
  if (store::storedCopyOf(history, post.bytes, post.sent)) return bug;
  return std::nullopt;
}

}  // namespace

std::string filterFolder(std::string_view dir) { return store::Paths(dir).filter(); }

Taught teachAll(std::string_view dir, std::string_view command, std::int64_t now,
                const Teaching& teaching) {
  Taught taught;
  if (teaching.texts.empty()) return taught;
  const std::string folder = filterFolder(dir);
  // One look: a folder that cannot be looked at is a fault, not a site without a filter.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return taught;
    taught.error = store::failureText(folder, "cannot be examined") + "; nothing was learnt";
    return taught;
  }
  if (!S_ISDIR(st.st_mode)) return taught;
  const Training training = teaching.learnt == Learnt::kGood ? Training::kGood : Training::kSpam;
  TeachingRun run;
  run.when = now;
  run.command = command;
  run.learnt = teaching.learnt;
  run.messages = teaching.texts.size();
  run.records = teaching.records;
  run.kept = true;
  run.mailbox = mailboxOf(teaching.texts);
  switch (trainMailbox(folder, run.mailbox, run.messages, training, kRunTimeout, taught.error)) {
    case Trained::kDone:
      break;
    case Trained::kOff:
      taught.off = true;
      return taught;
    case Trained::kFailed:
      // A fault after bogofilter learnt says so in its line.
      taught.learnt = taught.error.find(kLearntNote) != std::string::npos;
      return taught;
  }
  taught.learnt = true;
  for (const auto& [bug, serial] : teaching.records) {
    if (!noteLearnt(folder, bug, serial, teaching.learnt, taught.error)) {
      taught.error += std::string(kLearntNote) + ", but untrain cannot take it back";
      return taught;
    }
  }
  taught.run = recordRun(folder, run, taught.error);
  if (!taught.run) taught.error += std::string(kLearntNote) + ", but untrain cannot take it back";
  return taught;
}

std::string learnRecord(std::string_view dir, std::string_view bug, std::uint64_t serial,
                        std::string_view bytes, Learnt learnt, bool& off) {
  const std::string folder = filterFolder(dir);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  const Learnt before = learntOf(folder, bug, serial);
  const Training training = trainingFor(before, learnt);
  if (training == Training::kNone) return "";
  std::string error;
  switch (train(folder, filterText(false, bytes), training, kTrainingTimeout, error)) {
    case Trained::kDone:
      break;
    case Trained::kOff:
      // Nothing learnt, so the ledger keeps what the database holds.
      off = true;
      return "";
    case Trained::kFailed:
      return error;
  }
  const Learnt now = training == Training::kUnspam ? Learnt::kNone : learnt;
  if (!noteLearnt(folder, bug, serial, now, error)) return error;
  return "";
}

std::optional<std::int64_t> heldBugFiled(std::string_view dir, const HeldPost& post) {
  if (post.kind != HeldPost::Kind::kBug || !post.filingAfter) return std::nullopt;
  return filedAbove(dir, *post.filingAfter, post.bytes);
}

Claim claimHeld(std::string_view dir, std::string_view id, std::chrono::milliseconds wait,
                store::LockedFile& lock, std::optional<HeldPost>& post, std::string& error) {
  const std::string path = store::inDir(heldDir(dir), id);
  switch (lock.open(path, O_RDONLY, wait)) {
    case store::LockedFile::Opened::kLocked:
      post = readHeld(heldDir(dir), id, error);
      return post ? Claim::kHeld : Claim::kFailed;
    case store::LockedFile::Opened::kMissing:
      return Claim::kGone;
    case store::LockedFile::Opened::kBusy:
      return Claim::kBusy;
    case store::LockedFile::Opened::kFailed:
      break;
  }
  error = store::failureText(path, "cannot be locked");
  return Claim::kFailed;
}

Approved approveHeld(std::string_view dir, std::string_view id, const HeldPost& post,
                     Teaching& teaching, std::chrono::milliseconds wait) {
  const Effects effects = effectsOf(reasonOf(post.reason), Answer::kApprove);
  Approved approved;
  std::optional<std::uint64_t> serial;
  Fd marking(-1);
  if (post.kind == HeldPost::Kind::kBug) {
    bool already = false;
    std::string warning;
    std::optional<std::int64_t> filed =
        fileHeldBug(dir, id, post, marking, already, approved.why, warning, wait);
    if (!filed) return approved;
    if (!warning.empty()) approved.storedFaults.push_back(warning);
    approved.why.clear();
    approved.bug = store::idText(*filed);
    approved.stored = already ? Stored::kAlready : Stored::kNow;
    if (effects.taught) teaching.texts.push_back(filterText(true, post.bytes));
  } else {
    storeComment(dir, post, effects.taught, teaching, approved, serial);
    if (approved.stored == Stored::kNot) return approved;
  }
  if (std::string error = logApproved(dir, post, approved.bug, serial); !error.empty()) {
    approved.storedFaults.push_back(error);
  }
  announceStored(dir, approved.bug);
  std::string error;
  if (!dropHeld(heldDir(dir), id, error)) approved.storedFaults.push_back(error);
  return approved;
}

Rejected rejectHeld(std::string_view dir, std::string_view id, const HeldPost& post,
                    Teaching& teaching, std::chrono::milliseconds wait) {
  const Effects effects = effectsOf(reasonOf(post.reason), Answer::kSpam);
  Rejected rejected;
  std::optional<std::string> stored = storedAlready(dir, post, wait, rejected.error);
  if (stored) {
    rejected.kind = Rejected::Kind::kStored;
    rejected.bug = *stored;
    return rejected;
  }
  if (!rejected.error.empty()) {
    rejected.kind = Rejected::Kind::kUnknown;
    return rejected;
  }
  if (!dropHeld(heldDir(dir), id, rejected.error)) {
    rejected.kind = Rejected::Kind::kFailed;
    return rejected;
  }
  if (effects.taught) {
    teaching.texts.push_back(filterText(post.kind == HeldPost::Kind::kBug, post.bytes));
  }
  if (effects.marked && post.kind == HeldPost::Kind::kComment && post.mark != kNoneHeld &&
      !addKnownMark(store::Paths(dir).suspects(), post.mark, rejected.markError)) {
    return rejected;
  }
  rejected.markError.clear();
  return rejected;
}

}  // namespace vrel::guard
