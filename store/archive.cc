// SPDX-License-Identifier: MIT
#include "store/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/cgi.h"
#include "store/locked.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::store {
namespace {

constexpr std::string_view kArchiveMagic = "vrel-archive 1\n";
constexpr std::string_view kTempSuffix = ".new";

bool readUnsigned(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Returns the text of line n (from 1) of an archive, for error messages.
std::string atLine(std::int64_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

std::optional<BugText> splitBug(std::string_view bytes, std::int64_t* line) {
  BugText bug;
  std::size_t at = 0;
  for (int i = 0; i < kHeaderLines; ++i) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      if (line != nullptr) *line = i + 1;
      return std::nullopt;
    }
    at = lf + 1;
  }
  bug.header = std::string(bytes.substr(0, at));
  std::int64_t lineNo = kHeaderLines;
  while (at < bytes.size()) {
    if (bytes[at] != '\n') {
      if (line != nullptr) *line = lineNo + 1;
      return std::nullopt;
    }
    std::size_t end = at;
    for (int i = 0; i < kRecordLineFeeds; ++i) {
      end = bytes.find('\n', i == 0 ? end : end + 1);
      if (end == std::string_view::npos) {
        if (line != nullptr) *line = lineNo + 1;
        return std::nullopt;
      }
    }
    bug.records.emplace_back(bytes.substr(at, end + 1 - at));
    at = end + 1;
    lineNo += kRecordLineFeeds;
  }
  return bug;
}

std::string joinBug(const BugText& bug) {
  std::string bytes = bug.header;
  for (const std::string& record : bug.records) bytes += record;
  return bytes;
}

RecordFields recordFields(std::string_view record) {
  RecordFields fields;
  std::string_view rest = record.substr(std::min<std::size_t>(1, record.size()));
  std::string_view* slots[] = {&fields.name, &fields.mark, &fields.comment};
  for (std::string_view* slot : slots) {
    std::size_t lf = rest.find('\n');
    *slot = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return fields;
}

std::string decodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
      {"&quot;", '"'}, {"&#39;", '\''}, {"&#92;", '\\'}};
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          decoded += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) decoded += text[i++];
  }
  return decoded;
}

std::string rawMark(std::string_view storedMark) {
  if (storedMark.size() == kDigestLength) return std::string(storedMark);
  return decodeEntities(storedMark);
}

std::vector<std::string> headerLines(std::string_view header) {
  std::vector<std::string> lines(static_cast<std::size_t>(kHeaderLines));
  for (std::size_t i = 0; i < lines.size() && !header.empty(); ++i) {
    std::size_t lf = header.find('\n');
    lines[i] = header.substr(0, lf);
    header.remove_prefix(lf == std::string_view::npos ? header.size() : lf + 1);
  }
  return lines;
}

bool isRemoved(std::string_view header) { return headerLines(header)[1] == kRemovedStatus; }

std::string removedHeader(std::string_view header) {
  std::vector<std::string> old = headerLines(header);
  std::string lines[] = {
      std::string(kRemovedTitle), std::string(kRemovedStatus), "", "", old[4], ""};
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string archiveText(const std::vector<ArchivedRecord>& records) {
  std::string text(kArchiveMagic);
  for (const ArchivedRecord& record : records) {
    text += std::to_string(record.position) + " " + utcText(record.hidden) + " " +
            std::to_string(record.bytes.size()) + "\n";
    text += record.bytes;
  }
  return text;
}

ParsedArchive parseArchive(std::string_view text) {
  ParsedArchive parsed;
  if (!text.starts_with(kArchiveMagic)) {
    parsed.error = atLine(1, "not a moderation archive (no \"vrel-archive 1\" line)");
    return parsed;
  }
  std::size_t at = kArchiveMagic.size();
  std::int64_t line = 2;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      parsed.error = atLine(line, "the entry line has no line feed");
      return parsed;
    }
    std::string_view head = text.substr(at, lf - at);
    std::size_t s1 = head.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : head.find(' ', s1 + 1);
    ArchivedRecord record;
    std::uint64_t length = 0;
    std::optional<std::int64_t> hidden;
    if (s2 != std::string_view::npos) hidden = parseUtcText(head.substr(s1 + 1, s2 - s1 - 1));
    if (s2 == std::string_view::npos || !readUnsigned(head.substr(0, s1), record.position) ||
        !hidden || !readUnsigned(head.substr(s2 + 1), length)) {
      parsed.error = atLine(line, "expected \"POSITION TIME LENGTH\"");
      return parsed;
    }
    record.hidden = *hidden;
    at = lf + 1;
    if (length > text.size() - at) {
      parsed.error = atLine(line, "the record is cut short");
      return parsed;
    }
    record.bytes = std::string(text.substr(at, length));
    if (!splitBug(std::string(kHeaderLines, '\n') + record.bytes) ||
        std::count(record.bytes.begin(), record.bytes.end(), '\n') != kRecordLineFeeds) {
      parsed.error = atLine(line, "not one comment record of four lines");
      return parsed;
    }
    if (!parsed.records.empty() && record.position <= parsed.records.back().position) {
      parsed.error = atLine(line, "positions out of order");
      return parsed;
    }
    at += length;
    line += 1 + kRecordLineFeeds;
    parsed.records.push_back(std::move(record));
  }
  return parsed;
}

Sequence mergeSequence(const std::vector<std::string>& records,
                       const std::vector<ArchivedRecord>& archived) {
  Sequence sequence;
  std::size_t v = 0;
  std::size_t a = 0;
  while (v < records.size() || a < archived.size()) {
    std::uint64_t place = sequence.items.size();
    if (a < archived.size() && (archived[a].position <= place || v == records.size())) {
      const ArchivedRecord& record = archived[a++];
      // A record left in the file by a rewrite that ended early: the file's copy stands next.
      if (v < records.size() && records[v] == record.bytes) {
        ++sequence.doubles;
        continue;
      }
      sequence.items.push_back({true, record.hidden, record.bytes});
    } else {
      sequence.items.push_back({false, 0, records[v++]});
    }
  }
  return sequence;
}

std::vector<std::string> visibleRecords(const std::vector<SequenceItem>& items) {
  std::vector<std::string> records;
  for (const SequenceItem& item : items) {
    if (!item.hidden) records.push_back(item.bytes);
  }
  return records;
}

std::vector<ArchivedRecord> hiddenRecords(const std::vector<SequenceItem>& items) {
  std::vector<ArchivedRecord> records;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].hidden) records.push_back({i, items[i].hiddenAt, items[i].bytes});
  }
  return records;
}

std::string archivePath(std::string_view dir, std::string_view id) {
  std::string path(dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += kArchiveName;
  path += '/';
  path += id;
  return path;
}

std::string archivedBugPath(std::string_view dir, std::string_view id) {
  return archivePath(dir, id) + ".bug";
}

bool writeDurably(const std::string& path, std::string_view bytes, std::string& error) {
  std::string temp = path + std::string(kTempSuffix);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = temp + ": cannot be made: " + std::strerror(errno);
    return false;
  }
  bool written = writeAll(fd, bytes);
  if (!written) error = temp + ": cannot be written: " + std::strerror(errno);
  if (written && ::fsync(fd) != 0) {
    error = temp + ": cannot be synced: " + std::strerror(errno);
    written = false;
  }
  if (::close(fd) != 0 && written) {
    error = temp + ": cannot be closed: " + std::strerror(errno);
    written = false;
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot be replaced: " + std::strerror(errno);
    written = false;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return false;
  }
  if (!syncDirectoryOf(path)) {
    error = path + ": its directory cannot be synced: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vrel::store
