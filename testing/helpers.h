// SPDX-License-Identifier: MIT
// Helpers that the unit tests of any folder and the black-box tests share: throw-away
// directories, a starting gate for programs that must run at once, the end of a process and the
// files it holds seen from /proc, a file to capture what is written to a file descriptor, word
// lists of seven-byte lines, a timer that interrupts slow system calls, and system calls made to
// fail: every call of a kind, one call held, or the one call of a given place in a program's run.
#ifndef VREL_TESTING_HELPERS_H_
#define VREL_TESTING_HELPERS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A system call that a program is made to fail: its number (SYS_...), the errno it then gets,
// and, when given, the value that its argument number arg must have (its low 32 bits) for it to
// fail: open flags, for instance, pick one open of a program's among others.
struct SyscallFault {
  long number = 0;
  int error = 0;
  std::optional<unsigned> arg = std::nullopt;
  std::uint32_t value = 0;
};

// Returns what a child runs before its exec (Call::inChild) so that the calls of faults fail with
// their errors, by a seccomp filter that the program inherits (it works for static programs, which
// no preloaded library reaches). The child ends with status 127 when the filter cannot be set.
std::function<void()> failingSyscalls(std::vector<SyscallFault> faults);

// Holds one system call of a child until the test lets it go, then fails it: the child's seccomp
// filter hands each call of that number to this object (a user notification), which keeps the
// child waiting inside the call until release(), and answers it and every later one with error.
// So a test can make other processes act while a program is in the middle of, say, its sync.
class HeldSyscall {
 public:
  HeldSyscall(long number, int error);
  HeldSyscall(const HeldSyscall&) = delete;
  HeldSyscall& operator=(const HeldSyscall&) = delete;
  // Lets a held call go and stops serving.
  ~HeldSyscall();

  // What the child runs before its exec: sets the filter and hands its listener to this object.
  std::function<void()> inChild() const;
  // Takes the listener of the child just started and serves its calls on a thread of its own.
  // Returns false when the child sent none (the filter could not be set).
  bool serve();
  // Waits up to five seconds for the child to be inside the call. Returns true once it is.
  bool waitHeld();
  // Answers the held call, and from now on every call at once, with the error.
  void release();

 private:
  struct State;
  long number_;
  int error_;
  int sockets_[2];
  std::shared_ptr<State> state_;
};

// Fails every open of one file by a child and the processes it starts, and lets their other
// opens go on: the child's seccomp filter hands each open and openat to this object, which reads
// the path that the call names from the child's memory and answers error when the path is name
// or ends in "/" and name. So a test can make one file of many fail to open (EIO, EACCES,
// EMFILE), which a filter on the call's arguments alone cannot tell apart.
class FailedOpen {
 public:
  FailedOpen(std::string name, int error);
  FailedOpen(const FailedOpen&) = delete;
  FailedOpen& operator=(const FailedOpen&) = delete;
  // Stops serving once the child and its own children are gone.
  ~FailedOpen();

  // What the child runs before its exec: sets the filter and hands its listener to this object.
  std::function<void()> inChild() const;
  // Takes the listener of the child just started and serves its calls on a thread of its own.
  // Returns false when the child sent none (the filter could not be set).
  bool serve();
  // How many opens were failed so far.
  int failed() const;

 private:
  struct State;
  int sockets_[2];
  std::shared_ptr<State> state_;
};

// Fails one call of a child's among those that reach files under the given folders, so that a
// table can fail each of a write path's calls in turn: every call of the file system (opens,
// reads, writes, syncs, renames, links, removals, listings, stats, locks; not closes) whose path,
// or whose descriptor's file, lies under one of the folders is counted in the order made, and the
// one at failAt gets an error (ENOSPC for a write, EROFS for a call that changes a name or opens
// for writing, EIO otherwise); every other call goes on as made. A run with a failAt past its
// calls only counts them. The child's seccomp filter hands the calls to this object (user
// notifications), whose thread answers them; programs the child starts are counted too.
class NthCallFault {
 public:
  // One counted call: its name ("openat") and the file it reached.
  struct Seen {
    std::string call;
    std::string path;
  };

  NthCallFault(const std::vector<std::string>& folders, std::size_t failAt);
  NthCallFault(const NthCallFault&) = delete;
  NthCallFault& operator=(const NthCallFault&) = delete;
  ~NthCallFault();

  // What the child runs before its exec: sets the filter and hands its listener to this object.
  std::function<void()> inChild() const;
  // Takes the listener of the child just started and answers its calls on a thread of its own
  // until the object goes. Returns false when the child sent none.
  bool serve();
  // Once the child (and whatever it started) ended: the calls counted, in order, and the one
  // failed (nothing when failAt was past them).
  std::vector<Seen> seen() const;
  std::optional<Seen> failed() const;

 private:
  struct State;
  int sockets_[2];
  std::shared_ptr<State> state_;
};

}  // namespace vrel::testing

#endif  // VREL_TESTING_HELPERS_H_
