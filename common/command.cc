// SPDX-License-Identifier: MIT
// Runs a program through posix_spawnp and waits for it on a pidfd, up to a time limit.
#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

namespace vrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevNull = "/dev/null";

// Returns how an ended child's wait status reads.
RunResult fromStatus(int status) {
  if (WIFEXITED(status)) return {Ended::kExited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {Ended::kSignaled, WTERMSIG(status)};
  return {Ended::kVanished, 0};
}

// Reaps pid, going on after interrupted calls. Not an error when pid was reaped already (a
// SIGCHLD set to be ignored reaps children by itself): the status is lost then.
RunResult reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return fromStatus(status);
    if (errno != EINTR) return {Ended::kVanished, 0};
  }
}

// Returns how pid ended if it did within the time up to deadline, reaping it; nothing at the
// deadline, with pid still running and not reaped.
std::optional<RunResult> awaitEnd(pid_t pid, Clock::time_point deadline) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool ended = false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd ready{pidfd, POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n > 0) {
        ended = true;
        break;
      }
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
    if (ended) return reap(pid);
    return std::nullopt;
  }
  // Kernels before 5.3 have no pidfd: look every millisecond instead.
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return fromStatus(status);
    if (done < 0 && errno == ECHILD) return RunResult{Ended::kVanished, 0};
    if (Clock::now() >= deadline) return std::nullopt;
    timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

namespace {

// Where a run's standard output goes: /dev/null, or read into text up to most bytes.
struct Capture {
  std::string* text = nullptr;
  std::size_t most = 0;
};

enum class Drained : std::uint8_t { kEnd, kNothingReady, kDeadline };

// Reads fd until its end (or, without wait, until nothing is ready) or the deadline, keeping at
// most capture.most bytes. A read error counts as the end.
Drained drain(int fd, const Capture& capture, Clock::time_point deadline, bool wait) {
  std::string& output = *capture.text;
  const std::size_t most = capture.most;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      std::size_t room = most - std::min(most, output.size());
      output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return Drained::kEnd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Drained::kEnd;
    if (!wait) return Drained::kNothingReady;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Drained::kDeadline;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return Drained::kEnd;
    }
  }
}

// Writes input to fd (non-blocking) until all is written, the reader is gone, or the deadline.
// Returns false only at the deadline.
// A program whose output is read is drained meanwhile, so that neither side waits on the other.
bool feed(int fd, std::string_view input, Clock::time_point deadline, const Capture& capture) {
  bool reading = capture.text != nullptr;
  while (!input.empty()) {
    ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // the reader ended
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return true;
    if (reading && (ready.revents & POLLIN) != 0) {
      reading = drain(fd, capture, deadline, false) == Drained::kNothingReady;
    }
  }
  return true;
}

// Runs argv with standard input from /dev/null, or from input when it is given.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::optional<std::string_view> input, Capture capture = {}) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // A socket rather than a pipe: send() with MSG_NOSIGNAL never raises SIGPIPE in the caller.
  int ends[2] = {-1, -1};
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return {Ended::kNotStarted, errno};
  }
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&files);
  if (input) {
    ::posix_spawn_file_actions_adddup2(&files, ends[1], 0);
  } else {
    ::posix_spawn_file_actions_addopen(&files, 0, kDevNull, O_RDONLY, 0);
  }
  if (capture.text != nullptr) {
    ::posix_spawn_file_actions_adddup2(&files, ends[1], 1);
  } else {
    ::posix_spawn_file_actions_addopen(&files, 1, kDevNull, O_WRONLY, 0);
  }
  if (input) ::posix_spawn_file_actions_addopen(&files, 2, kDevNull, O_WRONLY, 0);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);

  auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, args[0], &files, &attributes, args.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&files);
  if (input) ::close(ends[1]);
  if (error != 0) {
    if (input) ::close(ends[0]);
    return {Ended::kNotStarted, error};
  }
  bool fed = true;
  if (input) {
    // The socket carries both ways: the input in, and the output back when it is read.
    if (capture.text == nullptr) ::shutdown(ends[0], SHUT_RD);
    fed = feed(ends[0], *input, deadline, capture);
    if (capture.text != nullptr) {
      ::shutdown(ends[0], SHUT_WR);
      fed = fed && drain(ends[0], capture, deadline, true) != Drained::kDeadline;
    }
    ::close(ends[0]);
  }
  if (fed) {
    if (std::optional<RunResult> ended = awaitEnd(pid, deadline)) return *ended;
  }
  // The child leads its group (pgid == pid), and until it is reaped its id cannot be reused.
  ::killpg(pid, SIGKILL);
  reap(pid);
  return {Ended::kTimedOut, 0};
}

}  // namespace

RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return run(argv, timeout, std::nullopt);
}

RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string_view input) {
  return run(argv, timeout, input);
}

RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string_view input, std::string& output, std::size_t maxOutput) {
  output.clear();
  return run(argv, timeout, input, Capture{&output, maxOutput});
}

std::string describeRun(std::string_view program, const RunResult& result) {
  std::string text(program);
  switch (result.ended) {
    case Ended::kExited:
      text += " exited with status " + std::to_string(result.code);
      break;
    case Ended::kSignaled:
      text += " was killed by signal " + std::to_string(result.code) + " (" +
              ::strsignal(result.code) + ")";
      break;
    case Ended::kTimedOut:
      text += " ran past its time limit and was killed";
      break;
    case Ended::kNotStarted:
      text += " could not be started: ";
      text += std::strerror(result.code);
      break;
    case Ended::kVanished:
      text += " ended with its status lost (SIGCHLD is ignored)";
      break;
  }
  return text;
}

}  // namespace vrel
