// SPDX-License-Identifier: MIT
// vrelctl backup: a tar archive of the data directory, taken while the site runs. Each bug file
// is read whole under its lock together with the files that describe it (its record identities,
// its archives, what a killed rewrite left of it), so no comment in the copy is torn and the
// files of one bug agree; bugs are taken up to the id bugs/lastbug held when the backup began.
// Left out: the captchas with their ties and sounds, the counters and the lock files, which hold
// nothing that outlives an hour. Any folder, entry or bug that cannot be read fails the backup
// and leaves no archive; a finished one is synced with its folder.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/command.h"
#include "common/io.h"
#include "guard/filter.h"
#include "guard/held.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"
#include "tools/command.h"
#include "tools/rewrite.h"
#include "tools/tar.h"

namespace vrel::admin {
namespace {

constexpr std::string_view kBackupHelp = R"(  backup DIR FILE
              Writes a tar archive of DIR to FILE, a new file of mode 0600 (never overwritten)
              made as the user who runs vrelctl: bugs/ (each bug file read whole under its
              lock), records/, archive/, held/, the bans, the logs, the word lists, the
              settings' content (a link comes back as a plain file), the spam filter's database
              as bogoutil -d text (filter/NAME.db.dump) and the empty folders; not the
              captchas, their ties and sounds, or the counters. A held post that its bug holds
              already is left out. Any folder, entry or bug that cannot be read fails the
              backup and leaves no archive. To restore, as root:
                mkdir NEW && tar -C NEW -xpf FILE
              then load each filter/NAME.db.dump with bogoutil -l (man vrelctl) and run
              vrelctl check NEW.
)";

// The suffix of the filter database's text in the archive.
constexpr std::string_view kDumpSuffix = ".dump";
constexpr std::string_view kDatabaseSuffix = ".db";
constexpr mode_t kBackupMode = 0600;

std::string nameOfUser(uid_t uid) {
  const passwd* account = ::getpwuid(uid);
  return account != nullptr ? account->pw_name : "";
}

std::string nameOfGroup(gid_t gid) {
  const group* found = ::getgrgid(gid);
  return found != nullptr ? found->gr_name : "";
}

TarStat tarStat(const struct stat& st) {
  return {st.st_mode,
          st.st_uid,
          st.st_gid,
          nameOfUser(st.st_uid),
          nameOfGroup(st.st_gid),
          static_cast<std::int64_t>(st.st_mtime)};
}

// Returns the bug id a name in records/ or archive/ belongs to ("12", "12.bug", "12.plan",
// "12.next", ...), or in bugs/ ("12", "12.new"); nothing for other names.
std::optional<std::int64_t> ownerBug(std::string_view name) {
  std::optional<std::string> id = bugIdArg(name.substr(0, name.find('.')));
  if (!id) return std::nullopt;
  return std::stoll(*id);
}

// The files beside a bug file that a rewrite of it writes, read under its lock with it.
std::vector<std::string> companions(std::int64_t id) {
  std::string text = store::idText(id);
  std::vector<std::string> rels;
  for (const std::string& base :
       {std::string(store::kBugsName) + "/" + text, std::string(store::kRecordsName) + "/" + text,
        std::string(store::kRecordsName) + "/" + text + ".plan",
        std::string(store::kArchiveName) + "/" + text,
        std::string(store::kArchiveName) + "/" + text + ".bug"}) {
    rels.push_back(base);
    rels.push_back(base + std::string(store::kNextSuffix));
    rels.push_back(base + ".new");
  }
  return rels;
}

// Runs bogoutil -d on a database (its folder's training lock held by the caller). Returns false,
// with error set, when it cannot; installed is false when there is no bogoutil to run.
bool dumpDatabase(const std::string& path, std::string& text, bool& installed, std::string& error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "bogoutil: cannot be started: " + errnoText();
    return false;
  }
  // Its complaints would be lines of their own: the run's end is told in the backup's one line.
  Fd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (quiet.ok()) ::dup2(quiet.get(), 2);
    const char* argv[] = {"bogoutil", "-d", path.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  bool read = pid > 0 && readAll(out[0], text);
  int readError = errno;
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    error = "bogoutil: cannot be started: " + errnoText();
    return false;
  }
  installed = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  RunResult run{WIFEXITED(status) ? Ended::kExited : Ended::kSignaled,
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
  error = path + (read ? ": cannot be dumped: " + describeRun("bogoutil -d", run)
                       : ": cannot be dumped: bogoutil -d cannot be read: " +
                             std::string(std::strerror(readError)));
  return false;
}

// A file of held/ as it was read under its lock, and whether its post stands in the copy of its
// bug already (an approval that stored it but had not yet taken it out of the queue).
struct HeldCopy {
  std::string rel;
  struct stat st;
  std::string bytes;
  std::optional<guard::HeldPost> post;
  bool stored = false;
};

// Writes the archive. The order makes one view of the queue and the bugs: bugs/lastbug first
// (later bugs stay out), then each held post under its own lock, which approve and reject hold
// from the store to the drop, then the bugs, each under its lock; a held post that its bug's copy
// holds already is left out, so a post is never in the archive twice nor in neither.
class Backup {
 public:
  Backup(std::string_view dir, int fd, const std::string& file)
      : dir_(dir), root_(store::Paths(dir).at("")), file_(file), fd_(fd), tar_(fd, file) {}

  // Writes the whole archive. Returns an error line, empty on success; warnings gathers what
  // was left out that the admin should know of.
  std::string run() {
    if (::fstat(fd_, &archive_) != 0) return store::failureText(file_, "cannot be examined");
    struct stat top {};
    if (::stat(root_.c_str(), &top) != 0) return store::failureText(root_, "cannot be examined");
    if (!S_ISDIR(top.st_mode)) return root_ + ": not a data directory";
    top_ = top;
    if (!tar_.directory("./", tarStat(top))) return tar_.error();
    std::string lastBugPath = store::Paths(dir_).lastBug();
    if (!store::readFile(lastBugPath, lastBug_)) {
      return store::failureText(lastBugPath, "cannot be read");
    }
    store::LastBugText last = store::parseLastBug(lastBug_);
    highest_ = last.problem.empty() ? last.id : 0;
    if (std::string error = walk(""); !error.empty()) return error;
    if (std::string error = takeHeld(); !error.empty()) return error;
    for (const Entry& entry : entries_) {
      if (entry.folder && !tar_.directory(entry.rel, tarStat(entry.st))) return tar_.error();
    }
    for (std::int64_t id = 1; id <= highest_; ++id) {
      if (std::string error = bug(id); !error.empty()) return error;
    }
    for (const Entry& entry : entries_) {
      if (entry.folder || taken_.contains(entry.rel) || inFilter(entry.rel)) continue;
      if (std::string error = plain(entry); !error.empty()) return error;
    }
    if (std::string error = filter(); !error.empty()) return error;
    for (const HeldCopy& held : held_) {
      if (!held.stored && !tar_.file(held.rel, held.bytes, tarStat(held.st))) return tar_.error();
    }
    if (!tar_.finish()) return tar_.error();
    return "";
  }

  const std::string& warnings() const { return warnings_; }

 private:
  struct Entry {
    std::string rel;
    struct stat st;
    bool folder;
  };

  std::string path(std::string_view rel) const { return store::Paths(dir_).at(rel); }

  static bool inFilter(std::string_view rel) {
    return rel.starts_with(std::string(guard::kFilterName) + "/");
  }

  // Whether rel (of an entry whose name is name, in the folder parent) stays out.
  bool leftOut(std::string_view parent, std::string_view name, const struct stat& st) const {
    if (st.st_dev == archive_.st_dev && st.st_ino == archive_.st_ino) return true;
    if (name.ends_with(".lock")) return true;
    if (parent.empty()) {
      return name == store::kCountersName || name == store::kIndexName ||
             name == store::kToolHomeName;
    }
    if (parent == store::kCaptchasName) return true;
    // A post being held is put in place by a link; its temporary name holds no post yet.
    if (parent == store::kHeldName) return name.starts_with('.');
    if (parent == store::kBugsName) {
      std::string rel = std::string(parent) + "/" + std::string(name);
      if (rel == store::kLastBugTempName || rel == store::kNewBugTempName) return true;
    }
    // A bug filed after the backup began is left out with its files.
    if (parent == store::kBugsName || parent == store::kRecordsName ||
        parent == store::kArchiveName) {
      std::optional<std::int64_t> id = ownerBug(name);
      return id && *id > highest_;
    }
    return false;
  }

  // Gathers the entries under rel. Returns an error line when a folder cannot be listed or an
  // entry examined; one removed since the listing is passed over (a bug file never is: bug()
  // looks for each).
  std::string walk(const std::string& rel) {
    std::vector<std::string> names;
    if (!store::listDir(path(rel), names)) return store::failureText(path(rel), "cannot be listed");
    std::string parent = rel.empty() ? "" : rel.substr(0, rel.size() - 1);
    for (const std::string& name : names) {
      std::string child = rel + name;
      struct stat st {};
      if (::lstat(path(child).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return store::failureText(path(child), "cannot be examined");
      }
      if (leftOut(parent, name, st)) continue;
      if (S_ISLNK(st.st_mode)) {
        if (child == store::kSettingsName) {
          entries_.push_back({child, st, false});
        } else {
          warnings_ += "vrelctl: backup: " + path(child) + ": a symbolic link, left out\n";
        }
      } else if (S_ISDIR(st.st_mode)) {
        entries_.push_back({child, st, true});
        if (std::string error = walk(child + "/"); !error.empty()) return error;
      } else if (S_ISREG(st.st_mode)) {
        if (parent == store::kBugsName && ownerBug(name) && name.find('.') == std::string::npos) {
          listedBugs_.insert(*ownerBug(name));
        }
        entries_.push_back({child, st, false});
      }
    }
    return "";
  }

  // Reads each file of held/, under its lock, into held_.
  std::string takeHeld() {
    for (const Entry& entry : entries_) {
      if (entry.folder || !entry.rel.starts_with(std::string(store::kHeldName) + "/")) continue;
      taken_.insert(entry.rel);
      std::string file = path(entry.rel);
      store::LockedFile lock;
      switch (lock.open(file, O_RDONLY, kAdminLockWait)) {
        case store::LockedFile::Opened::kLocked:
          break;
        case store::LockedFile::Opened::kMissing:
          continue;  // approved or rejected meanwhile: its bug holds it, or nothing does
        case store::LockedFile::Opened::kBusy:
          return busy(file);
        case store::LockedFile::Opened::kFailed:
          return store::failureText(file, "cannot be opened");
      }
      HeldCopy copy{entry.rel, entry.st, "", std::nullopt, false};
      if (!lock.readAll(copy.bytes)) return store::failureText(file, "cannot be read");
      copy.post = guard::parseHeld(copy.bytes);
      held_.push_back(std::move(copy));
    }
    return "";
  }

  static std::string busy(const std::string& file) {
    return file + ": another process held the lock for " + std::to_string(kAdminLockWaitMs / 1000) +
           " s";
  }

  // Marks the held posts that bug id's copy (its file's bytes, read under its lock) holds.
  std::string markStored(std::int64_t id, std::string_view bytes) {
    std::string text = store::idText(id);
    bool read = false;
    store::History history;
    for (HeldCopy& held : held_) {
      if (!held.post || held.stored) continue;
      const guard::HeldPost& post = *held.post;
      if (post.kind == guard::HeldPost::Kind::kBug) {
        held.stored = post.filingAfter && *post.filingAfter < id && bytes.starts_with(post.bytes);
        continue;
      }
      if (bugIdArg(post.bug) != text) continue;
      std::string error;
      if (!read && !store::readHistory(dir_, text, history, error)) return error;
      read = true;
      held.stored = store::storedCopyOf(history, post.bytes, post.sent).has_value();
    }
    return "";
  }

  // Writes bug id's file and its companions, read under the bug file's lock. A bug file that
  // is not there is named among the warnings: no filing leaves one out below bugs/lastbug, so
  // it was lost before the backup (check names it too), never while it ran.
  std::string bug(std::int64_t id) {
    std::string bugPath = path(store::bugName(id));
    store::LockedFile lock;
    switch (lock.open(bugPath, O_RDONLY, kAdminLockWait)) {
      case store::LockedFile::Opened::kLocked:
        break;
      case store::LockedFile::Opened::kMissing:
        if (listedBugs_.contains(id)) return bugPath + ": gone while the backup ran";
        warnings_ += "vrelctl: backup: " + bugPath + ": missing, although " +
                     path(store::kLastBugName) + " is " + store::idText(highest_) +
                     "; not in the archive\n";
        return "";
      case store::LockedFile::Opened::kBusy:
        return busy(bugPath);
      case store::LockedFile::Opened::kFailed:
        return store::failureText(bugPath, "cannot be opened");
    }
    for (const std::string& rel : companions(id)) {
      taken_.insert(rel);
      struct stat st {};
      if (::lstat(path(rel).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return store::failureText(path(rel), "cannot be examined");
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::string bytes;
      bool own = rel == store::bugName(id);
      if (!(own ? lock.readAll(bytes) : store::readFile(path(rel), bytes))) {
        return store::failureText(path(rel), "cannot be read");
      }
      if (own) {
        if (std::string error = markStored(id, bytes); !error.empty()) return error;
      }
      if (!tar_.file(rel, bytes, tarStat(st))) return tar_.error();
    }
    return "";
  }

  // Writes filter/ under the lock that trainings take, so its database and counts agree.
  std::string filter() {
    bool any = false;
    for (const Entry& entry : entries_) any = any || (!entry.folder && inFilter(entry.rel));
    if (!any) return "";
    std::string lockPath = guard::trainingLockPath(path(guard::kFilterName));
    store::LockedFile lock;
    // Read-only where trainings made it already (a flock needs no more); made as they make it.
    store::LockedFile::Opened opened = lock.open(lockPath, O_RDONLY, kAdminLockWait);
    if (opened == store::LockedFile::Opened::kMissing) {
      opened = lock.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
    }
    switch (opened) {
      case store::LockedFile::Opened::kLocked:
        break;
      case store::LockedFile::Opened::kBusy:
        return busy(lockPath);
      case store::LockedFile::Opened::kMissing:
      case store::LockedFile::Opened::kFailed:
        return store::failureText(lockPath, "cannot be opened");
    }
    for (const Entry& entry : entries_) {
      if (entry.folder || !inFilter(entry.rel)) continue;
      if (std::string error = plain(entry); !error.empty()) return error;
    }
    return "";
  }

  // Writes a file that no lock of its own guards as it is (the settings' content; the filter's
  // text).
  std::string plain(const Entry& entry) {
    std::string file = path(entry.rel);
    struct stat st = entry.st;
    if (entry.rel == store::kLastBugName) {
      return tar_.file(entry.rel, lastBug_, tarStat(st)) ? "" : tar_.error();
    }
    if (S_ISLNK(st.st_mode)) {
      // The settings behind a link (a file of root's under /etc) come back as a file of the
      // data directory's owner, who must read them.
      struct stat target {};
      if (::stat(file.c_str(), &target) != 0) return store::failureText(file, "cannot be followed");
      st.st_mode = (target.st_mode & 0666) | 0600;
      st.st_mtime = target.st_mtime;
      st.st_uid = top_.st_uid;
      st.st_gid = top_.st_gid;
    }
    std::string_view name = entry.rel;
    if (inFilter(name) && name.ends_with(kDatabaseSuffix)) {
      std::string text;
      bool installed = true;
      std::string error;
      if (dumpDatabase(file, text, installed, error)) {
        return tar_.file(entry.rel + std::string(kDumpSuffix), text, tarStat(st)) ? ""
                                                                                  : tar_.error();
      }
      if (installed) return error;
      warnings_ += "vrelctl: backup: " + file + ": left out, as bogoutil is not installed\n";
      return "";
    }
    std::string bytes;
    if (!store::readFile(file, bytes)) {
      if (errno == ENOENT) return "";  // removed meanwhile: a leftover that went
      return store::failureText(file, "cannot be read");
    }
    return tar_.file(entry.rel, bytes, tarStat(st)) ? "" : tar_.error();
  }

  std::string_view dir_;
  std::string root_;
  std::string file_;  // the archive's path
  int fd_;
  TarWriter tar_;
  struct stat archive_ {};
  struct stat top_ {};  // the data directory's
  std::string lastBug_;
  std::int64_t highest_ = 0;
  std::vector<Entry> entries_;
  std::set<std::int64_t> listedBugs_;
  std::set<std::string> taken_;
  std::vector<HeldCopy> held_;
  std::string warnings_;
};

// The archive and its folder, both opened as the caller: the folder is synced and a failed
// archive removed through it once vrelctl acts as the data directory's owner.
struct ArchiveFile {
  std::string path;
  std::string name;  // inside its folder
  Fd file{-1};
  Fd folder{-1};
};

// Ends a backup: a finished archive is closed and its folder synced; a failed one is removed
// (or, where the owner may not remove it, emptied, so no part of an archive is left).
Outcome endBackup(ArchiveFile& archive, std::string failure, const std::string& warnings) {
  Outcome outcome{kOk, "", warnings};
  if (failure.empty() && !archive.file.close()) {
    failure = store::failureText(archive.path, "cannot be closed");
  }
  // The archive's name is durable only once its folder is synced.
  if (failure.empty() && ::fsync(archive.folder.get()) != 0) {
    failure = store::failureText(archive.path, "written, but its folder cannot be synced");
  }
  if (failure.empty()) return outcome;
  bool removed = ::unlinkat(archive.folder.get(), archive.name.c_str(), 0) == 0;
  if (removed) {
    (void)::fsync(archive.folder.get());
  } else if (archive.file.ok()) {
    (void)::ftruncate(archive.file.get(), 0);
  }
  return joinOutcomes(
      failedWith("backup: " + failure +
                 (removed ? "; no archive was left" : "; remove " + archive.path + ", left empty")),
      outcome);
}

// Opens FILE as the caller: new, mode 0600, never over an existing file or through a link.
Prepared prepareBackup(const std::vector<std::string_view>& args) {
  std::string error;
  std::optional<Args> parsed = parseArgs(args, {{}, {}, true}, error);
  if (!parsed) return {usageError("backup: " + error), {}};
  if (parsed->positional.size() != 1) {
    return {usageError(parsed->positional.empty()
                           ? "backup: the archive FILE is needed"
                           : "backup: extra argument '" + std::string(parsed->positional[1]) + "'"),
            {}};
  }
  auto archive = std::make_shared<ArchiveFile>();
  archive->path = std::string(parsed->positional[0]);
  std::size_t slash = archive->path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : archive->path.substr(0, slash + 1);
  archive->name = slash == std::string::npos ? archive->path : archive->path.substr(slash + 1);
  archive->file = Fd(::open(archive->path.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBackupMode));
  if (!archive->file.ok()) {
    return {failedWith("backup: " + archive->path + ": cannot be made: " + errnoText() +
                       (errno == EEXIST ? " (a backup never overwrites a file)" : "")),
            {}};
  }
  archive->folder = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!archive->folder.ok()) {
    std::string failure = store::failureText(folder, "cannot be opened");
    bool removed = ::unlink(archive->path.c_str()) == 0;
    return {failedWith("backup: " + failure +
                       (removed ? "; no archive was left" : "; remove " + archive->path)),
            {}};
  }
  return {std::nullopt, [archive](std::string_view dir, std::int64_t /*now*/) {
            Backup backup(dir, archive->file.get(), archive->path);
            std::string failure = backup.run();
            return endBackup(*archive, std::move(failure), backup.warnings());
          }};
}

Outcome runBackup(std::string_view dir, const std::vector<std::string_view>& args,
                  std::int64_t now) {
  Prepared prepared = prepareBackup(args);
  return prepared.refusal ? *prepared.refusal : prepared.run(dir, now);
}

constexpr Command kCommands[] = {{"backup", kBackupHelp, runBackup, prepareBackup}};

}  // namespace

std::span<const Command> backupCommands() { return kCommands; }

}  // namespace vrel::admin
