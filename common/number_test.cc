// SPDX-License-Identifier: MIT
// Tests of decimal reading as the "%lld" and "%lu" conversions do it.
#include "common/number.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// Checks the decimal readers against tables of texts with expected values, and for scanInt64 with
// the offset where reading stops. Separate tests split one number over several feeds, read one
// from a temporary file and print values back. The two bounds are shared by the clamping, printing
// and parsePositive tests.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NumberTest, ScanInt64) {
  struct Case {
    // Held as std::string so that a row can contain a zero byte: the last row is '1', NUL, '2',
    // and the scan stops at the NUL with end 1.
    std::string text;
    std::optional<std::int64_t> value;
    // Expected even when there is no number, because skipped white space and a sign still count:
    // three spaces give 3 and "-x" gives 1.
    std::size_t end;
  } cases[] = {
      {"12", 12, 2},
      {"12\n", 12, 2},
      {" \t\n\v\f\r12", 12, 8},
      {"007", 7, 3},
      {"+7", 7, 2},
      {"-3", -3, 2},
      {"7&x=1", 7, 1},
      {"9223372036854775807", kMax, 19},
      {"9223372036854775808", kMax, 19},
      {"99999999999999999999999999", kMax, 26},
      {"-9223372036854775808", kMin, 20},
      {"-9223372036854775809", kMin, 20},
      {"-99999999999999999999999999", kMin, 27},
      {"", std::nullopt, 0},
      {"   ", std::nullopt, 3},
      {"x12", std::nullopt, 0},
      {"+", std::nullopt, 1},
      {"-x", std::nullopt, 1},
      {"+-1", std::nullopt, 1},
      {"0x10", 0, 1},
      {std::string("1\0002", 3), 1, 1},
  };
  for (const Case& c : cases) {
    // Matches no row's offset, so an end that was left unwritten fails the comparison.
    std::size_t end = 99;
    EXPECT_EQ(scanInt64(c.text, &end), c.value) << '"' << c.text << '"';
    EXPECT_EQ(end, c.end) << '"' << c.text << '"';
  }
}

// Two rows reach kUMax by different ways: "-1" is 1 negated modulo 2^64, while
// "-99999999999999999999" is beyond the range and its sign no longer counts. Negating after
// clamping would give 1.
TEST(NumberTest, ScanUint64) {
  constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1038914061", 1038914061},
      {" 5381", 5381},
      {"4294967296", 4294967296},
      {"18446744073709551615", kUMax},
      {"18446744073709551616", kUMax},
      {"-1", kUMax},
      {"-99999999999999999999", kUMax},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanUint64(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(NumberTest, ScanAcrossPieces) {
  DecimalScan scan;
  EXPECT_EQ(scan.feed("  "), 2u);
  EXPECT_EQ(scan.feed("-1"), 2u);
  EXPECT_FALSE(scan.settled());
  // The 2 continues the 1 of the piece before, making -12, and the x ends the number unused, so
  // one byte of three is taken.
  EXPECT_EQ(scan.feed("2x9"), 1u);
  EXPECT_TRUE(scan.settled());
  EXPECT_EQ(scan.feed("5"), 0u);
  EXPECT_EQ(scan.asInt64(), -12);
}

TEST(NumberTest, ReadInt64FromFileReadsPastBlocks) {
  char name[] = "/tmp/vrel-number-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Puts the digits 2000 bytes in: a reader that stopped after a shorter first block would see
  // white space only.
  std::string text(2000, ' ');
  text += "123456\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Writing left the offset at the end of the file, where a read would find no number.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(readInt64(fd), 123456);
  close(fd);
  unlink(name);
}

TEST(NumberTest, Decimal) {
  EXPECT_EQ(decimal(kMin), "-9223372036854775808");
  EXPECT_EQ(decimal(std::uint64_t{4294967295}), "4294967295");
  // The braces choose the overload: a bare 0 is an int, which converts equally well to both and
  // would not compile.
  EXPECT_EQ(decimal(std::int64_t{0}), "0");
}

TEST(NumberTest, ParsePositive) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1", 1},   {"0020", 20}, {"9223372036854775807", kMax},
      {"0", {}},  {"", {}},     {"9223372036854775808", {}},
      {"-3", {}}, {"+3", {}},   {" 3", {}},
      {"3 ", {}}, {"3a", {}},   {"0x10", {}},
  };
  // Unlike the scans, a value one past the largest is refused, not clamped, and "3a" is not read
  // as 3.
  for (const Case& c : cases) EXPECT_EQ(parsePositive(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace vrel
