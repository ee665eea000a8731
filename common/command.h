// SPDX-License-Identifier: MIT
// Running an outside program, as the captcha programs run ImageMagick, espeak-ng and sox: without
// a shell, with an argument vector, and never for longer than a time limit.
//
// The program is looked up on PATH as a shell would. Its standard input is /dev/null, or the
// bytes given to it (as the spam filter reads a post), and its standard output is /dev/null,
// so that nothing it prints can mix with the CGI response, while its standard error
// stays the caller's (the web server's log). It leads a process group of its own, so that on
// timeout it is killed together with everything it started.
#ifndef VREL_COMMON_COMMAND_H_
#define VREL_COMMON_COMMAND_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// How a command run ended.
enum class Ended {
  kExited,      // the program exited by itself; code is its exit status
  kSignaled,    // a signal ended it; code is the signal's number
  kTimedOut,    // it was still running at the time limit; its process group was killed
  kNotStarted,  // it could not be started (code is the errno), e.g. PATH holds no such program
  kVanished,    // it ended, but its status was reaped by the system (SIGCHLD ignored)
};

struct RunResult {
  Ended ended = Ended::kNotStarted;
  int code = 0;
  // True when the program exited with status 0.
  bool succeeded() const { return ended == Ended::kExited && code == 0; }
  bool operator==(const RunResult&) const = default;
};

// Runs argv[0] with the arguments argv (argv[0] included, as the program's own name) and this
// process's environment, and waits until it has ended or timeout has passed. At the time limit
// the program's whole process group gets SIGKILL, and the program is reaped before the call
// returns, so that no child of the call is left over. argv must not be empty. Returns how the
// run ended and with which status, signal or error.
RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Runs argv as runCommand does, with input on the program's standard input, which is then
// closed, and its standard error on /dev/null too: the caller tells in one line of its own how
// the run ended (describeRun). The time limit covers the feeding too. A program that exits without
// reading all of it is no error of the call (nothing raises SIGPIPE).
RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string_view input);

// Runs argv as the call above does, with its standard output read into output: at most
// maxOutput bytes of it are kept, the rest read and dropped so that the program never blocks on
// a full buffer. The time limit covers the reading too.
RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::string_view input, std::string& output, std::size_t maxOutput);

// Returns a short text for the error log saying how a run of program ended, such as "convert
// exited with status 1" or "convert was killed by signal 9 (Killed)".
std::string describeRun(std::string_view program, const RunResult& result);

}  // namespace vrel

#endif  // VREL_COMMON_COMMAND_H_
