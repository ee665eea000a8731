// SPDX-License-Identifier: MIT
// Black-box tests of the digest probe's two builds: their whole output, byte for byte.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// The trace build's output, worked out from the trace variant's rules with wide integers: each
// step's line, the increase of the byte read, the raw slots, the digest twice.
std::string expectedTrace() {
  std::string text = "Test";
  std::string out = "Original:Test\n";
  std::vector<std::uint64_t> slots(20, 0);
  const std::int64_t tloop = 20 * 'T';
  std::int64_t hashp = 0;
  std::uint64_t strp = 0;
  const std::int64_t wrap = 1ll << 32;
  // The remainder of a negative value is negative in C++, so wrap is added before the second
  // reduction: -22175 becomes 4294945121, the hashp of the last step line.
  auto unsignedOf = [&](std::int64_t v) {
    return static_cast<std::uint64_t>((v % wrap + wrap) % wrap);
  };
  for (std::int64_t i = 0; i < tloop; ++i) {
    out += "i:" + std::to_string(i) + " hashp:" + std::to_string(unsignedOf(hashp)) +
           " strp:" + std::to_string(strp) + " tloop:" + std::to_string(tloop) + "\n";
    std::size_t index = strp % text.size();
    std::int64_t b = static_cast<unsigned char>(text[index]);
    // The slot is chosen with hashp as it stands before this byte is added. Step 0 adds 84 to slot
    // 0; step 1 reads the same letter, by then 85, and adds it to slot 84 % 20 = 4.
    std::uint64_t& slot = slots[unsignedOf(hashp) % 20];
    slot = (slot + static_cast<std::uint64_t>(b)) % 256;
    text[index] = static_cast<char>((b + 1) % 256);
    // A byte from 128 up counts as negative here, as a signed char would, while the slot took its
    // unsigned value.
    hashp += b >= 128 ? b - 256 : b;
    // Both factors are below 2^32, so product and sum fit in 64 bits before the reduction.
    strp = (strp + unsignedOf(hashp) * unsignedOf(hashp)) % (1ull << 32);
  }
  out += "Before characterizeing the hash, it was: ";
  for (std::uint64_t s : slots) {
    // A zero slot ends the raw text as it would end a C string; the digest below still covers all
    // twenty slots.
    if (s == 0) break;
    out += static_cast<char>(s);
  }
  out += "\n";
  std::string digest;
  for (std::uint64_t s : slots) {
    // Slots are widened as signed chars before the remainder: 196 becomes -60, then 4294967236,
    // whose remainder by 92 is 44, and 44 + 32 is 'L'.
    std::int64_t widened =
        s < 128 ? static_cast<std::int64_t>(s) : static_cast<std::int64_t>(s) - 256;
    digest += static_cast<char>(unsignedOf(widened) % 92 + 32);
  }
  return out + "Resulting hash was:" + digest + "\n" + digest + "\n";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // Text after the last newline is dropped, and empty lines are kept.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

class DigestprobeRun : public ::testing::Test {
 protected:
  // Runs the probe with args and checks that it printed nothing to standard error, exited with
  // status 0 and left the site as it was.
  std::string probe(const std::string& build, const std::vector<std::string>& args = {}) {
    auto before = site.snapshot();
    Call how;
    how.args = args;
    Result result = site.run(build, how);
    EXPECT_EQ(result.err, "") << build;
    EXPECT_EQ(result.status, 0) << build;
    EXPECT_EQ(site.snapshot(), before) << build;
    return result.out;
  }
  Site site;
};

TEST_F(DigestprobeRun, TraceBuildPrintsEveryStep) {
  const std::string expected = expectedTrace();
  const std::string out = probe("digestprobe-trace");
  EXPECT_TRUE(out == expected) << "trace output differs; its first 400 bytes:\n"
                               << out.substr(0, 400);
  // One line for the text, 1680 for the steps, two for the raw slots, as one of them is a newline,
  // and two for the digest.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1685);

  // The values that anchor the model above.
  std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 1685u);
  EXPECT_EQ(got[0], "Original:Test");
  EXPECT_EQ(got[1], "i:0 hashp:0 strp:0 tloop:1680");
  EXPECT_EQ(got[2], "i:1 hashp:84 strp:7056 tloop:1680");
  EXPECT_EQ(got[3], "i:2 hashp:169 strp:35617 tloop:1680");
  EXPECT_EQ(got[1680], "i:1679 hashp:4294945121 strp:1480172840 tloop:1680");
  const unsigned char raw[] = {39,  18, 76, 196, 16,  193, 225, 206, 80,  134,
                               237, 69, 10, 14,  165, 151, 165, 3,   183, 212};
  // Slot 12 holds 10, a newline, so the raw text spans two entries and is joined again here.
  EXPECT_EQ(got[1681] + "\n" + got[1682],
            "Before characterizeing the hash, it was: " +
                std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  EXPECT_EQ(got[1683], "Resulting hash was:G2lL0IiVpjue*.-{-#?\\");
  EXPECT_EQ(got[1684], "G2lL0IiVpjue*.-{-#?\\");
}

TEST_F(DigestprobeRun, ComparisonBuildPrintsTwoDigests) {
  const std::string expected =
      "Resulting hash was:)Z;3'{1S.>?atria\\&[6\n"
      "Resulting hash was:QN,4yhz-{h;f*sbHf\"S'\n";
  EXPECT_EQ(probe("digestprobe-compare"), expected);
  std::vector<std::string> got = lines(expected);
  // The label before each digest is 19 characters long. The digests are compared place by place,
  // so a single shared character fails.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_NE(got[0][19 + i], got[1][19 + i]) << "position " << i;
  }
}

TEST_F(DigestprobeRun, ArgumentsAndRepeatsChangeNothing) {
  for (const std::string build : {"digestprobe-trace", "digestprobe-compare"}) {
    // The run without arguments, against which the others are held.
    const std::string first = probe(build);
    EXPECT_TRUE(probe(build) == first) << build;
    EXPECT_TRUE(probe(build, {"x"}) == first) << build;
    EXPECT_TRUE(probe(build, {"-h", "--trace", "Test", ""}) == first) << build;
  }
}

}  // namespace
}  // namespace vrel::testing
