// SPDX-License-Identifier: MIT
// Fuzz target: the bans file. Every line is read as it would be alone, every ban read back from
// the line banLine writes for it, and each ban covers what it names while in force.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "guard/bans.h"

namespace {

using vrel::fuzz::require;
using vrel::guard::Ban;
using vrel::guard::ParsedBans;

// The file's lines as the reader counts them: a last line feed starts no further line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

void checkBan(const Ban& ban, std::string_view line) {
  std::string written = vrel::guard::banLine(ban);
  require(written.ends_with('\n') && written.find('\n') == written.size() - 1,
          "banLine writes one line");
  ParsedBans again = vrel::guard::parseBans(written);
  require(again.problems.empty() && again.bans.size() == 1 && again.bans[0] == ban,
          "a written ban reads back as itself");
  require(vrel::guard::banLine(again.bans[0]) == written, "banLine is a fixed point");
  if (ban.kind == Ban::Kind::kMark) {
    // The mark is the rest of the line after the second space, exactly.
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    require(ban.mark == line.substr(second + 1), "the mark is the rest of the line");
  } else {
    require(ban.range.bits <= 128, "a prefix is at most 128 bits");
    require(!ban.range.base.isV4() || ban.range.bits >= 96, "an IPv4 range keeps the mapped bits");
    require(vrel::store::contains(ban.range, ban.range.base), "a range holds its base");
  }
  // In force before its end, not from it on; a ban without an end always.
  std::int64_t now = ban.until ? *ban.until - 1 : INT64_MAX;
  std::vector<Ban> one{ban};
  std::optional<vrel::store::Address> address;
  std::optional<std::string_view> mark;
  if (ban.kind == Ban::Kind::kMark) {
    mark = ban.mark;
  } else {
    address = ban.range.base;
  }
  require(vrel::guard::isBanned(one, address, mark, now), "a ban covers what it names");
  if (ban.until) {
    require(!vrel::guard::isBanned(one, address, mark, *ban.until), "a ban ends at its time");
  }
  require(!vrel::guard::isBanned(one, std::nullopt, std::nullopt, now),
          "a sender with neither address nor mark is not banned");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedBans parsed = vrel::guard::parseBans(text);
  std::vector<std::string_view> all = lines(text);
  std::size_t ban = 0;
  std::size_t problem = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string_view line = all[i];
    if (line.empty() || line.front() == '#') continue;
    // A line means the same alone as in the file.
    ParsedBans alone = vrel::guard::parseBans(line);
    require(alone.bans.size() + alone.problems.size() == 1, "a line gives a ban or a problem");
    if (!alone.bans.empty()) {
      require(ban < parsed.bans.size() && parsed.bans[ban] == alone.bans[0],
              "bans come in the file's order");
      checkBan(parsed.bans[ban++], line);
    } else {
      require(problem < parsed.problems.size(), "every bad line is named");
      const vrel::guard::BanProblem& named = parsed.problems[problem++];
      require(named.line == static_cast<std::int64_t>(i + 1), "a problem names its line");
      require(!named.what.empty() && named.what == alone.problems[0].what,
              "a problem says what is wrong");
    }
  }
  require(ban == parsed.bans.size() && problem == parsed.problems.size(),
          "blank and comment lines give nothing");
  return 0;
}
