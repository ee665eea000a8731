// SPDX-License-Identifier: MIT
// Reading and writing the moderators file's lines.
#include "store/moderators.h"

#include <algorithm>

#include "common/lines.h"

namespace vrel::store {
namespace {

// Checks moderator names and bcrypt hashes by their form, and turns the file's text into a list
// and back. The lookup of a name goes through the same parser, so a line noted as bad makes nobody
// a moderator. Writing takes the list alone: blank and bad lines do not survive a parse followed
// by a write.
constexpr std::string_view kBcryptPrefix = "$2y$";
constexpr std::size_t kBcryptBody = 53;  // 22 characters of salt, 31 of hash
constexpr int kMinCost = 10;
constexpr int kMaxCost = 31;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '/';
}

}  // namespace

// Spelled-out ASCII ranges keep the answer free of the locale, and leave out ':' and the line
// feed, which would break the file's lines.
bool isModeratorName(std::string_view name) {
  if (name.empty() || name.size() > kModeratorNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '_' ||
           c == '-';
  });
}

bool isModeratorHash(std::string_view hash) {
  if (!hash.starts_with(kBcryptPrefix)) return false;
  hash.remove_prefix(kBcryptPrefix.size());
  // After the prefix, 3 characters of cost and 53 of body must remain; the size is tested first so
  // that the three indexes are in range.
  if (hash.size() != 3 + kBcryptBody || !isDigit(hash[0]) || !isDigit(hash[1]) || hash[2] != '$') {
    return false;
  }
  int cost = (hash[0] - '0') * 10 + (hash[1] - '0');
  if (cost < kMinCost || cost > kMaxCost) return false;
  hash.remove_prefix(3);
  return std::all_of(hash.begin(), hash.end(), isBase64);
}

ParsedModerators parseModerators(std::string_view text) {
  ParsedModerators parsed;
  std::size_t number = 0;
  forEachLine(text, [&](const TextLine& line) {
    ++number;
    if (line.text.empty()) return;
    std::size_t colon = line.text.find(':');
    std::string_view name = line.text.substr(0, colon);
    std::string_view hash =
        colon == std::string_view::npos ? std::string_view() : line.text.substr(colon + 1);
    if (colon == std::string_view::npos || !isModeratorName(name) || !isModeratorHash(hash)) {
      parsed.badLines.push_back(number);
      return;
    }
    // Only accepted lines count as known, so a bad line for a name does not hide a good one after
    // it.
    bool known = std::any_of(parsed.moderators.begin(), parsed.moderators.end(),
                             [&](const Moderator& m) { return m.name == name; });
    if (!known) parsed.moderators.push_back({std::string(name), std::string(hash)});
  });
  return parsed;
}

std::string moderatorsText(const std::vector<Moderator>& moderators) {
  std::string text;
  for (const Moderator& m : moderators) text.append(m.name).append(1, ':').append(m.hash) += '\n';
  return text;
}

bool isModerator(std::string_view text, std::string_view name) {
  if (!isModeratorName(name)) return false;
  ParsedModerators parsed = parseModerators(text);
  return std::any_of(parsed.moderators.begin(), parsed.moderators.end(),
                     [&](const Moderator& m) { return m.name == name; });
}

}  // namespace vrel::store
