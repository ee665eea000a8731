// SPDX-License-Identifier: MIT
#include "common/utctime.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace vrel {
namespace {

// Converts between seconds since 1970 and a fixed-width UTC text, going through std::tm both ways
// and never through the local time zone. Parsing checks the shape, then the digits, then the
// ranges, and each stage relies on the one before it.
constexpr std::size_t kUtcLength = 20;  // "YYYY-MM-DDThh:mm:ssZ"

bool readNumber(std::string_view text, int& value) {
  // Digits only: from_chars would also take a minus sign.
  if (!std::all_of(text.begin(), text.end(), isDigit)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: ec reports an empty or overflowing text, and end shows that the whole
  // field was used.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string utcText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // snprintf rather than strftime, which would read the time zone files for nothing.
  char text[48];
  // tm_year counts from 1900 and tm_mon from 0, so the epoch's 70 and 0 print as 1970-01.
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::optional<std::int64_t> parseUtcText(std::string_view text) {
  // The length is compared first, which keeps the fixed indexes up to 19 inside the text.
  if (text.size() != kUtcLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text.substr(0, 4), year) || !readNumber(text.substr(5, 2), month) ||
      !readNumber(text.substr(8, 2), day) || !readNumber(text.substr(11, 2), hour) ||
      !readNumber(text.substr(14, 2), minute) || !readNumber(text.substr(17, 2), second)) {
    return std::nullopt;
  }
  // Only month and day need a lower bound, since readNumber lets no sign through. Second 60 is let
  // in, as std::tm allows for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC, where mktime would apply the local zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace vrel
