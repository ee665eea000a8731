// SPDX-License-Identifier: MIT
// Fuzz target: the query strings of the bug page, the bug list, the Atom feed and the audio
// captcha, each against a model of what its documentation says it takes. The query is the
// input up to its first zero byte, as the environment would hand it over.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "atomfeed/atomfeed.h"
#include "fuzz/require.h"
#include "puzzlevoice/puzzlevoice.h"
#include "recentfeed/recentfeed.h"
#include "ticketpage/ticketpage.h"

namespace {

using vrel::fuzz::require;

// An id of a request: decimal digits only, from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> positive(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < 1) return std::nullopt;
  return value;
}

// The bug page's id: the C library's own reading of "%lld" after "id=", 0 without a number.
std::int64_t pageId(const std::string& query) {
  if (query.rfind("id=", 0) != 0) return 0;
  const char* start = query.c_str() + 3;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(start, &end, 10);
  return end == start ? 0 : static_cast<std::int64_t>(value);
}

// The audio captcha's number: the first "&"-separated part that starts with "n=".
std::optional<std::uint32_t> voiceNumber(std::string_view query) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("n=")) {
      // A picture number: 1 to 10 digits, at most 2^32 - 1.
      std::string_view digits = part.substr(2);
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (value > UINT32_MAX) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  query.resize(query.find('\0') == std::string::npos ? query.size() : query.find('\0'));
  std::string_view view = query;

  require(vrel::ticketpage::requestedId(view) == pageId(query),
          "the bug page reads its id as %lld does");

  std::optional<std::int64_t> before =
      view.starts_with("before=") ? positive(view.substr(7)) : std::nullopt;
  require(vrel::recentfeed::parseRequest(view).before == before,
          "the bug list pages back only by a plain positive number");

  vrel::Conditions env;
  env.ifNoneMatch = "\"a\"";
  vrel::atomfeed::Request feed = vrel::atomfeed::parseRequest(view, env);
  bool asksBug = view.starts_with("id=");
  std::optional<std::int64_t> bug = asksBug ? positive(view.substr(3)) : std::nullopt;
  require(feed.bug == bug && feed.badId == (asksBug && !bug),
          "the feed takes a bug by a plain positive id and refuses any other id");
  require(feed.conditions.ifNoneMatch == env.ifNoneMatch && !feed.conditions.ifModifiedSince,
          "the feed keeps the conditional headers as given");

  require(::setenv("QUERY_STRING", query.c_str(), 1) == 0, "the query can be set");
  vrel::puzzlevoice::Request voice = vrel::puzzlevoice::readRequest();
  require(voice.number == voiceNumber(view), "the audio captcha takes the first n= as a number");
  return 0;
}
