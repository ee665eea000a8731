// SPDX-License-Identifier: MIT
#include "guard/bans.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/lines.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::guard {
namespace {

// Turns the text of a bans file into Ban values and back, and tells whether a sender is covered.
// parseBans gives each line to parseLine, which takes two words off the front and leaves the rest
// as the value; banLine writes the same three fields in the same order. loadBans puts the file
// read in front of that parser, and rewriteBans uses the parser again to pick the lines to take
// out. isBanned works on the parsed list alone and reads no file.
constexpr std::string_view kMarkKind = "mark";
constexpr std::string_view kAddressKind = "address";
constexpr std::string_view kForever = "-";

// Splits off the text before the next space. Returns false when there is no space.
bool takeWord(std::string_view& rest, std::string_view& word) {
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  word = rest.substr(0, space);
  // Exactly one space goes, so further spaces stay in rest: "mark -  x" gives the mark " x".
  rest.remove_prefix(space + 1);
  return true;
}

std::optional<std::int64_t> parseUntil(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must reach the end of the text: "12x" stops at the x, an empty text or a number too
  // large sets ec, and "-5" parses but is refused as negative.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Returns the problem with the line, or nothing when it gives a ban.
std::optional<std::string> parseLine(std::string_view line, Ban& ban) {
  std::string_view kind;
  std::string_view until;
  if (!takeWord(line, kind) || !takeWord(line, until)) return "expected \"KIND UNTIL VALUE\"";
  if (kind == kMarkKind) {
    ban.kind = Ban::Kind::kMark;
    ban.mark = std::string(line);
  } else if (kind == kAddressKind) {
    ban.kind = Ban::Kind::kAddress;
    std::optional<store::AddressRange> range = store::parseRange(line);
    if (!range) return "not an address range: " + std::string(line);
    ban.range = *range;
  } else {
    return "unknown kind: " + std::string(kind);
  }
  // The time is checked last, so a line with both a bad range and a bad time is reported for its
  // range.
  if (until != kForever) {
    ban.until = parseUntil(until);
    if (!ban.until) return "not a time: " + std::string(until);
  }
  return std::nullopt;
}

bool sameTarget(const Ban& a, const Ban& b) {
  // The end time is left out on purpose of the comparison: a ban until 1000 and one for good on
  // the same mark are the same target, so rewriteBans can replace one with the other.
  if (a.kind != b.kind) return false;
  return a.kind == Ban::Kind::kMark ? a.mark == b.mark : a.range == b.range;
}

}  // namespace

ParsedBans parseBans(std::string_view text) {
  ParsedBans parsed;
  std::int64_t number = 0;
  for (std::string_view line : splitLines(text)) {
    // Counted before the skip, so that a problem's number is the line's place in the file, blank
    // lines and comments included.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    Ban ban;
    if (std::optional<std::string> problem = parseLine(line, ban)) {
      parsed.problems.push_back({number, *problem});
    } else {
      parsed.bans.push_back(std::move(ban));
    }
  }
  return parsed;
}

std::string banLine(const Ban& ban) {
  std::string line(ban.kind == Ban::Kind::kMark ? kMarkKind : kAddressKind);
  line += ' ';
  line += ban.until ? std::to_string(*ban.until) : std::string(kForever);
  line += ' ';
  line += ban.kind == Ban::Kind::kMark ? ban.mark : store::rangeText(ban.range);
  line += '\n';
  return line;
}

LoadedBans loadBans(const std::string& path) {
  LoadedBans loaded;
  std::string text;
  if (!store::readFile(path, text)) {
    if (errno != ENOENT) loaded.error = path + ": cannot be read: " + std::strerror(errno);
    return loaded;
  }
  ParsedBans parsed = parseBans(text);
  loaded.bans = std::move(parsed.bans);
  loaded.problems = std::move(parsed.problems);
  return loaded;
}

bool isBanned(const std::vector<Ban>& bans, const std::optional<store::Address>& address,
              const std::optional<std::string_view>& mark, std::int64_t now) {
  for (const Ban& ban : bans) {
    // The end is exclusive: a ban until 1000 holds at 999 and is over at 1000.
    if (ban.until && *ban.until <= now) continue;
    if (ban.kind == Ban::Kind::kAddress ? address && store::contains(ban.range, *address)
                                        : mark && *mark == ban.mark) {
      return true;
    }
  }
  return false;
}

std::string rewriteBans(std::string_view dir, const Ban& target, const std::optional<Ban>& added,
                        std::uint64_t& dropped, std::chrono::milliseconds wait) {
  store::Rewritten rewritten = store::rewriteLines(
      store::Paths(dir).bans(), wait,
      [&target](const TextLine& line) {
        ParsedBans parsed = parseBans(line.text);
        // Returns true to keep the line. Comments, blank lines and malformed lines parse to no
        // ban, so they survive a rewrite.
        return parsed.bans.size() != 1 || !sameTarget(parsed.bans[0], target);
      },
      added ? banLine(*added) : std::string(), store::Paths(dir).bansLock());
  dropped += rewritten.dropped;
  if (rewritten.done) return "";
  // A rewrite can fail after the new file is in place; replaced tells that case from one that left
  // the old bans standing.
  rewritten.error += rewritten.replaced ? std::string_view("; the bans are changed")
                                        : std::string_view("; nothing was changed");
  return rewritten.error;
}

}  // namespace vrel::guard
