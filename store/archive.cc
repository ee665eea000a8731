// SPDX-License-Identifier: MIT
#include "store/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/cgi.h"
#include "common/utctime.h"
#include "store/locked.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Turns hidden comment records into archive text and back, and merges them with a bug file's
// records into one sequence. The path is a round trip: parseArchive reads the archive,
// mergeSequence puts its records back among the file's, and visibleRecords and hiddenRecords split
// the sequence again for the two files. Positions tie the steps together: they count places in the
// merged sequence, and they must rise strictly or parseArchive refuses the text.
constexpr std::string_view kArchiveMagic = "vrel-archive 1\n";

// The whole text must be digits: from_chars takes no sign for an unsigned type, stops early at
// "12x" and reports overflow. value may have changed even when the result is false.
bool readUnsigned(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Returns the text of line n (from 1) of an archive, for error messages.
std::string atLine(std::int64_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

// The length lets a reader step over the line feeds inside a record: "\nAnn\nm\nHi\n" is written
// with length 10. The order is not checked here, so the caller must pass rising positions.
std::string archiveText(const std::vector<ArchivedRecord>& records) {
  std::string text(kArchiveMagic);
  for (const ArchivedRecord& record : records) {
    text += std::to_string(record.position) + " " + utcText(record.hidden) + " " +
            std::to_string(record.bytes.size()) + "\n";
    text += record.bytes;
  }
  return text;
}

// Stops at the first fault. The records read before it stay in the result, so a caller must look
// at error before using them. The first line alone is a sound, empty archive.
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
    // A missing first space makes s2 npos too, so the one test of s2 below covers both and guards
    // the substr calls after it.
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
    // Compared with the bytes left rather than as at + length, which could wrap round for a huge
    // length.
    if (length > text.size() - at) {
      parsed.error = atLine(line, "the record is cut short");
      return parsed;
    }
    record.bytes = std::string(text.substr(at, length));
    // readRecord stops after four lines, so a shorter fields.length means extra bytes follow the
    // record. The fields are views into record.bytes and must not be used after the move below.
    Record fields = readRecord(record.bytes);
    if (!fields.whole || fields.length != record.bytes.size() || !fields.opening.empty()) {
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
    // An archived record goes in once its position is reached: file records A, C and archived B at
    // 1 give A, B, C. When the file's records run out, the remaining archived ones follow in
    // order, whatever their positions, so none is lost.
    if (a < archived.size() && (archived[a].position <= place || v == records.size())) {
      const ArchivedRecord& record = archived[a++];
      // A record left in the file by a rewrite that ended early: the file's copy stands next.
      if (v < records.size() && records[v] == record.bytes) {
        // Nothing is pushed, so the place stays the same: with A, B, C in the file and B archived
        // at 1, the next turn takes the file's B as visible.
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
    // The position is the index among all items, visible ones included: if the second and fourth
    // of four are hidden, they get 1 and 3.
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

std::string tornPath(std::string_view dir, std::string_view id) {
  return archivePath(dir, id) + std::string(kTornSuffix);
}

}  // namespace vrel::store
