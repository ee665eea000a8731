// SPDX-License-Identifier: MIT
// Fuzz target: client addresses. Input: a flags byte (bit 0: REMOTE_ADDR is set, bit 1:
// X-Forwarded-For is), then lines: REMOTE_ADDR, X-Forwarded-For, and the proxies' ranges. Each
// text read as an address or a range reads back from the text written for it, and the client is
// the peer unless the peer is a listed proxy, then the address of the header's last entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "store/address.h"

namespace {

using vrel::fuzz::require;
using vrel::store::Address;
using vrel::store::AddressRange;

// Whether the first bits of a and b agree, bit by bit.
bool samePrefix(const Address& a, const Address& b, unsigned bits) {
  for (unsigned bit = 0; bit < bits; ++bit) {
    unsigned shift = 7 - bit % 8;
    if ((a.bytes[bit / 8] >> shift & 1) != (b.bytes[bit / 8] >> shift & 1)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") + 1 - start);
}

void checkText(std::string_view text) {
  std::optional<Address> address = vrel::store::parseAddress(text);
  if (address) {
    std::string written = vrel::store::addressText(*address);
    require(vrel::store::parseAddress(written) == address, "an address reads back from its text");
    require(vrel::store::addressText(*vrel::store::parseAddress(written)) == written,
            "an address's text is a fixed point");
    require(written.find(':') == std::string::npos || !address->isV4(),
            "an IPv4 address is written dotted");
    require(text.find(':') != std::string_view::npos || address->isV4(),
            "dotted text is an IPv4 address");
    Address key = vrel::store::limitKey(*address);
    require(vrel::store::limitKey(key) == key, "the limit key is its own key");
    require(address->isV4() ? key == *address : samePrefix(key, *address, 64),
            "the limit key keeps an IPv4 address whole and an IPv6 one's /64");
    for (std::size_t i = 8; i < 16 && !address->isV4(); ++i) {
      require(key.bytes[i] == 0, "an IPv6 limit key clears the host half");
    }
    // One address alone is the range of exactly that address.
    std::optional<AddressRange> alone = vrel::store::parseRange(text);
    require(alone && alone->base == *address && alone->bits == 128, "an address is a range");
  }
  std::optional<AddressRange> range = vrel::store::parseRange(text);
  if (!range) return;
  require(range->bits <= 128, "a prefix is at most 128 bits");
  require(!range->base.isV4() || range->bits >= 96, "an IPv4 range keeps the mapped bits");
  Address cut = range->base;
  for (unsigned bit = range->bits; bit < 128; ++bit) {
    cut.bytes[bit / 8] = static_cast<std::uint8_t>(cut.bytes[bit / 8] & ~(1u << (7 - bit % 8)));
  }
  require(cut == range->base, "a range's base is cut to its prefix");
  std::string written = vrel::store::rangeText(*range);
  require(vrel::store::parseRange(written) == range, "a range reads back from its text");
  require(vrel::store::contains(*range, range->base), "a range holds its base");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 10) {
    std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 2));
  for (std::string_view line : lines) checkText(line);

  std::optional<std::string> remote;
  std::optional<std::string> forwarded;
  if (flags & 1) remote = std::string(lines[0]);
  if (flags & 2) forwarded = std::string(lines[1]);
  std::vector<AddressRange> proxies;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (std::optional<AddressRange> range = vrel::store::parseRange(lines[i])) {
      proxies.push_back(*range);
    }
  }
  std::optional<Address> client = vrel::store::clientAddress(remote, forwarded, proxies);

  // The model: the peer, or for a listed proxy with a header the last entry when it is one.
  std::optional<Address> expected;
  if (remote) expected = vrel::store::parseAddress(trimmed(*remote));
  bool viaProxy = false;
  for (const AddressRange& proxy : proxies) {
    viaProxy = viaProxy || (expected && samePrefix(proxy.base, *expected, proxy.bits));
  }
  if (expected && forwarded && viaProxy) {
    std::string_view hops = *forwarded;
    std::size_t comma = hops.rfind(',');
    std::string_view last = comma == std::string_view::npos ? hops : hops.substr(comma + 1);
    if (std::optional<Address> named = vrel::store::parseAddress(trimmed(last))) expected = named;
  }
  require(client == expected, "the client is the peer or, behind a proxy, the last hop");
  // Hops before the last one, which the sender may have made up, change nothing.
  std::optional<std::string> spoofed;
  if (forwarded) spoofed = "203.0.113.9, junk," + *forwarded;
  require(vrel::store::clientAddress(remote, spoofed, proxies) == client,
          "earlier hops are never the client");
  // Without proxies the header is never read.
  require(vrel::store::clientAddress(remote, forwarded, {}) ==
              vrel::store::clientAddress(remote, std::nullopt, {}),
          "a header from a peer that is no proxy is ignored");
  return 0;
}
