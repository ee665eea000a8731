// SPDX-License-Identifier: MIT
// bench-search-pages: runs bugsearch ("bench-search-pages PROGRAM QUERY [PAGES]", QUERY such as
// "q=word") from the newest bug on, following the "more before=N" line of each answer as the
// list page does, until an answer has none or PAGES answers were read; prints the pages and the
// lines it was given. Run in a site's cgi-bin/. A benchmark tool only.
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Runs program with QUERY_STRING=query and returns its standard output.
std::string run(const char* program, const std::string& query) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string env = "QUERY_STRING=" + query;
    char* envp[] = {env.data(), nullptr};
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char block[65536];
  for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) > 0;) {
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  long most = 0;  // no bound
  if (argc == 4) {
    std::string_view text = argv[3];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
    if (ec != std::errc() || end != text.data() + text.size() || most < 1) return 2;
  }
  constexpr std::string_view kMore = "more before=";
  std::string before;
  long pages = 0;
  long lines = 0;
  for (;;) {
    std::string out = run(argv[1], argv[2] + before);
    ++pages;
    for (char c : out) lines += c == '\n';
    std::size_t at = out.rfind(kMore);
    if (at == std::string::npos || pages == most) break;
    std::size_t end = out.find('\n', at);
    before = "&before=" + out.substr(at + kMore.size(), end - at - kMore.size());
  }
  std::printf("%ld pages, %ld lines\n", pages, lines);
  return 0;
}
