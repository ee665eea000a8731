// SPDX-License-Identifier: MIT
// Fuzz target: the settings parser over arbitrary bytes, with the bounds its values keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/settings.h"

namespace {

// A failed check ends the process, which the fuzzing engine reports as a crash and keeps the input
// for.
void require(bool holds) {
  if (!holds) std::abort();
}

// A limit left out is accepted. One that is present counts 1 to 65535 events over a window of one
// second to 366 days (31,622,400 seconds).
void checkLimit(const std::optional<vrel::store::Limit>& limit) {
  if (!limit) return;
  require(limit->count >= 1 && limit->count <= 65535);
  require(limit->seconds >= 1 && limit->seconds <= 366 * 86400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vrel::store::ParsedSettings parsed = vrel::store::parseSettings(text);
  std::int64_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (const vrel::store::SettingsProblem& problem : parsed.problems) {
    require(problem.line >= 1 && problem.line <= lines);
    require(!problem.what.empty() && problem.what.find('\n') == std::string::npos);
  }
  const vrel::store::Settings& s = parsed.settings;
  checkLimit(s.captchas);
  checkLimit(s.wrongAnswers);
  checkLimit(s.comments);
  checkLimit(s.bugs);
  checkLimit(s.searches);
  require(s.searchMaxBytes >= 1 && s.searchMaxBytes <= (std::uint64_t{1} << 40));
  // Unlike the limits above, these two must hold a value whatever the text says.
  require(s.captchaMaxAge && *s.captchaMaxAge >= 1);
  require(s.maxOutstanding && *s.maxOutstanding >= 1);
  require(s.postlogMaxAge >= 1);
  require(s.siteUrl.ends_with('/') &&
          (s.siteUrl.starts_with("http://") || s.siteUrl.starts_with("https://")));
  // Both ends are excluded, and a NaN fails too, because it compares false with everything.
  require(!s.filterSuspectCutoff || (*s.filterSuspectCutoff > 0 && *s.filterSuspectCutoff < 1));
  // The same text always gives the same settings.
  require(vrel::store::parseSettings(text).settings == s);
  return 0;
}
