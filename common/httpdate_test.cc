// SPDX-License-Identifier: MIT
// Tests of HTTP dates both ways, of entity-tag matching and of Cache-Control.
#include "common/httpdate.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(HttpDateTest, HttpDatesBothWays) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1797969366), "Tue, 22 Dec 2026 19:56:06 GMT");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // A file's time before the year 1000 (a clock set wrong) keeps the four-digit year.
  EXPECT_EQ(httpDate(-61315934634), "Tue, 22 Dec 0026 19:56:06 GMT");
  // A negative count also exercises the rounding down to a whole day.
  EXPECT_EQ(parseHttpDate("Tue, 22 Dec 0026 19:56:06 GMT"), -61315934634);
  // The last value is 31 Dec 2099 23:59:59, beyond what 32 signed bits hold.
  for (std::int64_t t : {0LL, 1797969366LL, 951782400LL, 4102444799LL}) {
    EXPECT_EQ(parseHttpDate(httpDate(t)), t);
  }
  // Each text breaks the form in its own way: no zone, a zone other than GMT, the two older HTTP
  // date forms, a day its month lacks, an unknown month, hour 24, and a letter among the digits.
  for (std::string_view bad : {"", "Tue, 22 Dec 2026 19:56:06", "Tue, 22 Dec 2026 19:56:06 UTC",
                               "Tuesday, 22-Dec-26 19:56:06 GMT", "Tue Dec 22 19:56:06 2026",
                               "Tue, 31 Feb 2026 00:00:00 GMT", "Tue, 22 Dez 2026 19:56:06 GMT",
                               "Tue, 22 Dec 2026 24:00:00 GMT", "Tue, 2x Dec 2026 19:56:06 GMT"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(HttpEtagTest, WeakComparisonOverLists) {
  // The quotes belong to the tag, so the same digits without them do not match below.
  const std::string_view etag = "\"0123456789abcdef\"";
  EXPECT_TRUE(etagMatches("\"0123456789abcdef\"", etag));
  EXPECT_TRUE(etagMatches("W/\"0123456789abcdef\"", etag));
  EXPECT_TRUE(etagMatches("\"x\", \"0123456789abcdef\" ", etag));
  EXPECT_TRUE(etagMatches("*", etag));
  EXPECT_FALSE(etagMatches("\"0123456789abcdee\"", etag));
  EXPECT_FALSE(etagMatches("0123456789abcdef", etag));
  EXPECT_FALSE(etagMatches("", etag));
  EXPECT_FALSE(etagMatches(" , ", etag));
}

TEST(HttpCacheControlTest, KeptForMaxAgeAndStaleAsLong) {
  EXPECT_EQ(cacheControl(2), "public, max-age=2, stale-while-revalidate=2");
}

}  // namespace
}  // namespace vrel
