// SPDX-License-Identifier: MIT
// Tests of client addresses: parsing, ranges, the limit key and the proxy rule.
#include "store/address.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

// Drives the parser, the ranges, the limit key and the client rule through texts, mostly comparing
// printed addresses so that a failure reads plainly. A missing address becomes "(none)", which
// lets accepted and refused inputs share one table. The other tests build their inputs with the
// parsers, so a parsing fault can show up in them too.
std::string textOf(const std::optional<Address>& address) {
  return address ? addressText(*address) : "(none)";
}

// The hex form 7f00:2 holds the bytes 7f 00 00 02, hence 127.0.0.2. The last row passes 8 bytes to
// make the NUL part of the text: inet_pton alone would stop there and accept 1.2.3.4.
TEST(AddressTest, ParsesBothFamiliesIntoOneForm) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // IPv4-mapped IPv6 is the IPv4 client
      {"::FFFF:7f00:2", "127.0.0.2"},
      {"2001:DB8:0:0:1::1", "2001:db8::1:0:0:1"},
      {"::1", "::1"},
      {"::", "::"},
      {"", "(none)"},
      {"127.0.0", "(none)"},
      {"127.0.0.256", "(none)"},
      {"[::1]", "(none)"},
      {"fe80::1%eth0", "(none)"},
      {"1.2.3.4:80", "(none)"},
      {"localhost", "(none)"},
      {std::string_view("1.2.3.4\0", 8), "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(parseAddress(c.text)), c.shown) << c.text;
}

TEST(AddressTest, RangesMatchTheirPrefixOnly) {
  struct Case {
    std::string_view range;
    std::string_view address;
    bool inside;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.0.0/16", "10.1.255.255", true},
      {"10.1.0.0/16", "10.2.0.0", false},
      {"10.1.77.9/16", "10.1.0.1", true},  // host bits of the base are cut
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"::/0", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    std::optional<AddressRange> range = parseRange(c.range);
    std::optional<Address> address = parseAddress(c.address);
    // Stops the test on a failed parse, since both optionals are dereferenced next.
    ASSERT_TRUE(range && address) << c.range << " " << c.address;
    EXPECT_EQ(contains(*range, *address), c.inside) << c.range << " " << c.address;
  }
  // from_chars into an unsigned takes neither sign and leaves the x unread; 0008 has the value 8
  // but exceeds the limit of three digits.
  for (std::string_view bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8",
                               "10.0.0.0/8x", "::/129", "/8", "10.0.0.0/0008", ""}) {
    EXPECT_FALSE(parseRange(bad)) << bad;
  }
  EXPECT_EQ(rangeText(*parseRange("10.1.77.9/16")), "10.1.0.0/16");
  EXPECT_EQ(rangeText(*parseRange("10.1.77.9")), "10.1.77.9");
  EXPECT_EQ(rangeText(*parseRange("2001:db8::7/64")), "2001:db8::/64");
  EXPECT_EQ(rangeText(*parseRange("::/0")), "::/0");
}

TEST(AddressTest, LimitsCountIPv4WholeAndIPv6ByItsSixtyFour) {
  EXPECT_EQ(addressText(limitKey(*parseAddress("192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(addressText(limitKey(*parseAddress("2001:db8:1:2:aaaa:bbbb:cccc:dddd"))),
            "2001:db8:1:2::");
  // This pair differs only in the last 64 bits, the next one in the fourth group, which the key
  // keeps.
  EXPECT_EQ(limitKey(*parseAddress("2001:db8:1:2::1")), limitKey(*parseAddress("2001:db8:1:2::9")));
  EXPECT_NE(limitKey(*parseAddress("2001:db8:1:2::1")), limitKey(*parseAddress("2001:db8:1:3::1")));
}

TEST(AddressTest, TheClientIsThePeerUnlessThePeerIsAProxy) {
  std::vector<AddressRange> proxies = {*parseRange("127.0.0.1"), *parseRange("10.0.0.0/8")};
  struct Case {
    std::optional<std::string> remote;
    std::optional<std::string> forwarded;
    std::string_view client;
  } cases[] = {
      {std::nullopt, std::nullopt, "(none)"},
      {std::nullopt, "198.51.100.1", "(none)"},
      {"garbage", std::nullopt, "(none)"},
      {"198.51.100.7", std::nullopt, "198.51.100.7"},
      // Only a listed proxy's header counts: a client cannot name itself someone else.
      {"198.51.100.7", "203.0.113.1", "198.51.100.7"},
      {"127.0.0.1", "203.0.113.1", "203.0.113.1"},
      // The last hop is the one the proxy added; earlier ones are the client's to forge.
      {"10.2.3.4", "192.0.2.66, 203.0.113.1", "203.0.113.1"},
      {"10.2.3.4", "203.0.113.1,2001:db8::5", "2001:db8::5"},
      {"127.0.0.1", "203.0.113.1, junk", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(clientAddress(c.remote, c.forwarded, proxies)), c.client)
        << c.remote.value_or("(unset)") << " / " << c.forwarded.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vrel::store
