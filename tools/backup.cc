// SPDX-License-Identifier: MIT
// vrelctl backup: a tar archive of the data directory, taken while the site runs. Each bug file
// is read whole under its lock together with the files that describe it (its record identities,
// its archives, what a killed rewrite left of it), so no comment in the copy is torn and the
// files of one bug agree; bugs are taken up to the id bugs/lastbug held when the backup began.
// Left out: the captchas with their ties and sounds, the counters and the lock files, which hold
// nothing that outlives an hour.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "common/io.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"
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
              captchas, their ties and sounds, or the counters. To restore, as root:
                mkdir NEW && tar -C NEW -xpf FILE
              then load each filter/NAME.db.dump with bogoutil -l (man vrelctl) and run
              vrelctl check NEW.
)";

// The suffix of the filter database's text in the archive.
constexpr std::string_view kDumpSuffix = ".dump";
constexpr std::string_view kFilterName = "filter";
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

// Runs bogoutil -d on a database under its lock. Returns false, with error set, when it
// cannot; installed is false when there is no bogoutil to run.
bool dumpDatabase(const std::string& path, std::string& text, bool& installed, std::string& error) {
  store::LockedFile lock;
  if (lock.open(path, O_RDONLY, kAdminLockWait) != store::LockedFile::Opened::kLocked) {
    error = path + ": cannot be locked: " + errnoText();
    return false;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "bogoutil: cannot be started: " + errnoText();
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const char* argv[] = {"bogoutil", "-d", path.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  bool read = pid > 0 && readAll(out[0], text);
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    error = "bogoutil: cannot be started: " + errnoText();
    return false;
  }
  installed = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = path + ": bogoutil -d failed";
  return false;
}

class Backup {
 public:
  Backup(std::string_view dir, int fd) : dir_(dir), root_(store::inDir(dir, "")), tar_(fd) {
    ::fstat(fd, &archive_);
  }

  // Writes the whole archive. Returns an error line, empty on success; warnings gathers what
  // was left out that the admin should know of.
  std::string run() {
    struct stat top {};
    if (::stat(root_.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
      return root_ + ": not a data directory";
    }
    top_ = top;
    if (!tar_.directory("./", tarStat(top))) return tar_.error();
    std::string lastBugPath = store::inDir(dir_, store::kLastBugName);
    if (!store::readFile(lastBugPath, lastBug_))
      return lastBugPath + ": cannot be read: " + errnoText();
    store::LastBugText last = store::parseLastBug(lastBug_);
    highest_ = last.problem.empty() ? last.id : 0;
    walk("");
    for (const Entry& entry : entries_) {
      if (entry.folder && !tar_.directory(entry.rel, tarStat(entry.st))) return tar_.error();
    }
    for (std::int64_t id = 1; id <= highest_; ++id) {
      if (!bugIds_.contains(id)) continue;
      if (std::string error = bug(id); !error.empty()) return error;
    }
    for (const Entry& entry : entries_) {
      if (entry.folder || taken_.contains(entry.rel)) continue;
      if (std::string error = plain(entry); !error.empty()) return error;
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

  std::string path(std::string_view rel) const { return store::inDir(dir_, rel); }

  // Whether rel (of an entry whose name is name, in the folder parent) stays out.
  bool leftOut(std::string_view parent, std::string_view name, const struct stat& st) const {
    if (st.st_dev == archive_.st_dev && st.st_ino == archive_.st_ino) return true;
    if (name.ends_with(".lock")) return true;
    if (parent.empty()) return name == store::kCountersName;
    if (parent == store::kCaptchasName) return true;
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

  void walk(const std::string& rel) {
    std::vector<std::string> names;
    if (!store::listDir(path(rel), names)) return;  // reported when its files are read
    std::string parent = rel.empty() ? "" : rel.substr(0, rel.size() - 1);
    for (const std::string& name : names) {
      std::string child = rel + name;
      struct stat st {};
      if (::lstat(path(child).c_str(), &st) != 0 || leftOut(parent, name, st)) continue;
      if (S_ISLNK(st.st_mode)) {
        if (child == store::kSettingsName) {
          entries_.push_back({child, st, false});
        } else {
          warnings_ += "vrelctl: backup: " + path(child) + ": a symbolic link, left out\n";
        }
      } else if (S_ISDIR(st.st_mode)) {
        entries_.push_back({child, st, true});
        walk(child + "/");
      } else if (S_ISREG(st.st_mode)) {
        if (parent == store::kBugsName && ownerBug(name) && name.find('.') == std::string::npos) {
          bugIds_.insert(*ownerBug(name));
        }
        entries_.push_back({child, st, false});
      }
    }
  }

  // Writes bug id's file and its companions, read under the bug file's lock.
  std::string bug(std::int64_t id) {
    std::string bugPath = path(store::bugName(id));
    store::LockedFile lock;
    switch (lock.open(bugPath, O_RDONLY, kAdminLockWait)) {
      case store::LockedFile::Opened::kLocked:
        break;
      case store::LockedFile::Opened::kMissing:
        return "";
      case store::LockedFile::Opened::kBusy:
        return bugPath + ": another process held the lock for " +
               std::to_string(kAdminLockWaitMs / 1000) + " s";
      case store::LockedFile::Opened::kFailed:
        return bugPath + ": cannot be opened: " + errnoText();
    }
    for (const std::string& rel : companions(id)) {
      taken_.insert(rel);
      struct stat st {};
      if (::lstat(path(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string bytes;
      bool read =
          rel == store::bugName(id) ? lock.readAll(bytes) : store::readFile(path(rel), bytes);
      if (!read) return path(rel) + ": cannot be read: " + errnoText();
      if (!tar_.file(rel, bytes, tarStat(st))) return tar_.error();
    }
    return "";
  }

  // Writes a file that no lock guards as it is (the settings' content; the filter's text).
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
      if (::stat(file.c_str(), &target) != 0) return file + ": cannot be followed: " + errnoText();
      st.st_mode = (target.st_mode & 0666) | 0600;
      st.st_mtime = target.st_mtime;
      st.st_uid = top_.st_uid;
      st.st_gid = top_.st_gid;
    }
    std::string_view name = entry.rel;
    if (name.starts_with(std::string(kFilterName) + "/") && name.ends_with(kDatabaseSuffix)) {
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
      return file + ": cannot be read: " + errnoText();
    }
    return tar_.file(entry.rel, bytes, tarStat(st)) ? "" : tar_.error();
  }

  std::string_view dir_;
  std::string root_;
  TarWriter tar_;
  struct stat archive_ {};
  struct stat top_ {};  // the data directory's
  std::string lastBug_;
  std::int64_t highest_ = 0;
  std::vector<Entry> entries_;
  std::set<std::int64_t> bugIds_;
  std::set<std::string> taken_;
  std::string warnings_;
};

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
  std::string file(parsed->positional[0]);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBackupMode);
  if (fd < 0) {
    return {failedWith("backup: " + file + ": cannot be made: " + errnoText() +
                       (errno == EEXIST ? " (a backup never overwrites a file)" : "")),
            {}};
  }
  auto shared = std::make_shared<Fd>(fd);
  return {std::nullopt, [shared, file](std::string_view dir, std::int64_t /*now*/) {
            Backup backup(dir, shared->get());
            std::string failure = backup.run();
            Outcome outcome{kOk, "", backup.warnings()};
            if (failure.empty() && shared->close()) return outcome;
            if (failure.empty()) failure = file + ": cannot be closed: " + errnoText();
            (void)::ftruncate(shared->get(), 0);
            bool removed = ::unlink(file.c_str()) == 0;
            outcome =
                joinOutcomes(failedWith("backup: " + failure +
                                        (removed ? "; no archive was left" : "; remove " + file)),
                             outcome);
            return outcome;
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
