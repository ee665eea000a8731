// SPDX-License-Identifier: MIT
// Tests of the vector line-feed counter against a plain count.
#include "common/bytes.h"

#include <algorithm>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(BytesTest, CountsLikeAPlainLoopAtEveryLengthAndOffset) {
  std::mt19937 random(7);
  std::string text(70000, 'x');
  for (char& c : text) c = (random() % 5 == 0) ? '\n' : static_cast<char>(random());
  // Lengths around the vector widths and around the 255-step flush of the byte counters.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 63u, 64u, 65u, 255u * 16u + 3u, 255u * 64u,
                        255u * 64u + 64u, 69000u}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      const char* data = text.data() + offset;
      EXPECT_EQ(countLineFeeds(data, n),
                static_cast<std::uint64_t>(std::count(data, data + n, '\n')))
          << "n=" << n << " offset=" << offset;
    }
  }
}

TEST(BytesTest, AllLineFeedsDoNotOverflowByteCounters) {
  std::string text(100000, '\n');
  EXPECT_EQ(countLineFeeds(text.data(), text.size()), 100000u);
}

}  // namespace
}  // namespace vrel
