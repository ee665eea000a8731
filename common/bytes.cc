// SPDX-License-Identifier: MIT
// Line-feed counting with SSE2 or AVX2, chosen when the program runs.
#include "common/bytes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's answer to which processor features are usable. Its inline functions return
// C's _Bool, which g++ takes in C++ and clang does not.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define VREL_KNOWS_AVX2 1
#endif
#endif

namespace vrel {
namespace {

std::uint64_t countScalar(const char* data, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += data[i] == '\n';
  return count;
}

#if defined(__x86_64__)

// Each 32-byte step subtracts the comparison mask (0 or -1 per byte) from byte counters, which
// are summed into 64-bit lanes before any of them can pass 255.
__attribute__((target("avx2"))) std::uint64_t countAvx2(const char* data, std::size_t n) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t total = 0;
  while (n >= 64) {
    std::size_t steps = std::min<std::size_t>(n / 64, 255);
    __m256i a = zero;
    __m256i b = zero;
    for (std::size_t i = 0; i < steps; ++i) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(x, lf));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(y, lf));
      data += 64;
    }
    n -= steps * 64;
    __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    total += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  return total + countScalar(data, n);
}

std::uint64_t countSse2(const char* data, std::size_t n) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t total = 0;
  while (n >= 16) {
    std::size_t steps = std::min<std::size_t>(n / 16, 255);
    __m128i a = zero;
    for (std::size_t i = 0; i < steps; ++i) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      a = _mm_sub_epi8(a, _mm_cmpeq_epi8(x, lf));
      data += 16;
    }
    n -= steps * 16;
    __m128i sums = _mm_sad_epu8(a, zero);
    total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
  return total + countScalar(data, n);
}

using Counter = std::uint64_t (*)(const char*, std::size_t);

// The C library has asked the processor and the system about AVX2 (the processor's flag and the
// saving of the YMM registers) at start-up; its answer costs no cpuid instruction, which a
// virtual machine traps at some microseconds each. Without that answer, SSE2 (which every
// x86-64 processor has) counts alone.
bool hasAvx2() {
#if defined(VREL_KNOWS_AVX2)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return false;
#endif
}

Counter pickCounter() { return hasAvx2() ? countAvx2 : countSse2; }

#endif

}  // namespace

std::uint64_t countLineFeeds(const char* data, std::size_t n) {
#if defined(__x86_64__)
  static const Counter counter = pickCounter();
  return counter(data, n);
#else
  return countScalar(data, n);
#endif
}

}  // namespace vrel
