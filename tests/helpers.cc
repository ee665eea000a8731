// SPDX-License-Identifier: MIT
// Shared test helpers.
#include "tests/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vrel::testing {
namespace fs = std::filesystem;

namespace {

// Gives tests temporary files, a pipe that holds children back, polls of another process's state
// in /proc, and a repeating SIGALRM. The classes take their resource in the constructor and give
// it back in the destructor. The signal count and the saved SIGALRM action belong to the whole
// process, so only one Interrupter may live at a time. The count is never reset: compare it before
// and after.
std::atomic<int> signalsCaught{0};
struct sigaction previousAlarm {};

void countSignal(int) { signalsCaught.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and path_ is taken from it
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "vrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal in ec instead of throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::at(std::string_view rel) const {
  std::string path = path_;
  path += '/';
  path += rel;
  return path;
}

void TempDir::put(std::string_view rel, std::string_view bytes) const {
  fs::path file = at(rel);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings a late write error to light; the stream's destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string TempDir::get(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  if (!in) return "(unreadable)";
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

StartingGate::StartingGate() {
  // After a failure both ends are -1, which release() and the destructor skip.
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

StartingGate::~StartingGate() {
  release();
  if (fds_[0] >= 0) close(fds_[0]);
}

std::function<void()> StartingGate::wait() const {
  return [in = fds_[0], out = fds_[1]] {
    // Runs in the forked child, which must drop its own copy of the write end, or its read would
    // never see the end of the pipe.
    close(out);
    char byte;
    while (read(in, &byte, 1) < 0 && errno == EINTR) {
    }
  };
}

void StartingGate::release() {
  if (fds_[1] >= 0) close(fds_[1]);
  // Makes a second call, such as the destructor's, do nothing.
  fds_[1] = -1;
}

bool endsSoon(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold ')', so the last one is sought:
    // "42 (a) b) Z" still gives ") Z".
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool holdsForWriting(pid_t pid, const std::string& path) {
  struct stat target {};
  // A file that does not exist yet gives false at once, without the wait.
  if (stat(path.c_str(), &target) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
      struct stat held {};
      if (stat(entry.path().c_str(), &held) != 0) continue;
      // Device and inode together identify the file, whatever name it was opened by.
      if (held.st_dev != target.st_dev || held.st_ino != target.st_ino) continue;
      // fdinfo's flags are octal open(2) flags; a descriptor inherited read-only before the
      // program's exec does not count.
      std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
      std::string key;
      std::string flags;
      while (info >> key >> flags && key != "flags:") {
      }
      // For example, flags 0100001 masked with O_ACCMODE leave 1, which is O_WRONLY.
      if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_ACCMODE) != O_RDONLY) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

CapturedFile::CapturedFile()
    : fd_(open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw std::runtime_error(std::string("O_TMPFILE: ") + std::strerror(errno));
}

CapturedFile::~CapturedFile() { close(fd_); }

std::string CapturedFile::text() const {
  std::string all;
  char block[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone, which a writer sharing the descriptor still needs.
    ssize_t n = pread(fd_, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(block, static_cast<std::size_t>(n));
    at += n;
  }
}

std::string sevenByteLines(char letter, int count) {
  std::string list;
  for (int line = 1; line <= count; ++line) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%05d\n", letter, line);
    list += text;
  }
  return list;
}

Interrupter::Interrupter(std::chrono::microseconds interval) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting call returns EINTR
  sigaction(SIGALRM, &action, &previousAlarm);
  itimerval timer{};
  timer.it_interval.tv_sec = interval.count() / 1000000;
  // tv_usec must stay below a million: 2500000 microseconds become 2 s and 500000.
  timer.it_interval.tv_usec = interval.count() % 1000000;
  timer.it_value = timer.it_interval;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

Interrupter::~Interrupter() {
  itimerval stop{};
  // The timer stops first, since a late SIGALRM under the default action would end the process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previousAlarm, nullptr);
}

int Interrupter::caught() { return signalsCaught.load(std::memory_order_relaxed); }

}  // namespace vrel::testing
