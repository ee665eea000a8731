// SPDX-License-Identifier: MIT
// Files that several processes change at once: taken under an exclusive flock with a bounded
// wait, appended to whole, or replaced whole while readers go on without a lock.
//
// The protocol for a file that is appended to by one kind of process and rewritten by another
// (a bug file: notepost appends, vrelctl rewrites; a log: the CGI programs append, sweep trims):
// every writer opens the file by its path, takes the flock on it, and then checks that the path
// still names the file it holds; if not, a rewrite has renamed a new file over the path
// meanwhile, and the writer starts again with the new one. A rewriter writes the new bytes
// beside the file, syncs them, renames them over the path and syncs the directory, all while it
// holds the old file's lock, so an appender that was waiting for that lock finds the path
// changed and appends to the new file: no append is ever made to a file that no longer has a
// name. Readers take no lock: the rename makes them see the old file or the new one, whole.
#ifndef VREL_STORE_LOCKED_H_
#define VREL_STORE_LOCKED_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::store {

// How long the CGI programs wait for a lock before they give up and refuse.
inline constexpr std::chrono::milliseconds kLockWait{3000};

// Takes the exclusive flock on fd, trying again for up to wait. Returns true once it holds the
// lock; false when the wait ran out (errno EWOULDBLOCK) or the lock cannot be taken.
bool lockWithin(int fd, std::chrono::milliseconds wait);

// A fixed-size table file opened under its lock (the counters, the waiting captchas).
struct LockedTable {
  int fd = -1;             // the caller's to close, opened or not
  std::uint64_t size = 0;  // its size once locked
  bool absent = false;     // missing, and not to be made
  bool busy = false;       // the lock stayed taken for the whole wait
  // The failing step ("cannot be opened", "cannot be locked", kLockBusy, "cannot be read"),
  // errno telling why but for kLockBusy; missing once the table is open and locked.
  std::optional<std::string_view> failure;
};

// Opens the table at path read-write (made with mode 0666 less the umask when create), takes its
// flock within wait and reads its size. Returns what came of it.
LockedTable openLockedTable(const std::string& path, bool create, std::chrono::milliseconds wait);

// A file opened by its path and held under its exclusive lock, which is released and the file
// closed when the object goes.
class LockedFile {
 public:
  enum class Opened {
    kLocked,   // the object holds the file that its path names
    kMissing,  // there is no file at the path (and O_CREAT was not given)
    kBusy,     // another process held the lock for the whole wait
    kFailed,   // the file cannot be opened or locked; errno tells why
  };

  LockedFile() = default;
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // Opens path with flags (O_CLOEXEC is added; a file that O_CREAT makes gets mode less the
  // umask), locks it within wait and makes sure the path still names it. Returns how it went;
  // the object holds the file only after kLocked.
  Opened open(const std::string& path, int flags, std::chrono::milliseconds wait,
              mode_t mode = 0666);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads the whole file from its start into bytes. Returns false on a read error.
  bool readAll(std::string& bytes) const;

  // Appends data at the file's end in one write (the file must be open with O_APPEND). A short
  // or failed write is cut off again, so the file keeps its earlier bytes exactly. With durable,
  // the data is synced (fdatasync) before success is reported. Returns true when all of data
  // is in the file.
  bool append(std::string_view data, bool durable);

  // Replaces the file at path() with bytes: written to "<path>.new" beside it with the file's
  // mode (whatever the umask), synced, renamed over the path, and the directory synced. The old
  // file stays locked (and open) until the object goes, which is what makes waiting appenders look
  // again. On failure the file at the path is untouched, the temporary file is removed, and error
  // holds a line naming the file and the reason. Returns true when the new bytes stand at the path.
  bool replace(std::string_view bytes, std::string& error);

 private:
  void close();
  int fd_ = -1;
  std::string path_;
};

// How every program and vrelctl says that another process held a lock for the whole wait.
inline constexpr std::string_view kLockBusy = "the lock stayed taken for the whole wait";

// Returns the one line that says why the lock of path was not had: "<path>: " and kLockBusy
// for kBusy, "<path>: cannot be locked: " and errno's text for kMissing and kFailed; empty for
// kLocked.
std::string lockFailureText(std::string_view path, LockedFile::Opened opened);

// Syncs the directory that holds path, so that a rename or link into it survives a crash.
// Returns false (errno set) when the directory cannot be opened or synced.
bool syncDirectoryOf(const std::string& path);

}  // namespace vrel::store

#endif  // VREL_STORE_LOCKED_H_
