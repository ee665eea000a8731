// SPDX-License-Identifier: MIT
// Micro-benchmarks of the shared text routines: the form value decoder on a full-size comment and
// the user-id digest on the id that takes the most mixing steps.
#include <benchmark/benchmark.h>

#include <string>

#include "common/decode.h"
#include "common/digest.h"

namespace {

// A comment of 2047 bytes as a browser sends it: words joined by plus signs, with commas, line
// breaks and accented letters as percent escapes.
std::string sentComment() {
  const std::string pieces[] = {"the", "+",  "parser", "%2C",    "+", "when", "+",      "given",
                                "+",   "a",  "+",      "caf%E9", "+", "line", "%0D%0A", "crashes",
                                "+",   "at", "+",      "100%25", "+", "load", "."};
  std::string comment;
  for (std::size_t i = 0; comment.size() < 2047; ++i) comment += pieces[i % std::size(pieces)];
  comment.resize(2047);
  return comment;
}

void BM_DecodeComment(benchmark::State& state) {
  const std::string comment = sentComment();
  for (auto _ : state) {
    std::string decoded = vrel::replaceHTML(comment);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * comment.size()));
}
BENCHMARK(BM_DecodeComment);

void BM_DigestLongestId(benchmark::State& state) {
  // First byte 127: 2,540 mixing steps, the most any id takes.
  const std::string id =
      "\x7F"
      "bcdefghijklmnopqrs";
  for (auto _ : state) {
    std::string digest = vrel::useridhash(id);
    benchmark::DoNotOptimize(digest.data());
  }
}
BENCHMARK(BM_DigestLongestId);

}  // namespace

BENCHMARK_MAIN();
