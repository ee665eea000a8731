// SPDX-License-Identifier: MIT
// Tests of the UTC times of the logs, the archive and bug headers.
#include "common/utctime.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

TEST(UtcTimeTest, TimesAreUtc) {
  EXPECT_EQ(utcText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utcText(1798055766), "2026-12-23T19:56:06Z");
  EXPECT_EQ(parseUtcText("2026-12-23T19:56:06Z"), 1798055766);
  for (std::string_view bad : {"2026-12-23 20:36:06Z", "2026-13-01T00:00:00Z",
                               "2026-12-23T20:36:06", "", "x026-12-23T20:36:06Z",
                               // A sign is no digit: these once read as 2025-12-31T23:59:59Z.
                               "2026-01-01T-1:00:00Z", "2026-01-01T00:-1:00Z",
                               "2026-01-01T00:00:-1Z", "-001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseUtcText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vrel
