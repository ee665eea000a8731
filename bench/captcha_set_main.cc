// SPDX-License-Identifier: MIT
// bench-captcha-set: pictures of known words made by the generator's own commands, for the
// solver bench (bench/solver/). An attacker can do the same: the code and the word lists are
// public.
//
// Usage: bench-captcha-set ADJECTIVES NOUNS DIR FIRST COUNT [JOBS]
//
// For each seed from FIRST to FIRST + COUNT - 1, the words and draws that puzzlemint takes from
// that seed (puzzlemint's own picker and drawDistortion), and its three convert commands
// (convertCommands) writing DIR/<seed>.png, then one more command of the attacker's own that
// scales the picture to 256x64 grey bytes (DIR/<seed>.gray) for the network. JOBS pictures (default
// 8) are made at once, each by a child that runs its commands one after another without a shell.
// DIR/labels.txt gets one line "<seed> <words>" per picture that was made whole. The exit
// status is 1 when any picture failed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/number.h"
#include "puzzlemint/puzzlemint.h"
#include "puzzlemint/words.h"

namespace {

namespace pm = vrel::puzzlemint;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs command without a shell, its output to /dev/null. Returns true when it exited 0.
bool run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The commands of one picture: puzzlemint's three, then the scaling to grey bytes.
std::vector<std::vector<std::string>> commandsOf(const std::string& words, const std::string& png,
                                                 const std::string& gray,
                                                 const pm::Distortion& distortion) {
  std::vector<std::vector<std::string>> all;
  for (auto& command : pm::convertCommands(words, png, distortion)) all.push_back(command);
  all.push_back(
      {"convert", png, "-colorspace", "Gray", "-resize", "256x64!", "-depth", "8", "gray:" + gray});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: bench-captcha-set ADJECTIVES NOUNS DIR FIRST COUNT [JOBS]\n", stderr);
    return 2;
  }
  const std::string adjectives = slurp(argv[1]);
  const std::string nouns = slurp(argv[2]);
  const std::string dir = argv[3];
  const std::optional<std::uint64_t> first = vrel::scanUint64(argv[4]);
  const std::optional<std::uint64_t> count = vrel::scanUint64(argv[5]);
  const std::optional<std::uint64_t> jobs = argc > 6 ? vrel::scanUint64(argv[6]) : 8;
  if (!first || !count || !jobs || *jobs == 0) {
    std::fputs("bench-captcha-set: FIRST, COUNT and JOBS are numbers\n", stderr);
    return 2;
  }
  std::FILE* labels = std::fopen((dir + "/labels.txt").c_str(), "a");
  if (labels == nullptr) {
    std::perror("bench-captcha-set: labels.txt");
    return 2;
  }
  std::map<pid_t, std::pair<std::uint64_t, std::string>> running;
  int status = 0;
  auto reap = [&] {
    int child = 0;
    const pid_t pid = wait(&child);
    auto it = running.find(pid);
    if (it == running.end()) return;
    if (WIFEXITED(child) && WEXITSTATUS(child) == 0) {
      std::fprintf(labels, "%llu %s\n", static_cast<unsigned long long>(it->second.first),
                   it->second.second.c_str());
    } else {
      status = 1;
    }
    running.erase(it);
  };
  for (std::uint64_t seed = *first; seed < *first + *count; ++seed) {
    pm::SeededGenerator draws(static_cast<std::uint32_t>(seed));
    pm::Words words{};
    if (pm::createRandomWords(words, draws, adjectives, nouns) != pm::Pick::kPicked) {
      std::fputs("bench-captcha-set: the word lists cannot be picked from\n", stderr);
      return 2;
    }
    const pm::Distortion distortion = pm::drawDistortion(draws);
    const std::string name = dir + "/" + vrel::decimal(seed);
    const std::string text(pm::captchaWords(words));
    auto commands = commandsOf(text, name + ".png", name + ".gray", distortion);
    while (running.size() >= *jobs) reap();
    const pid_t pid = fork();
    if (pid == 0) {
      for (const auto& command : commands) {
        if (!run(command)) _exit(1);
      }
      _exit(0);
    }
    if (pid < 0) {
      std::perror("bench-captcha-set: fork");
      return 2;
    }
    running[pid] = {seed, text};
  }
  while (!running.empty()) reap();
  return std::fclose(labels) == 0 ? status : 2;
}
