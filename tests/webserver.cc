// SPDX-License-Identifier: MIT
// lighttpd on a laid-out test site, and the HTTP client of the end-to-end tests.
#include "tests/webserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/io.h"
#include "store/store.h"

namespace vrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the moment it is called, so the message names the real cause only while no other
// call has overwritten it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Changes only the bytes A to Z, whatever the locale; all others pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so a log that does not exist
// yet reads as nothing printed.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Returns a port on 127.0.0.1 that was free a moment ago.
int freePort() {
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.ok()) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, which lets the kernel pick a free port; getsockname then reads
  // back which one. Another process can take it before lighttpd binds it, hence the attempts in
  // WebServer's constructor.
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t size = sizeof addr;
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

// Returns a socket connected to 127.0.0.1:port from the address source (any when empty), or -1
// when nothing listens there.
int connectTo(int port, const std::string& source = "") {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail("socket");
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // from has port zero, so only the address is fixed and the kernel picks the client's port. An
    // address that does not parse throws as well.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(sock);
      fail("bind to " + source);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// Runs a command with the test's environment, its output going to the file at log. Throws
// with that output when it fails.
void runCommand(const std::vector<std::string>& command, const std::string& log) {
  // Built before the fork, so that the child makes nothing but system calls until execv. The
  // pointers borrow the strings of command, which must stay unchanged until then.
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // O_APPEND keeps what earlier commands printed. O_CLOEXEC closes these two descriptors at
    // execv, while the copies that dup2 makes on 0, 1 and 2 stay open.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // _exit leaves without running the exit handlers or flushing the stream buffers copied from
    // the parent. Any nonzero status makes the parent throw.
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command[0] + " failed:\n" + readAll(log));
  }
}

// The lighttpd program: the first found in the usual places.
std::string lighttpdPath() {
  for (const char* path : {"/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd", "/usr/bin/lighttpd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  throw std::runtime_error("lighttpd is not installed");
}

// Removes a chunked transfer coding from body.
std::string unchunk(std::string_view body) {
  // For example, "5\r\nhello\r\n0\r\n\r\n": the size line gives 5 and is removed with its line
  // end, "hello" is appended, 7 bytes (the data and its line end) are dropped, and the size 0 ends
  // the loop.
  std::string out;
  for (;;) {
    std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) throw std::runtime_error("bad chunked body");
    // stoul stops at the first character that is no hex digit, so a chunk extension after the size
    // is ignored; a line that starts with no number throws.
    std::size_t size = std::stoul(std::string(body.substr(0, lineEnd)), nullptr, 16);
    body.remove_prefix(lineEnd + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) throw std::runtime_error("chunked body cut short");
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Expects the whole response, as httpExchange has read it up to the end of the connection.
HttpResponse parse(const std::string& raw) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("no HTTP response: " + raw);
  std::istringstream head(raw.substr(0, headEnd));
  HttpResponse response;
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code stands at offset 9 and takes three characters, so a usable line
  // has at least 12.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
    throw std::runtime_error("bad status line: " + line);
  }
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still there, except on the
    // last line, where headEnd cut it off.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // With "Location: /x" the colon is at 8 and the value starts at 10. A field with nothing but
    // spaces after the colon gets an empty value.
    std::size_t value = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  std::string_view body(raw);
  body.remove_prefix(headEnd + 4);
  // The chunked coding is looked at first, so it wins over a Content-Length. With neither, the
  // body is all that came before the connection closed.
  if (lower(response.header("Transfer-Encoding").value_or("")) == "chunked") {
    response.body = unchunk(body);
  } else if (auto length = response.header("Content-Length")) {
    response.body = body.substr(0, std::stoul(*length));
  } else {
    response.body = body;
  }
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

WebServer::WebServer(const Site& site, Options options)
    : root_(site.root()), log_(site.root() + ".lighttpd.log") {
  // Both runCommand and start() append to the log, and start() searches it for the reason of an
  // early end, so text left from an earlier server must go first.
  std::remove(log_.c_str());
  // VREL_SOURCE_DIR has to end in a slash, as the script's path is joined straight onto it.
  std::vector<std::string> layout{std::string(VREL_SOURCE_DIR) + "site/layout", root_,
                                  VREL_BUILD_DIR};
  if (options.standInConvert) layout.emplace_back("--stand-in-convert");
  if (site.vrel() != store::kAbsDir) layout.emplace_back("--any-data-dir");
  layout.emplace_back("--port");
  // The layout is run again for each attempt because the port is one of its arguments; pop_back
  // takes the old port off before the next is added. Only a taken port leads to another attempt:
  // other failures throw out of the loop.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    layout.push_back(std::to_string(port));
    runCommand(layout, log_);
    layout.pop_back();
    // A build for a real site lays out its own programs; the tests' ones use this site.
    for (const std::string& name : testBuiltPrograms()) {
      std::error_code ec;  // a failed copy shows as a failed request
      std::filesystem::copy_file(programPath(name), root_ + "/cgi-bin/" + name,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (start(port)) {
      port_ = port;
      return;
    }
  }
  throw std::runtime_error("lighttpd found no free port:\n" + log());
}

WebServer::~WebServer() {
  stop();
  std::remove(log_.c_str());
}

bool WebServer::start(int port) {
  // Looked up before the fork, so that a missing lighttpd throws in the test itself and not in the
  // child.
  std::string program = lighttpdPath();
  std::string config = root_ + "/lighttpd.conf";
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // A process group of its own, so that stop() also ends the CGI programs it started.
    setpgid(0, 0);
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // An ignored signal stays ignored across execve, so a test run that ignores SIGPIPE would
    // otherwise pass that on to lighttpd.
    signal(SIGPIPE, SIG_DFL);
    // -D keeps lighttpd in the foreground, so pid_ is the server itself, which the waits here and
    // in stop() rely on.
    const char* argv[] = {program.c_str(), "-D", "-f", config.c_str(), nullptr};
    // The server gets this environment alone; unlike in runCommand, the test's own variables do
    // not reach it.
    const char* envp[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                          nullptr};
    execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
    _exit(127);
  }
  // Set in the parent as well as in the child: whichever runs first, the group exists before
  // stop() can signal it. A failure because the child has already done it does no harm.
  setpgid(pid_, pid_);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    int status = 0;
    // Checked before connecting, because a process that took the port meanwhile would accept the
    // connection in lighttpd's place.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped, so stop() must not signal its id again.
      pid_ = -1;
      std::string printed = log();
      if (printed.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("lighttpd ended at start:\n" + printed);
    }
    int sock = connectTo(port);
    if (sock >= 0) {
      close(sock);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Needed before the throw: when the constructor throws, the destructor does not run, and
  // lighttpd would go on running.
  stop();
  throw std::runtime_error("lighttpd did not answer:\n" + log());
}

void WebServer::stop() {
  // Without a child the negated ids below would hit the wrong target: 0 means the test's own
  // process group, and -1 turns into process 1.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // Waits for the end without reaping, so that the group's id stays taken until the CGI
  // programs still running in it are ended too.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Zeroed on each round, since waitid also returns 0 when the child is still running; a filled
    // si_pid is what tells that it ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      break;
    }
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      // Moved on so that a further SIGKILL is sent only after another ten seconds, not on each
      // round.
      deadline += std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string WebServer::log() const { return readAll(log_); }

HttpResponse WebServer::request(const HttpRequest& request) const {
  return httpExchange(port_, request);
}

int freeLoopbackPort() { return freePort(); }

HttpResponse httpExchange(int port, const HttpRequest& request) {
  Fd sock(connectTo(port, request.source));
  if (!sock.ok()) fail("connect to 127.0.0.1:" + std::to_string(port));
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  raw += "Host: " + (request.host.empty() ? "127.0.0.1:" + std::to_string(port) : request.host);
  // Makes the server close after its answer, so the reading loop below can take the end of the
  // stream as the end of the response.
  raw += "\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) {
    raw += name;
    raw += ": ";
    raw += value;
    raw += "\r\n";
  }
  // A POST with an empty body still sends "Content-Length: 0".
  if (!request.body.empty() || request.method == "POST") {
    raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  raw += "\r\n" + request.body;
  std::string_view left(raw);
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a closed connection into EPIPE, where SIGPIPE would end the test process.
    // One call may send only part, so the loop goes on with what is left.
    ssize_t n = send(sock.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A server may refuse a body before it has read all of it: its answer is read below.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    if (n < 0) fail("send");
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  // One limit for the whole answer: bytes that trickle in do not extend it.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() <= 0)
      throw std::runtime_error("no answer from port " + std::to_string(port) + ":\n" + answer);
    pollfd ready{sock.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) fail("poll");
    // True after a timeout or an interrupted poll; the next round works out the time left. A
    // hang-up or an error sets revents, and recv then reports it.
    if (ready.revents == 0) continue;
    char block[65536];
    ssize_t n = recv(sock.get(), block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    // A server that closes with part of the request unread may reset the connection after its
    // answer, so the bytes already received are kept and parsed. A reset before any byte is a
    // failure.
    if (n < 0 && errno == ECONNRESET && !answer.empty()) break;
    if (n < 0) fail("recv");
    if (n == 0) break;
    answer.append(block, static_cast<std::size_t>(n));
  }
  return parse(answer);
}

HttpResponse WebServer::get(const std::string& target) const {
  HttpRequest plain;
  plain.target = target;
  return request(plain);
}

// body must already be form-encoded: it is sent as given.
HttpResponse WebServer::post(const std::string& target, const std::string& body) const {
  HttpRequest form;
  form.method = "POST";
  form.target = target;
  form.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  form.body = body;
  return request(form);
}

}  // namespace vrel::testing
