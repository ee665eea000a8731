// SPDX-License-Identifier: MIT
// bench-flood: a botnet's wrong answers sent to a CGI program itself, with REMOTE_ADDR set, and
// the share of other addresses that it then gets refused; the lean driver of
// bench/counters_flood.sh (one posix_spawn per request, no shell).
//
// Usage: bench-flood PROGRAM ATTACKERS OTHERS JOBS LIMIT
//
// Run in the program's working directory. QUERY_STRING is taken from the environment and passed
// on with REMOTE_ADDR and PATH only. Attacker k (k from 0 to ATTACKERS - 1, address
// 10.<k>) sends LIMIT requests, stopping at its first "Status: 429"; JOBS workers share the
// attackers. Then OTHERS addresses (from 172.16.0.0) send one request each, and the program
// prints the attackers' requests and 429s, the others refused with 429 and their share, and
// what the others got otherwise (each first line and its count). The exit status is 2 when the
// program could not be run; the share is judged by the caller.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/number.h"

namespace {

std::string v4(std::uint32_t n) {
  return vrel::decimal(std::uint64_t{n >> 24}) + "." + vrel::decimal(std::uint64_t{n >> 16 & 255}) +
         "." + vrel::decimal(std::uint64_t{n >> 8 & 255}) + "." +
         vrel::decimal(std::uint64_t{n & 255});
}

// Runs program once for address with the query. Returns the first line of its output ("" when
// none); a program that cannot be started ends the bench.
std::string ask(const char* program, const std::string& address, const std::string& query) {
  int out[2];
  if (pipe(out) != 0) {
    std::perror("bench-flood: pipe");
    std::exit(2);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string remote = "REMOTE_ADDR=" + address;
  std::string path = "PATH=/usr/bin:/bin";
  std::vector<char*> env = {remote.data(), const_cast<char*>(query.c_str()), path.data(), nullptr};
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "bench-flood: %s: %s\n", program, std::strerror(spawned));
    std::exit(2);
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && text.size() < 256) text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text.substr(0, text.find('\n'));
}

bool refused(const std::string& line) { return line.rfind("Status: 429", 0) == 0; }

// Runs fn(worker) in jobs processes and adds up the numbers each writes back.
template <typename Fn>
std::vector<std::uint64_t> inWorkers(std::uint32_t jobs, std::size_t fields, Fn fn) {
  std::vector<std::pair<pid_t, int>> workers;
  for (std::uint32_t w = 0; w < jobs; ++w) {
    int back[2];
    if (pipe(back) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
      close(back[0]);
      std::vector<std::uint64_t> result = fn(w);
      const auto* bytes = reinterpret_cast<const char*>(result.data());
      std::size_t left = result.size() * sizeof(std::uint64_t);
      while (left > 0) {
        const ssize_t n = write(back[1], bytes, left);
        if (n <= 0) _exit(2);
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(back[1]);
    workers.emplace_back(pid, back[0]);
  }
  std::vector<std::uint64_t> sums(fields, 0);
  for (auto [pid, fd] : workers) {
    std::vector<std::uint64_t> part(fields, 0);
    auto* bytes = reinterpret_cast<char*>(part.data());
    std::size_t got = 0;
    ssize_t n;
    while (got < fields * sizeof(std::uint64_t) &&
           (n = read(fd, bytes + got, fields * sizeof(std::uint64_t) - got)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    waitpid(pid, nullptr, 0);
    for (std::size_t i = 0; i < fields; ++i) sums[i] += part[i];
  }
  return sums;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: bench-flood PROGRAM ATTACKERS OTHERS JOBS LIMIT\n", stderr);
    return 2;
  }
  const char* program = argv[1];
  const auto attackers = vrel::scanUint64(argv[2]);
  const auto others = vrel::scanUint64(argv[3]);
  const auto jobs = vrel::scanUint64(argv[4]);
  const auto limit = vrel::scanUint64(argv[5]);
  const char* query = std::getenv("QUERY_STRING");
  if (!attackers || !others || !jobs || *jobs == 0 || !limit || query == nullptr ||
      *attackers > (1U << 24) || *others > (1U << 16)) {
    std::fputs("bench-flood: numbers out of range, or no QUERY_STRING\n", stderr);
    return 2;
  }
  const std::string queryVar = std::string("QUERY_STRING=") + query;
  const auto j = static_cast<std::uint32_t>(*jobs);

  std::vector<std::uint64_t> attack = inWorkers(j, 2, [&](std::uint32_t w) {
    std::uint64_t sent = 0;
    std::uint64_t refusedCount = 0;
    for (std::uint64_t k = w; k < *attackers; k += j) {
      const std::string address = v4((10U << 24) + static_cast<std::uint32_t>(k));
      for (std::uint64_t i = 0; i < *limit; ++i) {
        ++sent;
        if (refused(ask(program, address, queryVar))) {
          ++refusedCount;
          break;
        }
      }
    }
    return std::vector<std::uint64_t>{sent, refusedCount};
  });

  // The others' answers, one after another: each first line by its count.
  std::map<std::string, std::uint64_t> lines;
  std::uint64_t refusedOthers = 0;
  for (std::uint64_t o = 0; o < *others; ++o) {
    const std::string line =
        ask(program, v4((172U << 24) + (16U << 16) + static_cast<std::uint32_t>(o)), queryVar);
    if (refused(line)) ++refusedOthers;
    ++lines[line];
  }
  std::printf("%llu attackers sent %llu requests (%llu refused with 429)\n",
              static_cast<unsigned long long>(*attackers),
              static_cast<unsigned long long>(attack[0]),
              static_cast<unsigned long long>(attack[1]));
  std::printf("%llu of %llu other addresses refused with 429 (%.2f %%)\n",
              static_cast<unsigned long long>(refusedOthers),
              static_cast<unsigned long long>(*others),
              100.0 * static_cast<double>(refusedOthers) / static_cast<double>(*others));
  for (const auto& [line, count] : lines) {
    std::printf("  others: %llu x %s\n", static_cast<unsigned long long>(count), line.c_str());
  }
  return 0;
}
