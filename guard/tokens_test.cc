// SPDX-License-Identifier: MIT
// Tests of the desk's form tokens.
#include "guard/tokens.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel::guard {
namespace {

// Makes one token for "ann" and checks it against a table of other names, texts and times, then
// with each digit changed in turn. The key is derived from a fixed secret, so the run needs no
// outside state.
TEST(TokensTest, HoldForTheirNameAndTwoWindowsOnly) {
  store::Key secret{};
  secret[0] = 1;
  store::Key key = store::deriveKey(secret, store::kTokenKeyLabel);
  // This is exactly 500,000 windows of 3,600 seconds, so kNow is the first second of its window.
  constexpr std::int64_t kNow = 1'800'000'000;
  std::string token = makeToken(key, "ann", kNow);
  ASSERT_EQ(token.size(), kTokenLength);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string_view what;
    std::string name;
    std::string token;
    std::int64_t at;
    bool valid;
  } cases[] = {
      {"same window", "ann", token, kNow, true},
      {"next window", "ann", token, kNow + kTokenWindow, true},
      {"two windows on", "ann", token, kNow + 2 * kTokenWindow, false},
      {"the window before", "ann", token, kNow - kTokenWindow, false},
      {"another name", "anna", token, kNow, false},
      {"a name it begins", "an", token, kNow, false},
      {"empty", "ann", "", kNow, false},
      {"cut short", "ann", token.substr(1), kNow, false},
      {"upper case", "ann", std::string(64, 'A'), kNow, false},
      {"another key", "ann", makeToken(secret, "ann", kNow), kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenValid(key, c.name, c.token, c.at), c.valid) << c.what;
  }
  // The replacement is still a hexadecimal digit, so the refusal comes from comparing the MAC and
  // not from decoding the text.
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string tampered = token;
    tampered[i] = tampered[i] == '0' ? '1' : '0';
    EXPECT_FALSE(tokenValid(key, "ann", tampered, kNow)) << i;
  }
  // Each use's key is its own.
  EXPECT_NE(store::deriveKey(secret, "vrel user ids"), key);
}

}  // namespace
}  // namespace vrel::guard
