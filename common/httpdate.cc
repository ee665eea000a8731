// SPDX-License-Identifier: MIT
#include "common/httpdate.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/number.h"
#include "common/text.h"

namespace vrel {
namespace {

// Sunday comes first because httpDate indexes this with c_encoding(), which counts from Sunday as
// 0.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// The position is the month number less one; httpDate subtracts the one and parseHttpDate adds it
// back, so the order matters to both.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps the last two digits and pads with a zero: 7 gives "07".
std::string twoDigits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Returns the digits of text as a number when it is exactly width digits.
std::optional<int> fixedNumber(std::string_view text, std::size_t width) {
  // Signs and spaces are refused along with other non-digits. The widths used are 2 and 4, so the
  // sum below cannot overflow an int.
  if (text.size() != width || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string httpDate(std::int64_t seconds) {
  using std::chrono::days;
  using std::chrono::sys_seconds;
  sys_seconds time{std::chrono::seconds(seconds)};
  // Floor rounds down before 1970 as well, which keeps the time of day from going negative: -1
  // falls on the day before the epoch, at 23:59:59.
  auto day = std::chrono::floor<days>(time);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{time - day};
  std::chrono::weekday weekday{day};
  std::string text(kDayNames[weekday.c_encoding()]);
  text += ", ";
  text += twoDigits(static_cast<unsigned>(date.day()));
  text += " ";
  text += kMonthNames[static_cast<unsigned>(date.month()) - 1];
  text += " ";
  // Four digits always, as the date's form has them: a year below 1000 is padded.
  std::string year = decimal(static_cast<std::int64_t>(static_cast<int>(date.year())));
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  text += year;
  text += " ";
  text += twoDigits(static_cast<unsigned>(clock.hours().count())) + ":" +
          twoDigits(static_cast<unsigned>(clock.minutes().count())) + ":" +
          twoDigits(static_cast<unsigned>(clock.seconds().count()));
  text += " GMT";
  return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // "Tue, 22 Dec 2026 19:56:06 GMT": 29 bytes at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDayNames.begin(), kDayNames.end(), text.substr(0, 3)) == kDayNames.end()) {
    return std::nullopt;
  }
  auto month = std::find(kMonthNames.begin(), kMonthNames.end(), text.substr(8, 3));
  std::optional<int> day = fixedNumber(text.substr(5, 2), 2);
  std::optional<int> year = fixedNumber(text.substr(12, 4), 4);
  std::optional<int> hour = fixedNumber(text.substr(17, 2), 2);
  std::optional<int> minute = fixedNumber(text.substr(20, 2), 2);
  std::optional<int> second = fixedNumber(text.substr(23, 2), 2);
  // Checks each optional and the month before they are used. Second 60 is let through for a leap
  // second and counts as the first second of the next minute.
  if (month == kMonthNames.end() || !day || !year || !hour || !minute || !second || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{
      std::chrono::year(*year),
      std::chrono::month(static_cast<unsigned>(month - kMonthNames.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  // The field checks leave the day alone; this refuses one that its month lacks, such as 31 Feb or
  // day 00.
  if (!date.ok()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // For "Tue, 22 Dec 2026 19:56:06 GMT" this is 20809 days * 86400 + 71766 = 1797969366.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  // Weak comparison: the "W/" mark is dropped from both sides, and the quotes stay part of the
  // tag.
  auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  while (!ifNoneMatch.empty()) {
    std::size_t end = ifNoneMatch.find(',');
    std::string_view tag = ifNoneMatch.substr(0, end);
    // Each pass removes one entry and its comma, or all that is left, so the loop ends.
    ifNoneMatch.remove_prefix(end == std::string_view::npos ? ifNoneMatch.size() : end + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Blank entries, as in " , ", are passed over and match nothing.
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
  }
  return false;
}

std::string cacheControl(std::int64_t maxAge) {
  std::string age = std::to_string(maxAge);
  return "public, max-age=" + age + ", stale-while-revalidate=" + age;
}

}  // namespace vrel
