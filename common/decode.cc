// SPDX-License-Identifier: MIT
// The form value decoder: one pass over the value into one buffer allocated for the bound.
#include "common/decode.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "common/cgi.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrel {
namespace {

bool failNext = false;

// Bytes that need more than a one-for-one copy: the percent sign, the line feed, and the zero byte
// that ends the value as a terminator would.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  special['%'] = true;
  special['\n'] = true;
  special['\0'] = true;
  return special;
}();

// What every other byte is copied as: itself, except that a plus sign becomes a space.
constexpr std::array<char, 256> kCopy = [] {
  std::array<char, 256> copy{};
  for (int i = 0; i < 256; ++i) copy[i] = static_cast<char>(i);
  copy['+'] = ' ';
  return copy;
}();

// Value of a hexadecimal digit, or -1 for any other byte.
constexpr std::array<std::int8_t, 256> kHex = [] {
  std::array<std::int8_t, 256> hex{};
  for (auto& value : hex) value = -1;
  for (int i = 0; i < 10; ++i) hex['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    hex['a' + i] = static_cast<std::int8_t>(10 + i);
    hex['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return hex;
}();

std::uint8_t byteAt(const char* p) { return static_cast<std::uint8_t>(*p); }

// Copies the bytes from in up to the first special byte or end to out, plus signs as spaces.
// Returns where the copy stopped in the input and in the output. With SSE2 it goes 16 bytes at a
// time and may store up to 16 bytes past the copied ones, which the result buffer's bound of
// twice the value's length always leaves room for.
std::pair<const char*, char*> copyPlain(const char* in, const char* end, char* out) {
#if defined(__SSE2__)
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i plusToSpace = _mm_set1_epi8('+' ^ ' ');
  while (end - in >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, percent), _mm_cmpeq_epi8(bytes, lineFeed)),
                     _mm_cmpeq_epi8(bytes, zero));
    __m128i copied = _mm_xor_si128(bytes, _mm_and_si128(_mm_cmpeq_epi8(bytes, plus), plusToSpace));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), copied);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      return {in + plain, out + plain};
    }
    in += 16;
    out += 16;
  }
#endif
  while (in != end && !kSpecial[byteAt(in)]) *out++ = kCopy[byteAt(in++)];
  return {in, out};
}

// A result buffer of size bytes, filled in by the caller and cut to length afterwards.
std::string buffer(std::size_t size) {
  std::string result;
  try {
    if (failNext) {
      failNext = false;
      throw std::bad_alloc();
    }
    result.resize(size);
  } catch (const std::bad_alloc&) {
    allocationFailed();
  }
  return result;
}

}  // namespace

void failNextDecodeAllocation() { failNext = true; }

void allocationFailed() {
  // Two writes rather than one joined string: memory has just run out.
  writeAll(1, kCgiHeader);
  writeAll(1, kAllocationFailed);
  ::_exit(1);
}

namespace {

// The decoder of both forms: with markLineFeeds a line feed, raw or escaped, becomes the two
// characters backslash and n; without, it stays one line feed.
template <bool markLineFeeds>
std::string decode(std::string_view value) {
  // Every byte gives at most one output byte but a raw line feed, which gives two.
  std::string result = buffer(2 * value.size());
  const char* in = value.data();
  const char* const end = in + value.size();
  char* const start = result.data();
  char* out = start;
  while (in != end) {
    std::tie(in, out) = copyPlain(in, end, out);
    if (in == end || *in == '\0') break;
    if (*in == '\n') {
      if (markLineFeeds) *out++ = '\\';
      *out++ = markLineFeeds ? 'n' : '\n';
      ++in;
      continue;
    }
    // A percent escape. Its digits are strict hexadecimal, 0-9, a-f and A-F, at most two: white
    // space or a sign after the percent sign is no digit, so "% 4" and "%-1" hold none and end the
    // value as "%00" does.
    const char* digit = in + 1;
    unsigned code = 0;
    for (int taken = 0; taken < 2 && digit != end && kHex[byteAt(digit)] >= 0; ++taken) {
      code = code * 16 + static_cast<unsigned>(kHex[byteAt(digit++)]);
    }
    if (code == 0) break;
    if (code == '\n') {
      if (markLineFeeds) *out++ = '\\';
      *out++ = markLineFeeds ? 'n' : '\n';
    } else if (code != '\r') {
      *out++ = static_cast<char>(code);
    }
    // The escape spans the percent sign and the two bytes after it, whatever they hold, unless
    // the value ends within them.
    ++in;
    for (int skipped = 0; skipped < 2; ++skipped) {
      if (in == end || *in == '\0') {
        in = end;
        break;
      }
      ++in;
    }
  }
  result.resize(static_cast<std::size_t>(out - start));
  return result;
}

}  // namespace

std::string replaceHTML(std::string_view value) { return decode<true>(value); }

std::string decodeKeepingLineFeeds(std::string_view value) { return decode<false>(value); }

}  // namespace vrel
