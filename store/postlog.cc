// SPDX-License-Identifier: MIT
#include "store/postlog.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "common/lines.h"
#include "common/utctime.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/moderators.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// How a moderation-log target begins.
constexpr std::string_view kMarkTarget = "mark ";
// The space at the end belongs to the prefix; the parser uses the prefix's size as the offset
// where the range begins.
constexpr std::string_view kAddressTarget = "address ";

// The standard 64-bit FNV offset basis and prime. With other values, keys already in the log would
// no longer match their records.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Empty fields are kept, so a field's position is fixed: two tabs in a row give an empty field
// between them, and an empty line gives one empty field. The views point into line and must not
// outlive its bytes.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would then never
    // end.
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::string recordKey(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (char c : bytes) {
    // Where plain char is signed, a byte above 127 would be sign-extended and change the upper
    // bits too, so the key would depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(16, '0');
  // Fills from the right, lowest four bits first, and keeps leading zeros, since parsePostLogLine
  // refuses a key that is not 16 long. Empty bytes give the offset basis itself,
  // "cbf29ce484222325".
  for (int i = 15; i >= 0; --i, h >>= 4) key[static_cast<std::size_t>(i)] = kHex[h & 0xF];
  return key;
}

std::string postLogLine(const PostLogEntry& entry) {
  std::string line = utcText(entry.time);
  for (const std::string* field : {&entry.address, &entry.bug, &entry.mark, &entry.key}) {
    line += '\t';
    line += *field;
  }
  // Tests for presence, not value: serial 0 is written, while a missing one leaves a line of five
  // fields, which the parser also takes.
  if (entry.serial) {
    line += '\t';
    line += std::to_string(*entry.serial);
  }
  line += '\n';
  return line;
}

std::optional<PostLogEntry> parsePostLogLine(std::string_view line) {
  std::vector<std::string_view> fields = splitTabs(line);
  if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
  std::optional<std::int64_t> time = parseUtcText(fields[0]);
  if (!time || fields[2].empty() || fields[4].size() != 16) return std::nullopt;
  std::optional<std::uint64_t> serial;
  if (fields.size() == 6) {
    std::string_view text = fields[5];
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Allows one spelling per number: "0" and "17" pass, "" and "017" do not. A parsed serial is
    // thus written back as the same text.
    bool canonical = !text.empty() && (text.size() == 1 || text[0] != '0');
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "12x"; a value beyond 64 bits comes back as an error in ec.
    if (ec != std::errc() || end != text.data() + text.size() || !canonical) return std::nullopt;
    serial = value;
  }
  return PostLogEntry{*time,
                      std::string(fields[1]),
                      std::string(fields[2]),
                      std::string(fields[3]),
                      std::string(fields[4]),
                      serial};
}

std::optional<std::int64_t> logLineTime(std::string_view line) {
  // Reads nothing after the first tab, so a line malformed further on still has a time. Without a
  // tab, find gives npos and min picks the whole line.
  return parseUtcText(line.substr(0, std::min(line.size(), line.find('\t'))));
}

std::string modLogLine(std::int64_t time, std::string_view command, std::string_view bug,
                       std::uint64_t count, std::string_view target, std::string_view moderator) {
  std::string line = utcText(time);
  line += '\t';
  line += command;
  line += '\t';
  line += bug.empty() ? std::string_view("-") : bug;
  line += '\t';
  line += std::to_string(count);
  // A moderator without a target still gets "-" as the fifth field, which keeps the moderator in
  // the sixth, where parseModLogLine looks for it.
  if (!target.empty() || !moderator.empty()) {
    line += '\t';
    line += target.empty() ? std::string_view("-") : target;
  }
  if (!moderator.empty()) {
    line += '\t';
    line += kModeratorField;
    line += moderator;
  }
  line += '\n';
  return line;
}

std::string markTarget(std::string_view mark) { return std::string(kMarkTarget) += mark; }

std::string addressTarget(std::string_view range) { return std::string(kAddressTarget) += range; }

std::optional<ModLogEntry> parseModLogLine(std::string_view line) {
  std::vector<std::string_view> fields = splitTabs(line);
  if (fields.size() < 4 || fields.size() > 6) return std::nullopt;
  std::optional<std::int64_t> time = parseUtcText(fields[0]);
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), count);
  if (!time || fields[1].empty() || fields[2].empty() || fields[3].empty() || ec != std::errc() ||
      end != fields[3].data() + fields[3].size()) {
    return std::nullopt;
  }
  ModLogEntry entry{*time, std::string(fields[1]), std::string(fields[2]), count, ""};
  if (fields.size() == 4) return entry;
  if (fields.size() == 6) {
    std::string_view by = fields[5];
    if (!by.starts_with(kModeratorField) || !isModeratorName(by.substr(kModeratorField.size()))) {
      return std::nullopt;
    }
    entry.moderator = std::string(by.substr(kModeratorField.size()));
    // "-" stands for no target only beside a moderator; in a line of five fields it goes on to the
    // checks below and is refused.
    if (fields[4] == "-") return entry;
  }
  std::string_view target = fields[4];
  // A mark may hold spaces, so its exact length delimits it, not a separator.
  bool mark = target.starts_with(kMarkTarget) &&
              target.size() == kMarkTarget.size() + kDigestLength &&
              std::all_of(target.begin() + static_cast<std::ptrdiff_t>(kMarkTarget.size()),
                          target.end(), [](char c) {
                            auto code = static_cast<unsigned char>(c);
                            return code >= 32 && code <= 123;
                          });
  // The range needs at least one character and no space; its form as an address is not checked
  // here.
  bool address = target.starts_with(kAddressTarget) && target.size() > kAddressTarget.size() &&
                 target.find(' ', kAddressTarget.size()) == std::string_view::npos;
  if (!mark && !address) return std::nullopt;
  entry.target = std::string(target);
  return entry;
}

bool appendLogLine(const std::string& path, std::string_view line, std::string& error) {
  LockedFile file;
  // kLogMode matters only when this call creates the file; an existing log keeps its mode.
  LockedFile::Opened opened = file.open(path, O_WRONLY | O_APPEND | O_CREAT, kLockWait, kLogMode);
  if (opened != LockedFile::Opened::kLocked) {
    error = lockFailureText(path, opened);
    return false;
  }
  if (!file.append(line, false)) {
    error = failureText(path, "cannot be written");
    return false;
  }
  return true;
}

bool trimLog(const std::string& path, std::int64_t now, std::int64_t maxAge, std::uint64_t& removed,
             std::string& error) {
  Rewritten rewritten = rewriteLines(path, kLockWait, [&](const TextLine& line) {
    std::optional<std::int64_t> time = logLineTime(line.whole);
    // True keeps the line. With now 1000 and maxAge 100, a line of time 900 stays and one of 899
    // goes.
    return !time || *time >= now - maxAge;
  });
  // Lines count as removed only once the log was really replaced. This is separate from done, so
  // removed is set on failure too.
  removed = rewritten.replaced ? rewritten.dropped : 0;
  if (!rewritten.done) error = std::move(rewritten.error);
  return rewritten.done;
}

}  // namespace vrel::store
