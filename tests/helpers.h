// SPDX-License-Identifier: MIT
// Helpers that tests across the tree share: throw-away directories, a starting gate for
// programs that must run at once, the end of a process and the files it holds seen from /proc,
// a file to capture what
// is written to a file descriptor, word lists of seven-byte lines, and a timer that interrupts
// slow system calls.
#ifndef VREL_TESTS_HELPERS_H_
#define VREL_TESTS_HELPERS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vrel::testing {

// A new directory under the temporary directory, removed with all it holds with the object.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's path, without a trailing slash.
  const std::string& path() const { return path_; }
  // The path of rel inside it.
  std::string at(std::string_view rel) const;
  // Writes the file rel whole, making missing parent directories.
  void put(std::string_view rel, std::string_view bytes) const;
  // The bytes of the file rel; "(unreadable)" when it cannot be read.
  std::string get(std::string_view rel) const;

 private:
  std::string path_;
};

// Holds started programs back until all of them have been started, so that they run at once:
// each child waits, before its exec, for the end of a pipe that the test closes in release().
class StartingGate {
 public:
  StartingGate();
  StartingGate(const StartingGate&) = delete;
  StartingGate& operator=(const StartingGate&) = delete;
  ~StartingGate();

  // What a child runs before its exec (Call::inChild).
  std::function<void()> wait() const;
  // Lets every waiting child go on.
  void release();

 private:
  int fds_[2];
};

// Returns true once the process pid (as decimal text) is gone or a zombie, waiting up to five
// seconds; false if it still runs then.
bool endsSoon(const std::string& pid);

// Returns true once the process pid holds the file at path open for writing, waiting up to
// five seconds; false if it does not by then. Seen in /proc/<pid>/fd and fdinfo, so that a test
// knows a program has opened a file (and waits for its lock, or is about to) even when the
// program takes the lock by polling, which /proc/locks never shows as a waiter.
bool holdsForWriting(pid_t pid, const std::string& path);

// An unnamed temporary file to hand out as a file descriptor, and what was written to it.
class CapturedFile {
 public:
  CapturedFile();
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  ~CapturedFile();

  int fd() const { return fd_; }
  // Everything written to the file, from its start.
  std::string text() const;

 private:
  int fd_;
};

// count lines of seven bytes: the letter, the line's number in five digits, a line feed.
std::string sevenByteLines(char letter, int count);

// Sends the process SIGALRM every interval while it lives, caught by a handler installed without
// SA_RESTART, so that a slow system call (a read or a write on a pipe that has to wait) returns
// EINTR instead of going on. Meant for a test process of one thread. Stops the timer and puts
// the old handler back when it ends.
class Interrupter {
 public:
  explicit Interrupter(std::chrono::microseconds interval);
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  ~Interrupter();

  // How many signals have been caught so far.
  static int caught();
};

}  // namespace vrel::testing

#endif  // VREL_TESTS_HELPERS_H_
