// SPDX-License-Identifier: MIT
// Fuzz target: the form value decoder against a byte-at-a-time model, with its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/decode.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoding rules, one byte at a time; a zero byte ends the value like a terminator.
std::string model(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size() && in[i] != '\0') {
    char c = in[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c != '%') {
      out += c;
      ++i;
    } else {
      int value = 0;
      std::size_t j = i + 1;
      for (int taken = 0; taken < 2 && j < in.size() && hexDigit(in[j]) >= 0; ++taken, ++j) {
        value = value * 16 + hexDigit(in[j]);
      }
      if (value == 0) break;
      if (value == '\n') {
        out += "\\n";
      } else if (value != '\r') {
        out += static_cast<char>(value);
      }
      for (j = i + 1; j < i + 3 && j < in.size() && in[j] != '\0'; ++j) {
      }
      if (j < i + 3) break;
      i += 3;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input sits in a block of exactly its size, so AddressSanitizer sees any read past it.
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string decoded = vrel::replaceHTML(value);
  std::size_t rawLineFeeds = 0;
  for (char c : value) rawLineFeeds += c == '\n';
  if (decoded.find('\n') != std::string::npos) abort();
  if (decoded.find('\0') != std::string::npos) abort();
  if (decoded.size() > value.size() + rawLineFeeds) abort();
  if (decoded != model(value)) abort();
  return 0;
}
