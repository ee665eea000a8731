// SPDX-License-Identifier: MIT
// Making and checking the desk's form tokens.
#include "guard/tokens.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "store/moderators.h"

namespace vrel::guard {
namespace {

// Computes a MAC over a fixed-length message of hour, name length and name, and writes it in
// hexadecimal. Nothing is stored: a check decodes the sent text, recomputes the MAC and compares,
// so making and checking must build the message alike.
constexpr char kHex[] = "0123456789abcdef";

// For "ann" at 1,800,000,000 the window is 500,000, so the text is 000000000007a120, then 03, then
// ann and its padding. A name over the maximum would be cut by the resize.
std::string message(std::string_view name, std::int64_t window) {
  std::string text(16 + 2, '0');
  auto w = static_cast<std::uint64_t>(window);
  for (int i = 15; i >= 0; --i, w >>= 4) text[static_cast<std::size_t>(i)] = kHex[w & 0xf];
  text[16] = kHex[(name.size() >> 4) & 0xf];
  text[17] = kHex[name.size() & 0xf];
  text.append(name);
  text.resize(18 + store::kModeratorNameMax, '\0');
  return text;
}

std::string hexOf(const store::Key& mac) {
  std::string text;
  for (std::uint8_t b : mac) text.append(1, kHex[b >> 4]).append(1, kHex[b & 0xf]);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string makeToken(const store::Key& key, std::string_view name, std::int64_t now) {
  return hexOf(store::hmac(key, message(name, now / kTokenWindow)));
}

bool tokenValid(const store::Key& key, std::string_view name, std::string_view token,
                std::int64_t now) {
  if (name.empty() || name.size() > store::kModeratorNameMax || token.size() != kTokenLength) {
    return false;
  }
  store::Key sent{};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    int high = hexDigit(token[2 * i]);
    int low = hexDigit(token[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    sent[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  bool valid = false;
  // Both windows are computed and joined with |= instead of stopping at a match, so the time taken
  // does not tell which one matched.
  for (std::int64_t window : {now / kTokenWindow, now / kTokenWindow - 1}) {
    store::Key expected = store::hmac(key, message(name, window));
    valid |= CRYPTO_memcmp(expected.data(), sent.data(), sent.size()) == 0;
  }
  return valid;
}

}  // namespace vrel::guard
