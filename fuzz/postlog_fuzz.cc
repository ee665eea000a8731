// SPDX-License-Identifier: MIT
// Fuzz target: the lines of the post log and the moderation log. The input is read as a log:
// each line's time against a calendar model, each post-log entry written and read back; the
// trim of a log keeps exactly the lines that are not too old, byte for byte. Then, as a recipe,
// it makes entries and moderation lines whose time and fields read back.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cgi.h"
#include "common/utctime.h"
#include "fuzz/require.h"
#include "store/files.h"
#include "store/postlog.h"

namespace {

using vrel::fuzz::require;
using vrel::store::PostLogEntry;

constexpr std::int64_t kFirstTime = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastTime = 253402300799;   // 9999-12-31T23:59:59Z

std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The time of "YYYY-MM-DDThh:mm:ssZ": digits only, each field in its range; a day past the
// month's end and a leap second run on into the next day or minute, as the C library counts.
std::optional<std::int64_t> modelTime(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  std::optional<int> year = digits(text.substr(0, 4)), month = digits(text.substr(5, 2)),
                     day = digits(text.substr(8, 2)), hour = digits(text.substr(11, 2)),
                     minute = digits(text.substr(14, 2)), second = digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::chrono::sys_days first = std::chrono::year_month_day{
      std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
      std::chrono::day(1)};
  std::int64_t days = first.time_since_epoch().count() + *day - 1;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    text.remove_prefix(lines.back().size());
  }
  return lines;
}

void checkModLine(std::string_view line) {
  std::optional<vrel::store::ModLogEntry> entry = vrel::store::parseModLogLine(line);
  if (!entry) return;
  std::string again = vrel::store::modLogLine(entry->time, entry->command, entry->bug, entry->count,
                                              entry->target, entry->moderator);
  again.pop_back();
  require(vrel::store::parseModLogLine(again) == entry, "a read moderation line writes back");
}

void checkLine(std::string_view line) {
  checkModLine(line);
  std::string_view first = line.substr(0, line.find('\t'));
  std::optional<std::int64_t> time = vrel::parseUtcText(first);
  require(time == modelTime(first), "a UTC time reads as the calendar counts it");
  require(vrel::store::logLineTime(line) == time, "a log line's time is its first field");
  if (time && *time >= kFirstTime && *time <= kLastTime) {
    require(vrel::parseUtcText(vrel::utcText(*time)) == time, "a time reads back from its text");
  }
  std::optional<PostLogEntry> entry = vrel::store::parsePostLogLine(line);
  if (!entry) return;
  // Five fields, or six with the record's serial (lines written before serials have five).
  const auto tabs = std::count(line.begin(), line.end(), '\t');
  require(tabs == 4 || (tabs == 5 && entry->serial.has_value()), "an entry has five or six fields");
  require(!entry->bug.empty() && entry->key.size() == 16, "an entry has a bug and a key");
  std::string written = vrel::store::postLogLine(*entry);
  require(written.ends_with('\n'), "an entry is written as a whole line");
  written.pop_back();
  require(vrel::store::parsePostLogLine(written) == entry, "an entry reads back as itself");
}

// Runs the trim on the log text and compares the result with the lines it should keep.
void checkTrim(std::string_view text, std::int64_t now, std::int64_t maxAge) {
  const std::string path = vrel::fuzz::scratchFolder() + "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0 && vrel::writeAll(fd, text) && ::close(fd) == 0, "the log can be written");
  std::string expected;
  std::uint64_t dropped = 0;
  for (std::string_view line : splitLines(text)) {
    std::optional<std::int64_t> time = modelTime(line.substr(0, line.find('\t')));
    if (time && *time < now - maxAge) {
      ++dropped;
    } else {
      expected += line;
    }
  }
  std::uint64_t removed = 0;
  std::string error;
  require(vrel::store::trimLog(path, now, maxAge, removed, error), "the trim succeeds");
  std::string kept;
  require(vrel::store::readFile(path, kept), "the trimmed log can be read");
  require(removed == dropped && kept == expected, "the trim drops exactly the old lines");
  ::unlink(path.c_str());
}

std::string field(FuzzedDataProvider& recipe) {
  std::string text = recipe.ConsumeRandomLengthString(20);
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void checkRecipe(FuzzedDataProvider& recipe) {
  PostLogEntry entry;
  entry.time = recipe.ConsumeIntegralInRange<std::int64_t>(kFirstTime, kLastTime);
  entry.address = field(recipe);
  entry.bug = field(recipe) + "1";
  entry.mark = field(recipe);
  entry.key = vrel::store::recordKey(field(recipe));
  std::string line = vrel::store::postLogLine(entry);
  require(vrel::store::logLineTime(line) == entry.time, "an entry's line starts with its time");
  line.pop_back();
  require(vrel::store::parsePostLogLine(line) == entry, "a written entry reads back");

  std::int64_t time = recipe.ConsumeIntegralInRange<std::int64_t>(kFirstTime, kLastTime);
  std::string command = field(recipe);
  std::string bug = field(recipe);
  std::uint64_t count = recipe.ConsumeIntegral<std::uint64_t>();
  std::string mod = vrel::store::modLogLine(time, command, bug, count);
  require(vrel::store::logLineTime(mod) == time, "a moderation line starts with its time");
  std::string expected = vrel::utcText(time) + "\t" + command + "\t" + (bug.empty() ? "-" : bug) +
                         "\t" + std::to_string(count) + "\n";
  require(mod == expected, "a moderation line holds its four fields");
  mod.pop_back();
  std::optional<vrel::store::ModLogEntry> read = vrel::store::parseModLogLine(mod);
  require(!command.empty() ? read.has_value() : true, "a written moderation line reads back");
  if (read) {
    require(read->time == time && read->count == count && read->target.empty(),
            "a moderation line reads back its fields");
  }
  // A mark as the digest gives it: 20 characters of codes 32 to 123, spaces included.
  std::string mark;
  for (int i = 0; i < 20; ++i) mark += static_cast<char>(recipe.ConsumeIntegralInRange(32, 123));
  std::string target = vrel::store::markTarget(mark);
  std::string banned = vrel::store::modLogLine(time, "ban", "-", 1, target);
  banned.pop_back();
  std::optional<vrel::store::ModLogEntry> ban = vrel::store::parseModLogLine(banned);
  require(ban && ban->target == target, "a ban's target reads back exactly, spaces and all");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : splitLines(text)) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    checkLine(line);
  }
  FuzzedDataProvider recipe(data, size);
  // Now and the age from the log's own times, so that both sides of the limit are met.
  std::optional<std::int64_t> firstTime = vrel::store::logLineTime(text);
  std::int64_t now = firstTime ? *firstTime + 3600 : 1767225600;
  checkTrim(text, now, static_cast<std::int64_t>(size % 7200));
  checkRecipe(recipe);
  return 0;
}
