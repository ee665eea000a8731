// SPDX-License-Identifier: MIT
// Opening and writing back a bug for vrelctl's rewrites.
#include "tools/rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "store/files.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::admin {

bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error) {
  existed = store::readFile(path, bytes);
  if (existed || errno == ENOENT) {
    if (!existed) bytes.clear();
    return true;
  }
  error = path + ": cannot be read: " + errnoText();
  return false;
}

std::string openBug(std::string_view dir, const std::string& id, bool forWrite, OpenBug& bug) {
  bug.id = id;
  bug.path = store::inDir(dir, std::string(store::kBugsName) + "/" + id);
  if (forWrite) {
    std::string lockPath = store::inDir(dir, store::kRewriteLockName);
    store::LockedFile::Opened locked =
        bug.rewriters.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
    if (locked != store::LockedFile::Opened::kLocked) {
      return lockPath + ": cannot be locked: " +
             (locked == store::LockedFile::Opened::kBusy ? "busy" : errnoText());
    }
    switch (bug.file.open(bug.path, O_RDWR, kAdminLockWait)) {
      case store::LockedFile::Opened::kLocked:
        break;
      case store::LockedFile::Opened::kMissing:
        return "bug " + id + " does not exist (" + bug.path + ")";
      case store::LockedFile::Opened::kBusy:
        return bug.path + ": another process held the lock for " +
               std::to_string(kAdminLockWaitMs / 1000) + " s; nothing was changed";
      case store::LockedFile::Opened::kFailed:
        return bug.path + ": cannot be opened: " + errnoText();
    }
    if (!bug.file.readAll(bug.bytes)) return bug.path + ": cannot be read: " + errnoText();
  } else if (!store::readFile(bug.path, bug.bytes)) {
    if (errno == ENOENT) return "bug " + id + " does not exist (" + bug.path + ")";
    return bug.path + ": cannot be read: " + errnoText();
  }
  std::int64_t line = 0;
  std::optional<store::BugText> split = store::splitBug(bug.bytes, &line);
  if (!split) {
    return bug.path + ":" + std::to_string(line) +
           ": not whole comment records; mend the file first (vrelctl check)";
  }
  bug.stored = *split;
  bug.header = bug.stored.header;
  std::vector<std::string> records = bug.stored.records;
  bug.bugCopyPath = store::archivedBugPath(dir, id);
  std::string error;
  bool copied = false;
  if (store::isRemoved(bug.stored.header)) {
    if (!readOptional(bug.bugCopyPath, bug.bugCopy, copied, error)) return error;
  }
  if (copied) {
    std::optional<store::BugText> copy = store::splitBug(bug.bugCopy, &line);
    if (!copy) return bug.bugCopyPath + ":" + std::to_string(line) + ": not a whole bug file";
    bug.removed = true;
    bug.header = copy->header;
    records = copy->records;
    records.insert(records.end(), bug.stored.records.begin(), bug.stored.records.end());
  }
  bug.archivePath = store::archivePath(dir, id);
  if (!readOptional(bug.archivePath, bug.archiveBytes, bug.archiveExisted, error)) return error;
  store::ParsedArchive archive;
  if (bug.archiveExisted) {
    archive = store::parseArchive(bug.archiveBytes);
    if (!archive.error.empty()) return bug.archivePath + ": " + archive.error;
  }
  bug.sequence = store::mergeSequence(records, archive.records);
  return "";
}

std::string makeArchiveDir(std::string_view dir) {
  std::string path = store::inDir(dir, store::kArchiveName);
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (!store::syncDirectoryOf(path)) return path + ": cannot be synced: " + errnoText();
    return "";
  }
  if (errno == EEXIST) return "";
  return path + ": cannot be made: " + errnoText();
}

std::string commitBug(std::string_view dir, OpenBug& bug,
                      const std::vector<store::SequenceItem>& items, bool recordsLeave) {
  std::vector<store::ArchivedRecord> hidden = store::hiddenRecords(items);
  std::string archiveText = store::archiveText(hidden);
  bool writeArchive = bug.archiveExisted ? archiveText != bug.archiveBytes : !hidden.empty();
  std::string bugText = store::joinBug({bug.header, store::visibleRecords(items)});
  std::string error;
  auto archive = [&] {
    if (!writeArchive) return true;
    if (error = makeArchiveDir(dir); !error.empty()) return false;
    return store::writeDurably(bug.archivePath, archiveText, error);
  };
  auto records = [&] {
    if (!bug.removed) return bugText == bug.bytes || bug.file.replace(bugText, error);
    return bugText == bug.bugCopy || store::writeDurably(bug.bugCopyPath, bugText, error);
  };
  auto standIn = [&] {
    return !bug.removed || bug.stored.header == bug.bytes ||
           bug.file.replace(bug.stored.header, error);
  };
  bool done = recordsLeave ? archive() && records() : records() && archive();
  if (done && standIn()) return "";
  return error;
}

std::vector<std::int64_t> bugIds(std::string_view dir, std::string& error) {
  std::vector<std::int64_t> ids;
  std::string path = store::inDir(dir, store::kBugsName);
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) {
    error = path + ": cannot be listed: " + errnoText();
    return ids;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (std::optional<std::string> id = bugIdArg(entry->d_name)) ids.push_back(std::stoll(*id));
  }
  ::closedir(listing);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool appendModLog(std::string_view dir, std::int64_t now, std::string_view command,
                  std::string_view bug, std::uint64_t count, Outcome& outcome,
                  std::string_view target) {
  std::string error;
  if (store::appendLogLine(store::inDir(dir, store::kModLogName),
                           store::modLogLine(now, command, bug, count, target), error)) {
    return true;
  }
  outcome.status = kFailed;
  outcome.err += "vrelctl: " + error + " (the change itself is made)\n";
  return false;
}

}  // namespace vrel::admin
