// SPDX-License-Identifier: MIT
// bench-run-each: runs commands one after another without a shell, each waited for before the
// next starts: "bench-run-each A a1 a2 -- B b1 -- C". The floor that bench/puzzlemint.sh times
// puzzlemint against: as little as a process can do to run convert three times. Exit statuses
// are not looked at. "bench-run-each --separator :: A -- a1 :: B" takes "::" as the separator
// instead, for commands that take "--" themselves. A benchmark tool only.
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> command;
  std::string_view separator = "--";
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--separator") {
    separator = argv[2];
    first = 3;
  }
  for (int i = first; i <= argc; ++i) {
    if (i < argc && std::string_view(argv[i]) != separator) {
      command.push_back(argv[i]);
      continue;
    }
    if (command.empty()) continue;
    command.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execvp(command[0], command.data());
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    command.clear();
  }
  return 0;
}
