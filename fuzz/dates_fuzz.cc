// SPDX-License-Identifier: MIT
// Fuzz target: bugdates's query string, and the filing date taken from a header's date line.
// The input up to its first zero byte is the query, as the environment would hand it over;
// what follows is a date line. A query gives a query or a refusal, never both; what it gives
// holds what the documentation says, and written out again it reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bugdates/bugdates.h"
#include "common/number.h"
#include "common/utctime.h"
#include "fuzz/require.h"
#include "store/store.h"

namespace {

using vrel::fuzz::require;
namespace dates = vrel::bugdates;

std::string queryText(const dates::Query& query) {
  std::string text;
  auto add = [&text](std::string_view name, const std::string& value) {
    if (!text.empty()) text += '&';
    text.append(name).append("=").append(value);
  };
  if (query.bug) add("id", vrel::decimal(*query.bug));
  if (query.before) add("before", vrel::decimal(*query.before));
  if (!query.ids.empty()) {
    std::string ids;
    for (std::int64_t id : query.ids) ids += (ids.empty() ? "" : ",") + vrel::decimal(id);
    add("ids", ids);
  }
  return text;
}

void checkQuery(std::string_view text) {
  dates::ParsedQuery parsed = dates::parseQuery(text);
  require(parsed.query.has_value() == parsed.refusal.empty(), "a query or a refusal");
  if (!parsed.query) return;
  const dates::Query& query = *parsed.query;
  require(!query.bug || (!query.before && query.ids.empty()), "one bug or a list");
  require(!query.bug || *query.bug >= 1, "the bug is a bug id");
  require(!query.before || *query.before >= 1, "before is a bug id");
  require(static_cast<std::int64_t>(query.ids.size()) <= vrel::store::kListLength,
          "at most kListLength ids");
  for (std::int64_t id : query.ids) require(id >= 1, "ids are bug ids");
  dates::ParsedQuery again = dates::parseQuery(queryText(query));
  require(again.query && again.query->bug == query.bug && again.query->before == query.before &&
              again.query->ids == query.ids,
          "the query written out reads the same");
}

void checkDate(std::string_view line) {
  std::string date = dates::filedDate(line);
  if (date.empty()) return;
  require(line.starts_with(date), "the date is the line's start");
  std::optional<std::int64_t> day = vrel::parseUtcText(date + "T00:00:00Z");
  require(day && vrel::utcText(*day).starts_with(date), "the date is a real day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t zero = input.find('\0');
  checkQuery(input.substr(0, zero));
  if (zero != std::string_view::npos) checkDate(input.substr(zero + 1));
  return 0;
}
