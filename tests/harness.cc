// SPDX-License-Identifier: MIT
// Throw-away sites and program runs for the black-box tests.
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/hash.h"
#include "store/store.h"

namespace vrel::testing {
namespace fs = std::filesystem;

namespace {

// Builds throw-away sites on disk and runs the project's programs in them as child processes, with
// the arguments, environment and input a test gives. Site lays out the folders and reads or writes
// files below vrel; its start calls fork a program and hand the pid and three pipe ends to a
// Process, whose wait() feeds the input, collects both outputs and reaps the child. Destructors
// clean up: a Process not waited for is killed, and a Site's tree is removed. A site at the
// build's data directory uses one fixed path, so a lock file lets one test at a time have it.
constexpr std::string_view kSettingsFile = "settings";

// The cause comes from errno, so call this straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makePipe(int fds[2]) {
  // Close-on-exec keeps the parent's pipe ends out of the started programs. A child that held the
  // write end of its own input would never see it end.
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
}

// The -1 makes a second call harmless, and poll() skips negative descriptors, so wait() can pass
// closed ones.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Makes the standard layout below root.
void layOut(const std::string& root) {
  for (const char* dir : {"/cgi-bin", "/vrel", "/vrel/bugs", "/vrel/captchas"}) {
    fs::create_directories(root + dir);
  }
  // Private, as vrelctl init makes it.
  fs::permissions(root + "/vrel",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Gives the owner full access to everything below root, so that it can be removed.
void unlock(const fs::path& root) {
  std::error_code ec;
  // Links are left out here and below because setting permissions follows them and would change a
  // target outside the tree.
  if (!fs::is_symlink(root, ec) && fs::is_directory(root, ec)) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != end(it);
         it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec)) {
        // The iterator enters a folder on the next increment, so its rights have to be in place by
        // then.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }
}

// A child that exits before taking all of its input must not end the test process.
const bool kIgnoreSigpipe = [] {
  // A write to a child that has gone then fails with EPIPE, and wait() closes the pipe.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

// A program in the test's own folder wins over the one of the same name in the common folder.
std::string programPath(std::string_view name) {
  std::string own = std::string(VREL_TEST_BIN_DIR) += name;
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  return std::string(VREL_BIN_DIR) += name;
}

std::vector<std::string> testBuiltPrograms() {
  std::vector<std::string> names;
  // When both folders are the same, no program counts as built for the tests.
  if (std::string_view(VREL_TEST_BIN_DIR) == VREL_BIN_DIR) return names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(VREL_TEST_BIN_DIR, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string testDataDir() { return VREL_TEST_DATA_DIR; }

Process::Process(pid_t pid, int in, int out, int err, std::string input,
                 std::chrono::milliseconds timeout)
    : pid_(pid), in_(in), out_(out), err_(err), input_(std::move(input)), timeout_(timeout) {}

// Leaves -1 behind, so the destructor of the moved-from object neither kills nor closes anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      input_(std::move(other.input_)),
      timeout_(other.timeout_) {}

Process::~Process() {
  // The test for a positive pid matters: kill() with -1 would signal every process this user may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

Result Process::wait() {
  Result result;
  std::size_t fed = 0;
  // With nothing to feed, the child should see the end of its input at once.
  if (input_.empty()) closeFd(in_);
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool killed = false;
  // Ends when all three pipes are closed, not when the child exits, so output still in a pipe is
  // read. Both outputs are polled together, so a child that fills one is not left stuck while the
  // other is read.
  while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
    pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The first time the limit passes, the child is killed and gets 5 more seconds for its pipes
    // to drain; the second time the loop gives up. With a limit of 10 s that is a kill at 10 s and
    // an end at 15 s.
    if (left.count() <= 0) {
      if (killed) break;
      kill(pid_, SIGKILL);
      killed = true;
      deadline += std::chrono::seconds(5);
      continue;
    }
    int ready = poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready <= 0) continue;
    // Any event counts, as a reader that has gone shows up as an error and not as room to write.
    if (fds[0].revents != 0) {
      ssize_t n = write(in_, input_.data() + fed, input_.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == input_.size()) closeFd(in_);
    }
    for (auto [index, fd, text] :
         {std::tuple{1, &out_, &result.out}, std::tuple{2, &err_, &result.err}}) {
      if (fds[index].revents == 0) continue;
      char block[65536];
      ssize_t n = read(*fd, block, sizeof block);
      if (n > 0) {
        text->append(block, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(*fd);
      }
    }
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  int status = 0;
  // If this call already reaps the child, the next waitpid fails with ECHILD and leaves status as
  // it was set here.
  if (killed && waitpid(pid_, &status, WNOHANG) == 0) kill(pid_, SIGKILL);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The number may be reused once the child is reaped, so the destructor must not signal it.
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Site::Site() {
  temp_ = std::make_unique<TempDir>();
  root_ = temp_->path();
  // A program run under another uid must be able to pass through root to reach ../vrel.
  chmod(root_.c_str(), 0755);
  layOut(root_);
}

Site::Site(std::string root, int lock) : root_(std::move(root)), lock_(lock) {
  // An earlier run may have left a tree at this fixed path, perhaps with locked folders.
  unlock(root_);
  fs::remove_all(root_);
  layOut(root_);
}

std::unique_ptr<Site> Site::atBuildDataDir() {
  std::string dir = testDataDir();  // ends in "/vrel/"
  std::string root = dir.substr(0, dir.size() - std::string_view("/vrel/").size());
  // The constructor deletes whatever is at root, so a data directory outside the build folder
  // gives null and callers have to check for it.
  if (!root.starts_with(VREL_BUILD_DIR)) return nullptr;
  fs::create_directories(fs::path(root).parent_path());
  // Lies beside root, not in it, because root itself is removed and made anew.
  std::string lockPath = root + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) fail("open " + lockPath);
  // Blocks until the other holder closes its descriptor. That holds within one process too: a
  // second such Site made while the first lives would wait forever.
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) fail("flock " + lockPath);
  }
  return std::unique_ptr<Site>(new Site(root, lock));
}

Site::~Site() {
  unlock(root_);
  std::error_code ec;
  fs::remove_all(root_, ec);
  // Released only after the tree is gone; otherwise the next holder's new tree could be deleted
  // here.
  if (lock_ >= 0) close(lock_);
}

std::string Site::path(std::string_view rel) const { return vrel() += rel; }

void Site::put(std::string_view rel, std::string_view bytes) const {
  fs::path file = path(rel);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush brings out a failed write here, not later as a puzzling test result.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Replaces the first line that sets name and keeps the other lines and their order; without such a
// line it appends one.
void Site::set(std::string_view name, std::string_view value) const {
  std::string text = get(kSettingsFile).value_or("");
  const std::string line = std::string(name) + " = " + std::string(value) + "\n";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view current(text.data() + at, end - at);
    std::string_view rest = current.starts_with(name) ? current.substr(name.size()) : "";
    std::size_t sign = rest.find_first_not_of(" \t");
    // Only blanks may stand between the name and the sign, so setting limit.bugs does not touch a
    // line that begins limit.bugs_x.
    if (sign != std::string_view::npos && rest[sign] == '=') {
      text.replace(at, end - at, line);
      put(kSettingsFile, text);
      return;
    }
    at = end;
  }
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  put(kSettingsFile, text + line);
}

void Site::layPicture(std::uint32_t number, std::string_view words) const {
  const std::string name = "captchas/" + std::to_string(number);
  put(name + ".png", "picture");
  put(name + ".words", std::string(words) + "\n");
}

void Site::layAnswer(std::string_view words) const {
  put("captchas/" + std::string(words) + ".txt", std::to_string(hash(words)));
}

Result Site::ctl(std::vector<std::string> args, std::string input) const {
  Call how;
  how.args = std::move(args);
  how.input = std::move(input);
  return run("vrelctl", how);
}

// A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> Site::get(std::string_view rel) const {
  std::ifstream in(path(rel), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Site::exists(std::string_view rel) const {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as there.
  return fs::exists(fs::symlink_status(path(rel), ec));
}

void Site::remove(std::string_view rel) const { fs::remove_all(path(rel)); }

std::map<std::string, std::string> Site::snapshot() const {
  std::map<std::string, std::string> entries;
  fs::path base = vrel();
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    std::string rel = fs::relative(entry.path(), base).string();
    // Asked first, since is_directory() follows links. The prefixes keep a file that contains
    // "dir" apart from a folder.
    if (entry.is_symlink()) {
      entries[rel] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[rel] = "dir";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      entries[rel] = "file:" + all.str();
    }
  }
  return entries;
}

void Site::openToAll() const {
  chmod(root_.c_str(), 0777);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_symlink()) continue;
    chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
}

Result Site::run(std::string_view program, const Call& how) const {
  return start(program, how).wait();
}

Result Site::query(std::string_view program, std::string query) const {
  Call how;
  how.query = std::move(query);
  return run(program, how);
}

Process Site::start(std::string_view program, const Call& how) const {
  return startPath(programPath(program), how);
}

Process Site::startPath(const std::string& path, const Call& how) const {
  std::vector<std::string> env;
  // No query leaves the variable unset; an empty one sets it to nothing. The program inherits none
  // of the test's own environment.
  if (how.query) env.push_back("QUERY_STRING=" + *how.query);
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change from here until execve; the
  // same goes for args.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{path};
  args.insert(args.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = cgiBin();

  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored across execve, so the default is put back for the program.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (how.uid && geteuid() == 0) {
      // The group goes first, because after setuid the process may no longer change it.
      if (setgid(*how.uid) != 0 || setuid(*how.uid) != 0) _exit(126);
    }
    // Runs last, in the child only, with the folder and user already set.
    if (how.inChild) how.inChild();
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffers copied from the
    // test process.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading the output would never come to an end.
  close(out[1]);
  close(err[1]);
  return Process(pid, in[1], out[0], err[0], how.input, how.timeout);
}

std::string bugFile(const std::vector<std::string>& header,
                    const std::vector<std::vector<std::string>>& records) {
  std::string bytes;
  for (const std::string& line : header) bytes += line + "\n";
  for (const auto& record : records) {
    // Each record needs three fields; at() throws if one is missing.
    bytes += store::commentRecord(record.at(0), record.at(1), record.at(2));
  }
  return bytes;
}

std::string ownerWarning(const std::string& dataDir) {
  // The warning is expected only when the tests run as root, so the text is empty for other users.
  if (::geteuid() != 0) return "";
  return "warning: " + dataDir +
         ": belongs to root, so the CGI programs (run as the web server's user) cannot write in "
         "it; give it to that user (chown -R www-data: '" +
         dataDir + "'), or make it with vrelctl init --owner\n";
}

}  // namespace vrel::testing
