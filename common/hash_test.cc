// SPDX-License-Identifier: MIT
// Tests of the djb2 word hash against its worked values.
#include "common/hash.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(HashTest, WorkedValues) {
  struct Case {
    std::string text;
    std::uint32_t hash;
  } cases[] = {
      {"", 5381},       {"a", 177670},           {"abc", 193485963},       {"red fox", 1038914061},
      {"\xE9", 177806}, {"Red fox", 2661612013}, {"red  fox", 4216867373},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash(c.text), c.hash) << '"' << c.text << '"';
  }
}

TEST(HashTest, LongTextsWrapAt32Bits) {
  // 5381 * 33^n + ... overflows after a handful of bytes; the value must match 32-bit wrapping.
  std::uint64_t h = 5381;
  std::string text(1000, '\xFF');
  for (char c : text) h = (h * 33 + static_cast<unsigned char>(c)) % 4294967296u;
  EXPECT_EQ(hash(text), h);
}

}  // namespace
}  // namespace vrel
