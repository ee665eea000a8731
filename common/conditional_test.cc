// SPDX-License-Identifier: MIT
// Tests of the conditional answer: which requests hold an answer, and the header it gets.
#include "common/conditional.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// Checks both functions with tables of cases built around one modification time. The same second
// is held as a number for the validators and as an HTTP date for the request, with a date one
// second to either side to probe the comparison's edge. The first table calls requestHolds alone;
// the second compares whole headers from conditionalHead, byte for byte.
constexpr std::int64_t kModified = 1797969366;  // Tue, 22 Dec 2026 19:56:06 GMT
const std::string kAt = "Tue, 22 Dec 2026 19:56:06 GMT";
const std::string kBefore = "Tue, 22 Dec 2026 19:56:05 GMT";
const std::string kLater = "Tue, 22 Dec 2026 19:56:07 GMT";

// Each row pairs what the request sent with a clock and a modification time. The clock is written
// relative to kModified: nine seconds later keeps the current-second rule out of play, while
// offsets of 0, -1 and 1 exercise it. At offset 1 the rule no longer applies, so kLater is
// accepted.
TEST(ConditionalTest, IfNoneMatchWinsAndTheCurrentSecondIsNeverHeldByItsDate) {
  struct Case {
    std::optional<std::string> ifNoneMatch, ifModifiedSince;
    std::int64_t now;
    std::optional<std::int64_t> modified;
    bool holds;
  } cases[] = {
      {std::nullopt, std::nullopt, kModified + 9, kModified, false},
      {"\"abc\"", std::nullopt, kModified + 9, kModified, true},
      {"\"abd\"", kAt, kModified + 9, kModified, false},  // a tag that differs decides
      {"\"abc\"", kBefore, kModified + 9, kModified, true},
      {std::nullopt, kAt, kModified + 9, kModified, true},
      {std::nullopt, kBefore, kModified + 9, kModified, false},
      {std::nullopt, "yesterday", kModified + 9, kModified, false},
      // Changed in the second the request came in (or later, a clock set back): the date may
      // not show a change later in that second.
      {std::nullopt, kAt, kModified, kModified, false},
      {std::nullopt, kLater, kModified, kModified, false},
      {std::nullopt, kLater, kModified - 1, kModified, false},
      {std::nullopt, kLater, kModified + 1, kModified, true},
      // An answer without a time is held by its tag alone.
      {std::nullopt, kAt, kModified + 9, std::nullopt, false},
      {"*", kAt, kModified + 9, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Conditions conditions{c.ifNoneMatch, c.ifModifiedSince, c.now};
    // The answer's tag is the same in every row, so a row's own tag or "*" decides the match. The
    // message ends with the clock's offset, such as 9 or -1, to tell apart rows that send the same
    // headers.
    EXPECT_EQ(requestHolds(conditions, {"\"abc\"", c.modified}), c.holds)
        << c.ifNoneMatch.value_or("-") << " " << c.ifModifiedSince.value_or("-") << " "
        << c.now - kModified;
  }
}

TEST(ConditionalTest, HeadersOfTheAnswerAndOfIts304) {
  const Validators dated{"\"abc\"", kModified};
  // Sends neither validator, so the whole answer is expected in each row that uses it.
  const Conditions fresh{std::nullopt, std::nullopt, kModified + 9};
  const Conditions holding{"\"abc\"", std::nullopt, kModified + 9};
  const std::string cache = "Cache-Control: public, max-age=5, stale-while-revalidate=5\r\n";
  // ETag comes before Last-Modified, as conditionalHead appends them; the exact comparison below
  // depends on that order.
  const std::string validators = "ETag: \"abc\"\r\nLast-Modified: " + kAt + "\r\n";
  struct Case {
    Conditions conditions;
    Validators validators;
    // A length of 0 still yields "Content-Length: 0", since the optional is tested for being set
    // and not for its value.
    AnswerForm form;
    bool notModified;
    std::string header;
  } cases[] = {
      {fresh,
       dated,
       {std::nullopt, "text/plain", std::nullopt},
       false,
       validators + "Content-Type: text/plain\r\n\r\n"},
      {fresh,
       dated,
       {5, "text/plain", 12},
       false,
       cache + validators + "Content-Length: 12\r\nContent-Type: text/plain\r\n\r\n"},
      {fresh,
       {"\"abc\"", std::nullopt},
       {5, "text/plain", 0},
       false,
       cache + "ETag: \"abc\"\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n"},
      {holding,
       dated,
       {5, "text/plain", 12},
       true,
       "Status: 304 Not Modified\r\n" + cache + validators + "\r\n"},
      {holding,
       dated,
       {std::nullopt, "text/plain", std::nullopt},
       true,
       "Status: 304 Not Modified\r\n" + validators + "\r\n"},
  };
  for (const Case& c : cases) {
    ConditionalHead head = conditionalHead(c.conditions, c.validators, c.form);
    EXPECT_EQ(head.notModified, c.notModified) << c.header;
    EXPECT_EQ(head.header, c.header);
  }
}

}  // namespace
}  // namespace vrel
