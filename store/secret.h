// SPDX-License-Identifier: MIT
// The site's secret and the keys derived from it: DIR/secret holds 32 bytes from getrandom(2),
// mode 0600, made by vrelctl init (or by vrelctl when first needed) and never by a CGI program.
// Each use takes a key of its own, HMAC-SHA256(secret, label), so that one use's key tells
// nothing of another's.
#ifndef VREL_STORE_SECRET_H_
#define VREL_STORE_SECRET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace vrel::store {

inline constexpr std::string_view kSecretName = "secret";
inline constexpr std::size_t kSecretSize = 32;

using Key = std::array<std::uint8_t, 32>;

// The label of the desk's form tokens' key.
inline constexpr std::string_view kTokenKeyLabel = "vrel triage tokens";

// Reads the secret at path: exactly kSecretSize bytes. Returns false with error set to one line
// when the file cannot be read or has another size.
bool loadSecret(const std::string& path, Key& secret, std::string& error);

// Makes the secret at path unless it is there: fresh bytes, mode 0600, synced with its folder.
// Returns false with error set when it could not; nothing half-written is left.
bool makeSecret(const std::string& path, std::string& error);

// Returns HMAC-SHA256(secret, label).
Key deriveKey(const Key& secret, std::string_view label);

// Returns HMAC-SHA256(key, message).
Key hmac(const Key& key, std::string_view message);

}  // namespace vrel::store

#endif  // VREL_STORE_SECRET_H_
