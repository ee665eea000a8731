// SPDX-License-Identifier: MIT
// bench-counters-flood: the share of other addresses that a botnet spending its whole limits
// gets refused, simulated through the store's own counter table.
//
// Usage: bench-counters-flood DIR [ATTACKERS...] (default 100000 300000). For each number of
// attackers, a fresh table in DIR: every attacker sends wrong answers under limit.wrong_answers
// 10/600 until refused (so each spends its whole limit or more), all within one window; then
// 20,000 other addresses each send one, and the share refused is printed, with the share in the
// next window (where the attack still counts as the previous window). The exit status is 1 when
// a share passes its goal: 1 % at up to 100,000 attackers, 5 % at up to 300,000.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guard/limits.h"
#include "store/address.h"

namespace {

vrel::store::Address v4(std::uint32_t n) {
  vrel::store::Address a = *vrel::store::parseAddress("0.0.0.0");
  a.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  a.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  a.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(n);
  return a;
}

constexpr std::int64_t kNow = 1'800'000'000;  // a window's start
constexpr std::uint32_t kOthers = 20000;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench-counters-flood DIR [ATTACKERS...]\n", stderr);
    return 2;
  }
  std::vector<std::uint32_t> floods;
  for (int i = 2; i < argc; ++i) floods.push_back(static_cast<std::uint32_t>(std::atol(argv[i])));
  if (floods.empty()) floods = {100000, 300000};
  const vrel::guard::Charge wrong{vrel::guard::LimitKind::kWrongAnswers, {10, 600}};
  int status = 0;
  for (std::uint32_t attackers : floods) {
    const std::string path = std::string(argv[1]) + "/counters-flood";
    std::remove(path.c_str());
    vrel::guard::CounterTable table(path, true);
    if (table.failed()) {
      std::fprintf(stderr, "%s\n", table.error().c_str());
      return 2;
    }
    std::uint64_t spent = 0;
    for (std::uint32_t a = 0; a < attackers; ++a) {
      for (int i = 0; i < 10 && table.charge(v4(a), {wrong}, kNow + a % 590).allowed; ++i) ++spent;
    }
    std::uint32_t refused = 0;
    std::uint32_t refusedNext = 0;
    for (std::uint32_t o = 0; o < kOthers; ++o) {
      const vrel::store::Address other = v4(0xC0000000U + o);
      // Each charge let through is taken back (as a right answer is), so that the others do
      // not count against each other.
      for (std::int64_t at : {kNow + 595, kNow + 605}) {
        if (table.charge(other, {wrong}, at).allowed) {
          table.refund(other, wrong, at);
        } else {
          ++(at == kNow + 595 ? refused : refusedNext);
        }
      }
    }
    const double share = 100.0 * refused / kOthers;
    const double shareNext = 100.0 * refusedNext / kOthers;
    const double goal = attackers <= 100000 ? 1.0 : 5.0;
    std::printf(
        "%u attackers (%.2f answers counted each): %.3f %% of %u others refused, %.3f %% in the "
        "next window (goal %.0f %%)\n",
        attackers, static_cast<double>(spent) / attackers, share, kOthers, shareNext, goal);
    if (share > goal || shareNext > goal) status = 1;
    std::remove(path.c_str());
  }
  return status;
}
