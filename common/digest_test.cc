// SPDX-License-Identifier: MIT
// Tests of the user-id digest: worked values, the mixing steps of the worked example, the final
// pass at its edges, and a check against a plain model of the mixing on random ids.
#include "common/digest.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/digest_mix.h"
#include "gtest/gtest.h"

namespace vrel {
namespace {

// The value modulo 2^32, from 0 to 2^32 - 1.
std::uint64_t wrap32(std::int64_t value) {
  constexpr std::int64_t kWrap = 1ll << 32;
  return static_cast<std::uint64_t>((value % kWrap + kWrap) % kWrap);
}

// A plain model of the digest, computed with wide integers and explicit wrapping, to check the
// sized arithmetic of the real one against.
std::string modelDigest(const std::string& id) {
  std::vector<std::uint64_t> slots(20, 0);
  std::int64_t first = id.empty() ? 0 : static_cast<unsigned char>(id[0]);
  if (first >= 128) first -= 256;
  std::int64_t steps = 20 * first;
  std::int64_t hashp = 0;
  std::uint64_t strp = 0;
  for (std::int64_t i = 0; i < steps; ++i) {
    std::uint64_t b = static_cast<unsigned char>(id[strp % id.size()]);
    std::uint64_t& slot = slots[wrap32(hashp) % 20];
    slot = (slot + b) % 256;
    hashp += b >= 128 ? static_cast<std::int64_t>(b) - 256 : static_cast<std::int64_t>(b);
    strp = (strp + wrap32(hashp) * wrap32(hashp)) % (1ull << 32);
  }
  std::string digest;
  for (std::uint64_t s : slots) {
    std::int64_t signedSlot = static_cast<std::int64_t>(s) - (s < 128 ? 0 : 256);
    std::uint64_t v = wrap32(signedSlot);  // sign-extended to 32 bits, read unsigned
    digest += static_cast<char>(v % 92 + 32);
  }
  return digest;
}

TEST(DigestTest, WorkedValues) {
  using namespace std::string_literals;
  const std::string spaces(20, ' ');
  struct Case {
    std::string id;
    std::string digest;
  } cases[] = {
      {"", spaces},
      {"a", std::string(20, 'I')},
      {"abc", "(6m<$:)%0G_{[jE*B6jt"},
      {"Test", "`   `   `   `   `   "},
      {"\x80", spaces},
      {"\x80whatever follows", spaces},
      {"\xFF"
       "abc",
       spaces},
      {"\0abc"s, spaces},
      {"abc\0def"s, "(6m<$:)%0G_{[jE*B6jt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(useridhash(c.id), c.digest) << "id \"" << c.id << '"';
  }
}

// The id is digested as the request sent it: neither "+" nor an escape is decoded first, so the
// sent forms of one decoded text have digests of their own.
TEST(DigestTest, IdIsDigestedAsSent) {
  struct Case {
    std::string_view id;
    std::string_view digest;
  } cases[] = {
      {"a+b", R"(aB8f;'A' !IA9\ls?<q")"},
      {"a b", R"(uCWy%1@(1Wpf,4<!>e^k)"},
      {"a%2Bb", R"(@ p+/BvCHFw9 k-8@#/l)"},
      {"a%20b", R"(PKdU0 AHX3@*{-)[iEuB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(useridhash(c.id), c.digest) << c.id;
}

TEST(DigestTest, StepCountFollowsTheSignedFirstByte) {
  struct Case {
    std::string id;
    std::int32_t steps;
  } cases[] = {
      {"", 0},         {"\x7F", 2540},  {"\x7Fzzzzzzzzzzzzzzzzzz", 2540},
      {"\x80", -2560}, {"\xFF", -20},   {"T", 1680},
      {"a", 1940},     {"\x01xyz", 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest::stepCount(c.id), c.steps) << "id \"" << c.id << '"';
  }
}

TEST(DigestTest, RemainderMatchesTheDivision) {
  std::mt19937 random(11);
  std::vector<std::size_t> divisors = {1, 2, 3, 7, 19, 20, 64, 100000, 4294967295u};
  for (int i = 0; i < 50; ++i) divisors.push_back(1 + random() % 5000);
  for (std::size_t divisor : divisors) {
    digest::Remainder remainder(divisor);
    std::vector<std::uint32_t> dividends = {0, 1, 4294967295u, 4294967294u,
                                            static_cast<std::uint32_t>(divisor - 1)};
    for (int i = 0; i < 2000; ++i) dividends.push_back(static_cast<std::uint32_t>(random()));
    for (std::uint32_t dividend : dividends) {
      ASSERT_EQ(remainder.of(dividend), dividend % divisor) << dividend << " % " << divisor;
    }
  }
  EXPECT_EQ(digest::Remainder(std::size_t{1} << 40).of(123456789u), 123456789u);
}

// Records what the mixing shows its hooks.
struct Recorder {
  struct Step {
    std::int32_t i, hashp;
    std::uint32_t strp;
    std::int32_t tloop;
    std::size_t index = 0;
  };
  std::vector<Step> steps;
  void before(std::int32_t i, std::int32_t hashp, std::uint32_t strp, std::int32_t tloop) {
    steps.push_back({i, hashp, strp, tloop});
  }
  void mixed(std::size_t index) { steps.back().index = index; }
};

TEST(DigestTest, MixingStepsOfTheWorkedExample) {
  Recorder recorder;
  digest::Slots slots = digest::mix("abc", 3, 1940, recorder);
  ASSERT_EQ(recorder.steps.size(), 1940u);
  struct Expected {
    std::size_t index;
    std::int32_t hashpAfter;
    std::uint32_t strpAfter;
  } expected[] = {{0, 97, 9409}, {1, 195, 47434}, {1, 293, 133283}, {2, 392, 286947}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recorder.steps[i].i, i);
    EXPECT_EQ(recorder.steps[i].tloop, 1940);
    EXPECT_EQ(recorder.steps[i].index, expected[i].index) << "step " << i;
    EXPECT_EQ(recorder.steps[i + 1].hashp, expected[i].hashpAfter) << "step " << i;
    EXPECT_EQ(recorder.steps[i + 1].strp, expected[i].strpAfter) << "step " << i;
  }
  digest::Slots after = {160, 22,  229, 28,  4,  26,  253, 157, 108, 39,
                         215, 151, 211, 134, 37, 162, 34,  114, 74,  84};
  EXPECT_EQ(slots, after);
}

TEST(DigestTest, FinalPassAtItsEdges) {
  struct Case {
    std::uint8_t slot;
    char character;
  } cases[] = {{0, ' '},   {91, '{'},  {92, ' '},  {127, 'C'},
               {128, 'd'}, {243, '{'}, {244, ' '}, {255, '+'}};
  for (const Case& c : cases) {
    digest::Slots slots{};
    slots.fill(c.slot);
    EXPECT_EQ(digest::characterize(slots), std::string(20, c.character))
        << "slot byte " << int{c.slot};
  }
}

// Random ids of every first byte: the digest matches the model, has 20 characters from 32 to 123,
// and so never holds a line feed.
TEST(DigestTest, MatchesThePlainModelAndStaysPrintable) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string id(1 + random() % 19, ' ');
    for (char& c : id) c = static_cast<char>(1 + random() % 255);
    id[0] = static_cast<char>(round % 256 == 0 ? 1 : round % 256);
    std::string digest = useridhash(id);
    ASSERT_EQ(digest.size(), 20u);
    for (char c : digest) {
      int code = static_cast<unsigned char>(c);
      EXPECT_GE(code, 32) << "first byte " << round % 256;
      EXPECT_LE(code, 123) << "first byte " << round % 256;
    }
    EXPECT_EQ(digest, modelDigest(id)) << "first byte " << round % 256;
  }
}

}  // namespace
}  // namespace vrel
