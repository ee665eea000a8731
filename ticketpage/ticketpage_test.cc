// SPDX-License-Identifier: MIT
// Tests of the bug page's reading of the requested id.
#include "ticketpage/ticketpage.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace vrel::ticketpage {
namespace {

// Runs requestedId over a table of query strings: "id=" counts only in lower case at the very
// start, a sign, leading zeros or a space before the digits are accepted, "%37" is not decoded,
// and twenty nines clamp to the 64-bit maximum.
TEST(TicketpageTest, RequestedId) {
  struct Case {
    std::string query;
    std::int64_t id;
  } cases[] = {
      {"id=7", 7},
      {"id=007", 7},
      {"id=+7", 7},
      {"id=-3", -3},
      {"id= 7", 7},
      {"id=7&x=1", 7},
      {"x=1&id=7", 0},
      {"ID=7", 0},
      {"id=", 0},
      {"id=x", 0},
      {"", 0},
      {"id=%37", 0},
      {"id=99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"id=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestedId(c.query), c.id) << '"' << c.query << '"';
  }
}

}  // namespace
}  // namespace vrel::ticketpage
