// SPDX-License-Identifier: MIT
// Holding and writing back a bug for vrelctl's rewrites.
#include "tools/rewrite.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/searchqueue.h"
#include "store/store.h"

namespace vrel::admin {

// Relies on the errno that store::readFile leaves: ENOENT counts as success, with existed false
// and bytes emptied. After any other failure existed is false as well, so a caller must test the
// return value before it takes the file for missing.
bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error) {
  existed = store::readFile(path, bytes);
  if (existed || errno == ENOENT) {
    if (!existed) bytes.clear();
    return true;
  }
  error = path + ": cannot be read: " + errnoText();
  return false;
}

// The locks go into the caller's bug rather than into locals, so that they outlast this call and
// cover the putHistory that follows. What bug.loaded holds may be used only when the returned line
// is empty.
std::string holdBug(std::string_view dir, const std::string& id, HeldBug& bug) {
  bug.id = id;
  std::string path = store::Paths(dir).bug(id);
  std::string lockPath = store::Paths(dir).rewriteLock();
  constexpr std::string_view kUntouched = "; nothing was changed";
  // The rewriters' lock is one per data directory and is taken before the bug's own, so rewrites
  // of different bugs wait for each other too. Keep this order: two holders that took the locks in
  // opposite orders could block each other.
  store::LockedFile::Opened locked = bug.rewriters.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
  if (locked != store::LockedFile::Opened::kLocked) {
    std::string failure = store::lockFailureText(lockPath, locked);
    failure += kUntouched;
    return failure;
  }
  // Opened without O_CREAT, unlike the lock file above, so that an unknown id ends as kMissing
  // instead of leaving an empty bug file behind.
  switch (store::LockedFile::Opened opened = bug.file.open(path, O_RDWR, kAdminLockWait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kMissing:
      return "bug " + id + " does not exist (" + path + ")";
    case store::LockedFile::Opened::kBusy:
    case store::LockedFile::Opened::kFailed:
      return store::lockFailureText(path, opened) + std::string(kUntouched);
  }
  // Queued under the bug's lock before anything changes (store/searchqueue.h).
  bug.unqueued = store::queueChanged(dir, id);
  // Must come before loadBug, which would otherwise read a history that a killed rewrite left half
  // replaced.
  store::Durable recovered = store::recoverBug(dir, id, bug.file);
  // Kept before the result is tested, because a recovery that fails part-way may already have
  // changed files, and done() has to name them.
  bug.recovered = recovered.changed;
  // What completing a left plan changed, or that nothing was.
  auto done = [&] {
    return bug.recovered.empty() ? std::string(kUntouched) : changedText(bug.recovered);
  };
  if (!recovered.ok()) {
    return "completing the rewrite left planned for bug " + id + ": " + recovered.error + done();
  }
  std::string error = store::loadBug(dir, id, bug.file, bug.loaded);
  if (!error.empty()) error += done();
  return error;
}

std::string putHistory(std::string_view dir, const HeldBug& bug, const store::History& after,
                       std::string_view header, bool removed, std::vector<std::string>& changed) {
  store::Durable done = store::rewriteBug(dir, bug.loaded, bug.file, after, header, removed);
  // Filled on failure too, so the caller learns which files were replaced before the error.
  changed = done.changed;
  if (done.ok()) return "";
  // rewriteBug says "nothing was changed" itself when nothing was.
  return done.error + changedText(done.changed);
}

std::string changedText(const std::vector<std::string>& changed) {
  if (changed.empty()) return "";
  std::string text = "; changed: ";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (i > 0) text += ", ";
    text += changed[i];
  }
  return text;
}

std::string recoveredNote(const HeldBug& bug) {
  std::string note = bug.unqueued.empty() ? "" : "warning: " + bug.unqueued + "\n";
  if (bug.recovered.empty()) return note;
  return note + "bug " + bug.id + ": completed the rewrite that a killed vrelctl left planned" +
         changedText(bug.recovered) + "\n";
}

std::vector<std::int64_t> bugIds(std::string_view dir, std::string& error) {
  std::vector<std::int64_t> ids;
  std::string path = store::Paths(dir).bugs();
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) {
    error = path + ": cannot be listed: " + errnoText();
    return ids;
  }
  for (;;) {
    // readdir returns null both at the end of the directory and on an error; only an errno cleared
    // before each call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::optional<std::string> id = bugIdArg(entry->d_name)) ids.push_back(std::stoll(*id));
  }
  // Tested before closedir, which may set errno itself. A partial list is dropped so that a caller
  // cannot take it for all the bugs.
  if (errno != 0) {
    error = path + ": cannot be listed: " + errnoText();
    ids.clear();
  }
  ::closedir(listing);
  // readdir promises no order. The ids are sorted as numbers, so 9 comes before 10.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool appendModLog(std::string_view dir, std::int64_t now, std::string_view command,
                  std::string_view bug, std::uint64_t count, Outcome& outcome,
                  std::string_view target) {
  std::string error;
  if (store::appendLogLine(store::Paths(dir).modLog(),
                           store::modLogLine(now, command, bug, count, target), error)) {
    return true;
  }
  // Overrides whatever status the command had set, while the text already in outcome stays and the
  // reason is added after it.
  outcome.status = kFailed;
  outcome.err += "vrelctl: " + error + " (the change itself is made)\n";
  return false;
}

}  // namespace vrel::admin
