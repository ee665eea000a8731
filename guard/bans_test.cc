// SPDX-License-Identifier: MIT
// Tests of the bans file: its lines both ways, and which senders a ban covers.
#include "guard/bans.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vrel::guard {
namespace {

// Feeds literal text to the bans parser and compares bans, problems and verdicts with fixed
// expectations. The tests go from parsing to the round trip through banLine, then to matching a
// sender at a given second, and end with loadBans on two paths that yield no bans. No test writes
// a file.
TEST(BansTest, LinesGiveBansOrNamedProblems) {
  ParsedBans parsed = parseBans(
      "# comment\n"
      "\n"
      "mark - ab cd  \n"
      "address 1700000000 10.0.0.0/8\n"
      "address - 2001:db8::/32\n"
      "mark 12x abc\n"
      "address - 10.0.0.300\n"
      "user - x\n"
      "mark\n");
  ASSERT_EQ(parsed.bans.size(), 3u);
  EXPECT_EQ(parsed.bans[0].mark, "ab cd  ");  // a mark is the rest of the line, spaces and all
  EXPECT_FALSE(parsed.bans[0].until);
  EXPECT_EQ(parsed.bans[1].until, 1700000000);
  EXPECT_EQ(store::rangeText(parsed.bans[2].range), "2001:db8::/32");
  std::vector<std::string> problems;
  for (const BanProblem& p : parsed.problems)
    problems.push_back(std::to_string(p.line) + " " + p.what);
  EXPECT_EQ(problems,
            (std::vector<std::string>{"6 not a time: 12x", "7 not an address range: 10.0.0.300",
                                      "8 unknown kind: user", "9 expected \"KIND UNTIL VALUE\""}));
}

// A mark of nothing but spaces and one with markup characters must come back byte for byte, since
// banLine escapes nothing. Ban's own equality compares every field, the end time included.
TEST(BansTest, EveryBanSurvivesItsLine) {
  std::vector<Ban> bans = {
      {Ban::Kind::kMark, std::nullopt, "                    ", {}},  // the empty id's mark
      {Ban::Kind::kMark, 42, "x<y>&'\"z", {}},
      {Ban::Kind::kAddress, std::nullopt, "", *store::parseRange("192.168.1.7")},
      {Ban::Kind::kAddress, 99, "", *store::parseRange("2001:db8:1::/48")},
  };
  std::string text;
  for (const Ban& ban : bans) text += banLine(ban);
  ParsedBans parsed = parseBans(text);
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_EQ(parsed.bans, bans);
}

// The cases sit on the edges: one trailing space makes another mark, second 1000 is already
// outside a ban until 1000, and an IPv4 address written in IPv6 form must still fall in the IPv4
// range.
TEST(BansTest, CoversTheSenderWhileInForce) {
  std::vector<Ban> bans = parseBans(
                              "mark - spammer\n"
                              "mark 1000 former\n"
                              "address - 10.1.0.0/16\n"
                              "address 1000 192.0.2.1\n")
                              .bans;
  struct Case {
    std::optional<std::string_view> address;
    std::optional<std::string_view> mark;
    std::int64_t now;
    bool banned;
  } cases[] = {
      {std::nullopt, "spammer", 0, true},
      {"127.0.0.2", "spammer ", 0, false},
      {std::nullopt, "former", 999, true},
      {std::nullopt, "former", 1000, false},  // ended by itself
      {"10.1.255.3", std::nullopt, 0, true},
      {"::ffff:10.1.0.1", std::nullopt, 0, true},
      {"10.2.0.1", std::nullopt, 0, false},
      {"192.0.2.1", std::nullopt, 5000, false},
      {std::nullopt, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<store::Address> address;
    if (c.address) address = store::parseAddress(*c.address);
    EXPECT_EQ(isBanned(bans, address, c.mark, c.now), c.banned)
        << c.address.value_or("-") << " " << c.mark.value_or("-") << " " << c.now;
  }
}

TEST(BansTest, MissingFileBansNobodyUnreadableSaysWhy) {
  LoadedBans missing = loadBans("/nonexistent-dir/bans");
  EXPECT_TRUE(missing.bans.empty());
  EXPECT_EQ(missing.error, "");
  // The root folder exists but cannot be read as a file, so the failure is not ENOENT and has to
  // be reported.
  LoadedBans directory = loadBans("/");
  EXPECT_TRUE(directory.bans.empty());
  EXPECT_NE(directory.error, "");
}

}  // namespace
}  // namespace vrel::guard
