// SPDX-License-Identifier: MIT
// Black-box harness: lays out a throw-away site and runs the built programs in it.
//
// A site is a directory SITE holding cgi-bin/ (the working directory of every run) and vrel/
// (the data directory, reached from cgi-bin as ../vrel/). A program runs with a clean
// environment that holds only what the test gives (QUERY_STRING and any further variables), and
// the harness hands back its exact standard output and error bytes and its exit status. Files
// of the data directory are named relative to vrel/.
#ifndef VREL_TESTS_HARNESS_H_
#define VREL_TESTS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/helpers.h"

namespace vrel::testing {

// What to run a program with.
struct Call {
  // QUERY_STRING; left unset when empty-optional.
  std::optional<std::string> query;
  // Further environment entries, each "NAME=value".
  std::vector<std::string> env;
  // Bytes fed to standard input, which is then closed.
  std::string input;
  // Command-line arguments after the program's name.
  std::vector<std::string> args;
  // Runs in the child just before exec, for limits and signal dispositions.
  std::function<void()> inChild;
  // User id to run as when the harness runs as root (permission checks do not bind root).
  std::optional<uid_t> uid;
  // The child is killed after this long, so that a hung program fails its test.
  std::chrono::milliseconds timeout{60000};
};

// What a run gave back.
struct Result {
  std::string out;
  std::string err;
  // Exit status, or -1 when the program was ended by a signal.
  int status = -1;
  // The signal that ended the program, 0 if it exited.
  int signal = 0;
};

// The built program of that name, as an absolute path: for a program that reaches the data
// directory by its absolute path, the one built for testDataDir().
std::string programPath(std::string_view name);

// The data directory inside the build folder that the programs which reach it by absolute path
// (puzzlemint, puzzlevoice) use in the tests, with its trailing slash: the build's VREL_DIR when
// that lies inside the build folder, else testsite/vrel/ there, for which the tests get those
// programs built again.
std::string testDataDir();

// The names of the programs built again for testDataDir(); none when the build's own are.
std::vector<std::string> testBuiltPrograms();

// A program started in a site and not yet waited for.
class Process {
 public:
  Process(pid_t pid, int in, int out, int err, std::string input,
          std::chrono::milliseconds timeout);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  // Feeds the input, gathers the output and waits for the end. Call once.
  Result wait();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int in_, out_, err_;
  std::string input_;
  std::chrono::milliseconds timeout_;
};

class Site {
 public:
  // A fresh site under a new temporary directory, removed again with the object.
  Site();
  // A site at testDataDir(), for puzzlemint, which writes there by absolute path. Sites at that
  // place are taken one at a time across test processes. Returns null when that directory is not
  // inside the build folder.
  static std::unique_ptr<Site> atBuildDataDir();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site();

  const std::string& root() const { return root_; }
  std::string cgiBin() const { return root_ + "/cgi-bin"; }
  // The data directory, with a trailing slash.
  std::string vrel() const { return root_ + "/vrel/"; }
  // A path inside the data directory.
  std::string path(std::string_view rel) const;

  // Writes a file of the data directory whole, making missing parent directories.
  void put(std::string_view rel, std::string_view bytes) const;
  // Sets one setting in the data directory's settings file: its line replaced, or added (the
  // file made) when it has none.
  void set(std::string_view name, std::string_view value) const;
  // Reads a file of the data directory; nothing if it cannot be read.
  std::optional<std::string> get(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  void remove(std::string_view rel) const;

  // Every entry below the data directory by relative path: "dir" for directories, "link:" and
  // the target for symbolic links, "file:" and the bytes for files.
  std::map<std::string, std::string> snapshot() const;

  // Lays captcha number as puzzlemint leaves it, made just now: its picture and its tie (the
  // words).
  void layPicture(std::uint32_t number, std::string_view words) const;
  // Lays the answer file of words, as the five-field form claims it.
  void layAnswer(std::string_view words) const;
  // Runs vrelctl with args (the command first, then usually vrel()) and input on its standard
  // input, and waits for it.
  Result ctl(std::vector<std::string> args, std::string input = "") const;

  // Lets every user read, write and enter the whole site, for runs under another user id.
  void openToAll() const;

  // Runs a built program with cgi-bin as working directory and waits for it.
  Result run(std::string_view program, const Call& how = {}) const;
  // Runs a built program with only QUERY_STRING set.
  Result query(std::string_view program, std::string query) const;
  // Starts a built program without waiting for it.
  Process start(std::string_view program, const Call& how = {}) const;
  // Starts any executable by path, in the same way.
  Process startPath(const std::string& path, const Call& how) const;

 private:
  Site(std::string root, int lock);
  std::unique_ptr<TempDir> temp_;  // the site's folder when it is a throw-away one
  std::string root_;
  int lock_ = -1;
};

// What vrelctl check prints last about the owner of a test site's data directory (dataDir with
// its trailing slash), which the running user made: for root's, the warning that the CGI
// programs cannot write in it; for another user's, who can write all of it, nothing.
std::string ownerWarning(const std::string& dataDir);

// The bytes of a bug file with the given six header lines and comment records.
std::string bugFile(const std::vector<std::string>& header,
                    const std::vector<std::vector<std::string>>& records = {});

}  // namespace vrel::testing

#endif  // VREL_TESTS_HARNESS_H_
