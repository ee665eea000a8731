// SPDX-License-Identifier: MIT
// Client addresses as the per-address limits and the bans see them.
//
// An address is held as 16 bytes, an IPv4 address as its IPv4-mapped IPv6 form (::ffff:a.b.c.d),
// so that one comparison serves both families and a client reaching an IPv6 socket through its
// IPv4-mapped address counts as the IPv4 client it is. The limits count IPv4 addresses whole and
// IPv6 ones by their /64, the block that one subscriber usually gets, and also by the /56 and
// /48 around it, the blocks that one site usually gets, each with a budget of its own. The
// client is the peer of the web server's connection, unless that peer is a listed proxy, whose
// X-Forwarded-For header names the client in its last entry.
#ifndef VREL_STORE_ADDRESS_H_
#define VREL_STORE_ADDRESS_H_

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrel::store {

struct Address {
  std::array<std::uint8_t, 16> bytes{};

  // Returns true for an IPv4 address (held IPv4-mapped).
  bool isV4() const;
  auto operator<=>(const Address&) const = default;
};

// A block of addresses: the base and the number of leading bits that must match, counted over
// the 16 bytes (an IPv4 prefix p is 96 + p).
struct AddressRange {
  Address base;
  std::uint8_t bits = 128;

  bool operator==(const AddressRange&) const = default;
};

// Returns the address of the text: dotted IPv4 (four decimal parts) or IPv6 in any of its
// textual forms, without brackets, zone or port. Nothing for any other text.
std::optional<Address> parseAddress(std::string_view text);

// Returns the address's text: dotted decimal for IPv4, the canonical IPv6 form otherwise.
std::string addressText(const Address& address);

// Returns the range of "ADDR" (the address alone) or "ADDR/PREFIX" (PREFIX 0 to 32 for IPv4, 0
// to 128 for IPv6); the base is cut to its prefix. Nothing for any other text.
std::optional<AddressRange> parseRange(std::string_view text);

// Returns the range as parseRange takes it: the base's text, and "/PREFIX" unless the range is
// one address.
std::string rangeText(const AddressRange& range);

// Returns true when the address lies in the range.
bool contains(const AddressRange& range, const Address& address);

// Returns the address that limits count a client by: an IPv4 address itself, an IPv6 address
// with all but its first 64 bits cleared.
Address limitKey(const Address& address);

// Returns the key of the IPv6 block of bits (56 or 48) that address lies in, which the limits
// and the waiting captchas count besides its /64: the address cut to bits, its last byte set to
// bits, so that no block's key is ever a /64's (whose last byte is 0) or another length's.
Address blockKey(const Address& address, std::uint8_t bits);

// Returns x with every input bit moved into every output bit (splitmix64's finaliser): how the
// tables keyed by address spread their keys.
std::uint64_t mixBits(std::uint64_t x);

// Returns true when REMOTE_ADDR is an address in one of proxies: a peer whose X-Forwarded-
// headers are believed.
bool isProxyPeer(const std::optional<std::string>& remoteAddr,
                 std::span<const AddressRange> proxies);

// Returns the client of a request: REMOTE_ADDR's address; when that lies in one of proxies and
// X-Forwarded-For is given, the address of its last comma-separated entry instead. Nothing when
// REMOTE_ADDR is unset (a program run from a console) or is no address; a proxy's malformed
// header leaves the proxy itself as the client.
std::optional<Address> clientAddress(const std::optional<std::string>& remoteAddr,
                                     const std::optional<std::string>& forwardedFor,
                                     std::span<const AddressRange> proxies);

}  // namespace vrel::store

#endif  // VREL_STORE_ADDRESS_H_
