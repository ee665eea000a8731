// SPDX-License-Identifier: MIT
// Address parsing through the C library's inet_pton, ranges and the client's address.
#include "store/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vrel::store {
namespace {

// The twelve bytes of kV4Mapped fill the first 96 bits, so an IPv4 prefix is stored shifted by
// that much: /24 becomes 120.
constexpr std::uint8_t kV4Bits = 96;
constexpr std::array<std::uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool inAny(std::span<const AddressRange> ranges, const Address& address) {
  for (const AddressRange& range : ranges) {
    if (contains(range, address)) return true;
  }
  return false;
}

// Clears every bit after the first bits of the address.
Address cut(Address address, std::uint8_t bits) {
  // With bits 20, bytes 0 and 1 stay whole, byte 2 keeps 4 bits (0xff00 >> 4 ends in 0xf0) and the
  // rest are masked to 0. Comparing before subtracting keeps the unsigned difference from
  // wrapping.
  for (std::size_t i = 0; i < address.bytes.size(); ++i) {
    std::size_t kept = bits > i * 8 ? bits - i * 8 : 0;
    if (kept >= 8) continue;
    address.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
  return address;
}

}  // namespace

bool Address::isV4() const { return std::memcmp(bytes.data(), kV4Mapped.data(), 12) == 0; }

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string; no address text is longer than 45 bytes.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address;
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    std::memcpy(address.bytes.data(), kV4Mapped.data(), kV4Mapped.size());
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

std::string addressText(const Address& address) {
  char buffer[INET6_ADDRSTRLEN];
  if (address.isV4()) {
    ::inet_ntop(AF_INET, address.bytes.data() + 12, buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::optional<AddressRange> parseRange(std::string_view text) {
  std::size_t slash = text.find('/');
  std::optional<Address> base = parseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  std::uint8_t most = base->isV4() ? 32 : 128;
  std::uint8_t prefix = most;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    unsigned value = 0;
    // from_chars takes no sign or space and stops at the first other character, so the check of
    // end refuses "24x". The value is compared with most before it is narrowed to 8 bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || value > most) {
      return std::nullopt;
    }
    prefix = static_cast<std::uint8_t>(value);
  }
  std::uint8_t bits = base->isV4() ? static_cast<std::uint8_t>(kV4Bits + prefix) : prefix;
  return AddressRange{cut(*base, bits), bits};
}

std::string rangeText(const AddressRange& range) {
  std::string text = addressText(range.base);
  bool v4 = range.base.isV4() && range.bits >= kV4Bits;
  std::uint8_t prefix = v4 ? static_cast<std::uint8_t>(range.bits - kV4Bits) : range.bits;
  if (prefix != (v4 ? 32 : 128)) {
    text += '/';
    text += std::to_string(prefix);
  }
  return text;
}

bool contains(const AddressRange& range, const Address& address) {
  return cut(address, range.bits) == range.base;
}

// Cutting an IPv4 address to 64 bits would leave all zeros, one shared key for every IPv4 client.
Address limitKey(const Address& address) { return address.isV4() ? address : cut(address, 64); }

bool isProxyPeer(const std::optional<std::string>& remoteAddr,
                 std::span<const AddressRange> proxies) {
  if (!remoteAddr) return false;
  std::optional<Address> peer = parseAddress(trim(*remoteAddr));
  return peer && inAny(proxies, *peer);
}

// For 2001:db8:1:2ff::1 and 56 the key is 2001:db8:1:200::38, 0x38 being 56. Pass IPv6 addresses
// only: IPv4 ones would all get the same key.
Address blockKey(const Address& address, std::uint8_t bits) {
  Address key = cut(address, bits);
  key.bytes[15] = bits;
  return key;
}

std::optional<Address> clientAddress(const std::optional<std::string>& remoteAddr,
                                     const std::optional<std::string>& forwardedFor,
                                     std::span<const AddressRange> proxies) {
  if (!remoteAddr) return std::nullopt;
  std::optional<Address> peer = parseAddress(trim(*remoteAddr));
  if (!peer || !forwardedFor) return peer;
  // Any client can send X-Forwarded-For itself, so it counts only from a listed proxy.
  if (!inAny(proxies, *peer)) return peer;
  std::string_view hops = *forwardedFor;
  // Only the last entry is read, since those before it may be the client's own invention. A
  // trailing comma leaves an empty entry, which falls back to the peer.
  std::size_t comma = hops.rfind(',');
  std::string_view last = trim(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
  std::optional<Address> client = parseAddress(last);
  return client ? client : peer;
}

// Each step can be undone, so different inputs never give the same result; 0 stays 0.
std::uint64_t mixBits(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace vrel::store
