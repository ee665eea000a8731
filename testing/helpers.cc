// SPDX-License-Identifier: MIT
// Shared test helpers.
#include "testing/helpers.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/io.h"

namespace vrel::testing {
namespace fs = std::filesystem;

namespace {

// Gives tests temporary files, waits on other processes, a repeating signal, and children whose
// system calls fail or wait on demand. Call faults come in two forms: a seccomp filter that
// returns an errno by itself, and filters that notify a listener in the parent. For the second
// form the child runs the function from inChild(), which installs the filter and sends its
// listener over a socket pair; the parent's serve() receives it and starts a thread that answers
// the calls. That thread shares a State with the object, whose destructor stops and joins it
// before closing the listener.
std::atomic<int> signalsCaught{0};
struct sigaction previousAlarm {};

// Runs in signal context, so it does no more than add to an atomic.
void countSignal(int) { signalsCaught.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vrel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable string
  // and is kept only after the call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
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
  // Flushing here brings a write error to light; the stream's destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string TempDir::get(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  if (!in) return "(unreadable)";
  std::ostringstream all;
  // Inserting an empty buffer sets the failbit of the string stream, but its text is still empty,
  // so an empty file gives an empty text.
  all << in.rdbuf();
  return all.str();
}

StartingGate::StartingGate() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

StartingGate::~StartingGate() {
  release();
  if (fds_[0] >= 0) close(fds_[0]);
}

// The gate opens by end of file, not by a byte. The function is meant for a forked child, which
// must first close its own copy of the write end: while any copy is open, the read cannot end,
// even after the parent's release().
std::function<void()> StartingGate::wait() const {
  return [in = fds_[0], out = fds_[1]] {
    close(out);
    char byte;
    (void)readSome(in, &byte, 1);
  };
}

void StartingGate::release() {
  if (fds_[1] >= 0) close(fds_[1]);
  // The -1 makes a second release harmless, as when the destructor follows an explicit call.
  fds_[1] = -1;
}

// Polls 500 times, 10 ms apart, so about five seconds at most. A process counts as ended when its
// stat file cannot be read or when it is a zombie, which its parent has yet to reap.
bool endsSoon(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold one, so the last one is searched:
    // in "12 (a) b) Z 1" the state follows the second closing parenthesis.
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Compares device and inode, not names, so the file is found whatever path the process opened it
// by. The file must exist at the start: a missing one returns false without waiting, while a
// process that has not opened it yet gets about five seconds.
bool holdsForWriting(pid_t pid, const std::string& path) {
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // With ec, a process folder that cannot be opened gives an empty range instead of an
    // exception, and the next round tries again.
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
      struct stat held {};
      if (stat(entry.path().c_str(), &held) != 0) continue;
      if (held.st_dev != target.st_dev || held.st_ino != target.st_ino) continue;
      // fdinfo's flags are octal open(2) flags; a descriptor inherited read-only before the
      // program's exec does not count.
      std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
      std::string key;
      std::string flags;
      // Reads a label and its value at a time until the flags label. With flags 0100002 the access
      // mode is 2 (read and write), which counts; with 0100000 it is 0 (read only), which does
      // not.
      while (info >> key >> flags && key != "flags:") {
      }
      if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_ACCMODE) != O_RDONLY) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// O_TMPFILE makes a file without a name, so nothing has to be removed: it goes with its last
// descriptor.
CapturedFile::CapturedFile()
    : fd_(open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw std::runtime_error(std::string("O_TMPFILE: ") + std::strerror(errno));
}

CapturedFile::~CapturedFile() { close(fd_); }

std::string CapturedFile::text() const {
  std::string all;
  (void)readAllAt(fd_, 0, all);
  return all;
}

// A letter, five digits and a line feed make seven bytes, so line n begins at byte 7 * (n - 1):
// 'a' and 2 give "a00001" and "a00002", the second at byte 7. The width is a minimum, so this
// holds for counts up to 99999.
std::string sevenByteLines(char letter, int count) {
  std::string list;
  for (int line = 1; line <= count; ++line) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%05d\n", letter, line);
    list += text;
  }
  return list;
}

// The handler is in place before the timer starts, because SIGALRM's default action ends the
// process. The old action is kept in one variable for the whole process, so two of these objects
// must not be alive at once.
Interrupter::Interrupter(std::chrono::microseconds interval) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting call returns EINTR
  sigaction(SIGALRM, &action, &previousAlarm);
  itimerval timer{};
  // tv_usec must stay below one million, hence the split: 1500000 microseconds become 1 second and
  // 500000. An interval of zero leaves the timer off.
  timer.it_interval.tv_sec = interval.count() / 1000000;
  timer.it_interval.tv_usec = interval.count() % 1000000;
  timer.it_value = timer.it_interval;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

Interrupter::~Interrupter() {
  itimerval stop{};
  // The timer stops before the old action returns; in the other order a late tick could meet the
  // default action and end the process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previousAlarm, nullptr);
}

// The count runs for the whole process and is not reset by a new object, so a test that needs its
// own number compares two readings.
int Interrupter::caught() { return signalsCaught.load(std::memory_order_relaxed); }

// Builds the filter when the returned function runs. A seccomp filter cannot be taken off again
// and passes to children and through exec, so the function belongs in a child process, not in the
// test itself.
std::function<void()> failingSyscalls(std::vector<SyscallFault> faults) {
  return [faults = std::move(faults)] {
    std::vector<sock_filter> program;
    auto load = [&](std::uint32_t offset) {
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    };
    load(offsetof(seccomp_data, arch));
    // Call numbers differ between architectures, so on x86-64 the jump skips the next return, and
    // on any other everything is allowed.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const SyscallFault& fault : faults) {
      // The number is loaded again for each fault, because an argument test of the fault before
      // may have replaced it in the accumulator.
      load(offsetof(seccomp_data, nr));
      auto number = static_cast<std::uint32_t>(fault.number);
      // The low 16 bits of the return value carry the errno, hence the mask.
      sock_filter fail = BPF_STMT(
          BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(fault.error) & 0xFFFF));
      if (fault.arg) {
        // Wrong call: skip the argument's load, its test and the return.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
        // Arguments are 64 bits wide and a load takes 32, so on this little-endian machine the low
        // half is compared: args start at offset 16, and argument 1 is read at 24. The upper half
        // plays no part in the match.
        load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * *fault.arg));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fault.value, 0, 1));
      } else {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
      }
      // Reached when the tests above match; a mismatch jumps just past it to the next fault. When
      // two entries match a call, the first one in the list decides.
      program.push_back(fail);
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // The kernel takes a filter from a process without privileges only after no-new-privileges is
    // set. A failure ends the child at once with 127, so that it does not run on without its
    // faults.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      ::_exit(127);
    }
  };
}

// Owned jointly by the object and the serving thread. The mutex guards held, released and stop;
// listener is set before the thread starts. Both held and released stay true once set.
struct HeldSyscall::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool stop = false;
  int listener = -1;
  std::thread thread;
};

namespace {

// One byte with room for one descriptor beside it: how a descriptor is passed over a socket.
struct FdMessage {
  // A stream socket passes a descriptor only along with at least one byte of real data; its value
  // means nothing.
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  FdMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
  }
  // message points into this very object, so a copy would still point at the first one's buffers.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// In a child: sets the filter with a listener of its own and sends the listener over out. Ends
// the child with status 127 when it cannot.
void sendListener(sock_fprog& filter, int out) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(127);
  long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0) ::_exit(127);
  FdMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // The filter is already active here, so it must not cover sendmsg: that call would wait for an
  // answer while nobody else holds the listener.
  if (::sendmsg(out, &sent.message, 0) != 1) ::_exit(127);
  ::close(fd);
}

// Takes the listener that a child sent over in, waiting up to five seconds. Returns -1 when none
// came.
int receiveListener(int in) {
  FdMessage received;
  pollfd ready{in, POLLIN, 0};
  // A child that ends without sending closes its end, and a read of zero bytes counts as no
  // listener too.
  if (::poll(&ready, 1, 5000) != 1 || ::recvmsg(in, &received.message, 0) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
  return listener;
}

}  // namespace

HeldSyscall::HeldSyscall(long number, int error)
    : number_(number), error_(error), state_(std::make_shared<State>()) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) {
    // With -1 the later poll ignores the descriptor and times out, so serve() returns false after
    // five seconds.
    sockets_[0] = sockets_[1] = -1;
  }
}

HeldSyscall::~HeldSyscall() {
  // The release frees a call that is still held, so the thread can answer it, return to the top of
  // its loop and see stop. Only after the join may the listener be closed, since the thread polls
  // it until then.
  release();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->listener >= 0) ::close(state_->listener);
  for (int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
}

// Captures plain numbers, not the object. The filter sends the one call number to the listener and
// allows all others.
std::function<void()> HeldSyscall::inChild() const {
  return [number = number_, out = sockets_[1]] {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{4, program};
    sendListener(filter, out);
  };
}

// Call it once, after the child has been started: it waits for the child's message, and assigning
// over a running thread would end the program.
bool HeldSyscall::serve() {
  state_->listener = receiveListener(sockets_[0]);
  if (state_->listener < 0) return false;
  state_->thread = std::thread([state = state_, error = error_] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stop) return;
      }
      pollfd call{state->listener, POLLIN, 0};
      // The 50 ms limit lets the thread notice stop even when the child makes no call.
      int n = ::poll(&call, 1, 50);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if ((call.revents & POLLIN) == 0) return;  // the child is gone
      seccomp_notif request{};
      // Receiving fails when the caller was killed after the poll; there is then nothing to
      // answer.
      if (::ioctl(state->listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      std::unique_lock<std::mutex> lock(state->mutex);
      state->held = true;
      state->changed.notify_all();
      // Waiting gives up the mutex, so release() and waitHeld() can take it while the call is
      // held. After a release the condition is already true, and later calls are answered without
      // a pause.
      state->changed.wait(lock, [&] { return state->released || state->stop; });
      seccomp_notif_resp response{};
      response.id = request.id;
      // The kernel expects a negative errno here. The call itself is not run; its caller just sees
      // the error.
      response.error = -error;
      ::ioctl(state->listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  });
  return true;
}

bool HeldSyscall::waitHeld() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The condition is tested before waiting, so a call that was held earlier is not missed. False
  // means that none came within five seconds.
  return state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->held; });
}

void HeldSyscall::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

// Name, error and listener are set before the thread starts and then only read; the two values
// that change while it runs are atomic, so no mutex is needed.
struct FailedOpen::State {
  std::string name;
  int error = 0;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::thread thread;
};

namespace {

// Reads the NUL-ended string at address in process pid's memory, up to PATH_MAX bytes; nothing
// when it cannot be read.
std::optional<std::string> pathAt(pid_t pid, std::uint64_t address) {
  const std::string memory = "/proc/" + std::to_string(pid) + "/mem";
  int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string path;
  char chunk[256];
  // Each round continues where the last one ended: a path of 300 bytes gives 256, then 44 and its
  // NUL from address + 256. A path without a NUL within the limit gives nothing.
  while (path.size() < 4096) {
    // A chunk may run past the end of a mapping: then a shorter read.
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(address + path.size()));
    if (n <= 0) n = ::pread(fd, chunk, 1, static_cast<off_t>(address + path.size()));
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    const auto* end = static_cast<const char*>(std::memchr(chunk, '\0', got));
    path.append(chunk, end != nullptr ? static_cast<std::size_t>(end - chunk) : got);
    if (end != nullptr) {
      ::close(fd);
      return path;
    }
  }
  ::close(fd);
  return std::nullopt;
}

// Matches whole last parts of a path: "bans" fits "bans" and "../vrel/bans", but not "oldbans".
bool namesFile(const std::string& path, const std::string& name) {
  return path == name || path.ends_with("/" + name);
}

}  // namespace

FailedOpen::FailedOpen(std::string name, int error) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->error = error;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) {
    sockets_[0] = sockets_[1] = -1;
  }
}

FailedOpen::~FailedOpen() {
  // The thread holds no call back, so setting stop is enough: it is seen after at most one poll of
  // 50 ms and the answer in hand.
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->listener >= 0) ::close(state_->listener);
  for (int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
}

std::function<void()> FailedOpen::inChild() const {
  return [out = sockets_[1]] {
    // A match on openat jumps over the test for open to the notifying return; a match on open
    // falls through to it, and anything else skips to the allowing one.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{5, program};
    sendListener(filter, out);
  };
}

bool FailedOpen::serve() {
  state_->listener = receiveListener(sockets_[0]);
  if (state_->listener < 0) return false;
  state_->thread = std::thread([state = state_] {
    while (!state->stop) {
      pollfd call{state->listener, POLLIN, 0};
      int n = ::poll(&call, 1, 50);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if ((call.revents & POLLIN) == 0) return;  // every filtered process is gone
      seccomp_notif request{};
      if (::ioctl(state->listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      // openat takes a folder descriptor first and the path second; open has the path first.
      const std::uint64_t address =
          request.data.nr == SYS_openat ? request.data.args[1] : request.data.args[0];
      // A process id may be reused once the caller dies, so the path counts only if the request's
      // id is still valid after the read.
      std::optional<std::string> path = pathAt(static_cast<pid_t>(request.pid), address);
      seccomp_notif_resp response{};
      response.id = request.id;
      // The path was read while the call waited: it is still the one the call names.
      if (path && namesFile(*path, state->name) &&
          ::ioctl(state->listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0) {
        response.error = -state->error;
        ++state->failed;
      } else {
        // The kernel then runs the call as if there were no filter, which also covers a path that
        // could not be read.
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(state->listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  });
  return true;
}

int FailedOpen::failed() const { return state_->failed; }

}  // namespace vrel::testing

namespace vrel::testing {
namespace {

// Where a counted call names its file: by a descriptor, by a path, or by a folder's descriptor
// and a path in it; two places for calls that name two files.
enum class Names : std::uint8_t { kFd, kPath, kTwoPaths, kAt, kTwoAt };

// One row per call that can be counted and failed: names says which arguments lead to its files,
// and error is the errno given when it is the one to fail, kept positive and negated in the
// answer.
struct CountedCall {
  long number;
  const char* name;
  Names names;
  int error;
};

// Not close: Linux closes the descriptor whatever close returns, which a filter that fails the
// call cannot imitate (the descriptor, and any lock on it, would stay).
constexpr CountedCall kCounted[] = {
    {SYS_open, "open", Names::kPath, EIO},
    {SYS_openat, "openat", Names::kAt, EIO},
    {SYS_read, "read", Names::kFd, EIO},
    {SYS_pread64, "pread64", Names::kFd, EIO},
    {SYS_write, "write", Names::kFd, ENOSPC},
    {SYS_pwrite64, "pwrite64", Names::kFd, ENOSPC},
    {SYS_fsync, "fsync", Names::kFd, EIO},
    {SYS_fdatasync, "fdatasync", Names::kFd, EIO},
    {SYS_ftruncate, "ftruncate", Names::kFd, EIO},
    {SYS_fallocate, "fallocate", Names::kFd, ENOSPC},
    {SYS_flock, "flock", Names::kFd, EIO},
    {SYS_fcntl, "fcntl", Names::kFd, EIO},
    {SYS_lseek, "lseek", Names::kFd, EIO},
    {SYS_getdents64, "getdents64", Names::kFd, EIO},
    {SYS_fstat, "fstat", Names::kFd, EIO},
    {SYS_fchmod, "fchmod", Names::kFd, EROFS},
    {SYS_fchown, "fchown", Names::kFd, EROFS},
    {SYS_stat, "stat", Names::kPath, EIO},
    {SYS_lstat, "lstat", Names::kPath, EIO},
    {SYS_newfstatat, "newfstatat", Names::kAt, EIO},
    {SYS_statx, "statx", Names::kAt, EIO},
    {SYS_unlink, "unlink", Names::kPath, EROFS},
    {SYS_unlinkat, "unlinkat", Names::kAt, EROFS},
    {SYS_mkdir, "mkdir", Names::kPath, EROFS},
    {SYS_mkdirat, "mkdirat", Names::kAt, EROFS},
    {SYS_rmdir, "rmdir", Names::kPath, EROFS},
    {SYS_chmod, "chmod", Names::kPath, EROFS},
    {SYS_fchmodat, "fchmodat", Names::kAt, EROFS},
    {SYS_fchownat, "fchownat", Names::kAt, EROFS},
    {SYS_rename, "rename", Names::kTwoPaths, EROFS},
    {SYS_link, "link", Names::kTwoPaths, EROFS},
    {SYS_renameat, "renameat", Names::kTwoAt, EROFS},
    {SYS_renameat2, "renameat2", Names::kTwoAt, EROFS},
    {SYS_linkat, "linkat", Names::kTwoAt, EROFS},
};

// Reads the text at address in process pid's memory, up to its NUL.
std::string textAt(int memory, std::uint64_t address) {
  std::string text;
  char block[256];
  while (text.size() < 4096) {
    ssize_t got = ::pread(memory, block, sizeof block, static_cast<off_t>(address + text.size()));
    // Unlike pathAt, a failed read ends the text here, and what was read so far, perhaps nothing,
    // is returned.
    if (got <= 0) break;
    std::size_t end = 0;
    while (end < static_cast<std::size_t>(got) && block[end] != '\0') ++end;
    text.append(block, end);
    if (end < static_cast<std::size_t>(got)) break;
  }
  return text;
}

std::string linkOf(const std::string& path) {
  char target[4096];
  // readlink adds no NUL, so the length comes from its result; a failure gives an empty text.
  ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "";
}

// The file a descriptor of pid's (or AT_FDCWD, its working folder) stands for.
std::string fileOf(pid_t pid, std::int64_t fd) {
  std::string proc = "/proc/" + std::to_string(pid);
  return linkOf(fd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(fd));
}

// An absolute path ignores the folder, and an empty one stands for the descriptor itself, as in a
// stat of an open file. The rest is joined and tidied as text, without following links:
// "../d/bugs/7" from "/d" gives "/d/bugs/7".
std::string resolved(pid_t pid, std::int64_t folder, const std::string& path) {
  if (path.starts_with('/')) return fs::path(path).lexically_normal().string();
  std::string base = fileOf(pid, folder);
  if (path.empty()) return base;
  return (fs::path(base) / path).lexically_normal().string();
}

// The files a call names, read from the caller while it waits in the call.
std::vector<std::string> filesOf(const CountedCall& call, const seccomp_notif& request) {
  const auto pid = static_cast<pid_t>(request.pid);
  const auto* args = request.data.args;
  // Registers are 64 bits wide and a negative descriptor may arrive without its upper bits set;
  // the cast to int turns 4294967196 back into -100, which is AT_FDCWD.
  auto fd = [&](int at) { return static_cast<std::int64_t>(static_cast<int>(args[at])); };
  // Calls on a descriptor need no path, so they return before the caller's memory is opened.
  if (call.names == Names::kFd) return {fileOf(pid, fd(0))};
  Fd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  auto text = [&](int at) { return textAt(memory.get(), args[at]); };
  switch (call.names) {
    case Names::kFd:
      return {};
    case Names::kPath:
      return {resolved(pid, AT_FDCWD, text(0))};
    case Names::kTwoPaths:
      return {resolved(pid, AT_FDCWD, text(0)), resolved(pid, AT_FDCWD, text(1))};
    case Names::kAt:
      return {resolved(pid, fd(0), text(1))};
    case Names::kTwoAt:
      return {resolved(pid, fd(0), text(1)), resolved(pid, fd(2), text(3))};
  }
  return {};
}

}  // namespace

// The mutex guards seen and failed, which tests may read while the thread adds to them; the other
// fields are set before the thread starts.
struct NthCallFault::State {
  std::vector<std::string> folders;
  std::size_t failAt = 0;
  int listener = -1;
  int stop[2] = {-1, -1};  // written to when the object goes
  std::mutex mutex;
  std::thread thread;
  std::vector<Seen> seen;
  std::optional<Seen> failed;

  // One file in a watched folder is enough, the folder itself included. The added slash keeps
  // "/d/vrel2" from counting as part of "/d/vrel".
  bool counts(const std::vector<std::string>& files) const {
    for (const std::string& file : files) {
      for (const std::string& folder : folders) {
        if (file == folder || file.starts_with(folder + "/")) return true;
      }
    }
    return false;
  }

  void answer() {
    for (;;) {
      pollfd calls[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
      // Waits without a limit, since the second descriptor ends the wait: closing the pipe's write
      // end raises a hang-up on it.
      int n = ::poll(calls, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || calls[1].revents != 0) return;
      if ((calls[0].revents & POLLIN) == 0) return;  // every process of the filter gone
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      seccomp_notif_resp response{};
      response.id = request.id;
      // Letting the call run is the default; only the chosen one is changed below.
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      for (const CountedCall& counted : kCounted) {
        if (counted.number != request.data.nr) continue;
        std::vector<std::string> files = filesOf(counted, request);
        if (!counts(files)) break;
        // For a call with two names the last is noted, so a rename is listed under its new name.
        Seen one{counted.name, files.back()};
        std::lock_guard<std::mutex> hold(mutex);
        // Counts from zero: with failAt 2, two calls are already listed when the third comes, and
        // that one fails. A failAt beyond the last call fails nothing and just lists them.
        if (seen.size() == failAt) {
          response.flags = 0;
          response.error = -counted.error;
          failed = one;
        }
        seen.push_back(std::move(one));
        break;
      }
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }
};

NthCallFault::NthCallFault(const std::vector<std::string>& folders, std::size_t failAt)
    : state_(std::make_shared<State>()) {
  for (const std::string& folder : folders) {
    // Brings folders to the form that resolved() gives, so plain text comparison works.
    // Normalizing keeps a final slash, which the loop removes: "/d/./vrel/" becomes "/d/vrel".
    state_->folders.push_back(fs::path(folder).lexically_normal().string());
    while (state_->folders.back().size() > 1 && state_->folders.back().ends_with('/')) {
      state_->folders.back().pop_back();
    }
  }
  state_->failAt = failAt;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) {
    sockets_[0] = sockets_[1] = -1;
  }
  if (::pipe2(state_->stop, O_CLOEXEC) != 0) state_->stop[0] = state_->stop[1] = -1;
}

NthCallFault::~NthCallFault() {
  if (state_->stop[1] >= 0) ::close(state_->stop[1]);  // wakes the thread, which then ends
  // The thread polls the listener and the pipe's read end, so both stay open until it has ended.
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->stop[0] >= 0) ::close(state_->stop[0]);
  if (state_->listener >= 0) ::close(state_->listener);
  for (int fd : sockets_) {
    if (fd >= 0) ::close(fd);
  }
}

std::function<void()> NthCallFault::inChild() const {
  return [out = sockets_[1]] {
    std::vector<sock_filter> program;
    // One load serves every test, since nothing below replaces the number; a mismatch skips the
    // return behind it.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const CountedCall& counted : kCounted) {
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(counted.number), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // The filter hands this child's own calls to the listener from now on: the message's send
    // and the close are no file calls, so none of them waits for an answer.
    sendListener(filter, out);
  };
}

bool NthCallFault::serve() {
  FdMessage received;
  pollfd ready{sockets_[0], POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1 || ::recvmsg(sockets_[0], &received.message, 0) != 1) {
    return false;
  }
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return false;
  std::memcpy(&state_->listener, CMSG_DATA(header), sizeof(int));
  // Answers woken on the caller's processor, where the kernel has it (from Linux 6.6): a run
  // of a few hundred calls then costs milliseconds, not tens of them.
  constexpr unsigned long kSetFlags = _IOW('!', 4, std::uint64_t);
  // The result is ignored: where the flag is unknown, answers are only slower.
  constexpr std::uint64_t kSyncWakeUp = 1;
  (void)::ioctl(state_->listener, kSetFlags, kSyncWakeUp);
  state_->thread = std::thread([state = state_] { state->answer(); });
  return true;
}

std::vector<NthCallFault::Seen> NthCallFault::seen() const {
  // The copy is made under the lock, as the thread may be appending to the list.
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->seen;
}

// Empty as long as fewer than failAt + 1 calls have been counted, which tells a test that it has
// gone past the last one.
std::optional<NthCallFault::Seen> NthCallFault::failed() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->failed;
}

}  // namespace vrel::testing
