// SPDX-License-Identifier: MIT
#include "store/postlog.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "store/locked.h"

namespace vrel::store {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::size_t kUtcLength = 20;  // "YYYY-MM-DDThh:mm:ssZ"

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Reads a field of fixed width: digits only, as from_chars would also take a minus sign.
bool readNumber(std::string_view text, int& value) {
  if (!std::all_of(text.begin(), text.end(), isDigit)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string recordKey(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) key[static_cast<std::size_t>(i)] = kHex[h & 0xF];
  return key;
}

std::string utcText(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // snprintf rather than strftime, which would read the time zone files for nothing.
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::optional<std::int64_t> parseUtcText(std::string_view text) {
  if (text.size() != kUtcLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text.substr(0, 4), year) || !readNumber(text.substr(5, 2), month) ||
      !readNumber(text.substr(8, 2), day) || !readNumber(text.substr(11, 2), hour) ||
      !readNumber(text.substr(14, 2), minute) || !readNumber(text.substr(17, 2), second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string postLogLine(const PostLogEntry& entry) {
  std::string line = utcText(entry.time);
  for (const std::string* field : {&entry.address, &entry.bug, &entry.mark, &entry.key}) {
    line += '\t';
    line += *field;
  }
  line += '\n';
  return line;
}

std::optional<PostLogEntry> parsePostLogLine(std::string_view line) {
  std::vector<std::string_view> fields = splitTabs(line);
  if (fields.size() != 5) return std::nullopt;
  std::optional<std::int64_t> time = parseUtcText(fields[0]);
  if (!time || fields[2].empty() || fields[4].size() != 16) return std::nullopt;
  return PostLogEntry{*time, std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                      std::string(fields[4])};
}

std::optional<std::int64_t> logLineTime(std::string_view line) {
  return parseUtcText(line.substr(0, std::min(line.size(), line.find('\t'))));
}

std::string modLogLine(std::int64_t time, std::string_view command, std::string_view bug,
                       std::uint64_t count) {
  std::string line = utcText(time);
  line += '\t';
  line += command;
  line += '\t';
  line += bug.empty() ? std::string_view("-") : bug;
  line += '\t';
  line += std::to_string(count);
  line += '\n';
  return line;
}

bool appendLogLine(const std::string& path, std::string_view line, std::string& error) {
  LockedFile file;
  LockedFile::Opened opened = file.open(path, O_WRONLY | O_APPEND | O_CREAT, kLockWait);
  if (opened != LockedFile::Opened::kLocked) {
    error = path + ": " +
            (opened == LockedFile::Opened::kBusy ? std::string("lock busy") : std::strerror(errno));
    return false;
  }
  if (!file.append(line, false)) {
    error = path + ": write failed: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool trimLog(const std::string& path, std::int64_t now, std::int64_t maxAge, std::uint64_t& removed,
             std::string& error) {
  removed = 0;
  LockedFile file;
  LockedFile::Opened opened = file.open(path, O_RDWR, kLockWait);
  if (opened == LockedFile::Opened::kMissing) return true;
  if (opened != LockedFile::Opened::kLocked) {
    error = path + ": " +
            (opened == LockedFile::Opened::kBusy ? std::string("lock busy") : std::strerror(errno));
    return false;
  }
  std::string bytes;
  if (!file.readAll(bytes)) {
    error = path + ": read failed: " + std::strerror(errno);
    return false;
  }
  std::string kept;
  kept.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    std::optional<std::int64_t> time = logLineTime(line);
    if (time && *time < now - maxAge) {
      ++removed;
    } else {
      kept += line;
    }
  }
  if (removed == 0) return true;
  return file.replace(kept, error);
}

}  // namespace vrel::store
