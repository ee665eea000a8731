// SPDX-License-Identifier: MIT
// bench-run-each: runs commands one after another without a shell, each waited for before the
// next starts: "bench-run-each A a1 a2 -- B b1 -- C". The floor that bench/puzzlemint.sh times
// puzzlemint against: as little as a process can do to run convert three times. Exit statuses
// are not looked at. A benchmark tool only.
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> command;
  for (int i = 1; i <= argc; ++i) {
    if (i < argc && std::string_view(argv[i]) != "--") {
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
