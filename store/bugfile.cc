// SPDX-License-Identifier: MIT
#include "store/bugfile.h"

#include <span>

#include "common/entities.h"
#include "common/utctime.h"
#include "store/scan.h"

namespace vrel::store {
namespace {

// Reads up to lines.size() lines of bytes from at on, each without its line feed, and moves at
// past them. Returns how many there were, an unfinished last one counted; whole is true when
// all lines.size() of them ended in a line feed.
int readLines(std::string_view bytes, std::size_t& at, std::span<std::string_view> lines,
              bool& whole) {
  std::size_t count = 0;
  whole = true;
  // Entries past the last line found are left as the caller set them.
  while (count < lines.size() && at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      lines[count++] = bytes.substr(at);
      at = bytes.size();
      whole = false;
      break;
    }
    lines[count++] = bytes.substr(at, lf - at);
    at = lf + 1;
  }
  // Needed when the bytes end right after a line feed but too early: "\nAnn\nm\n" leaves the loop
  // with whole still true and a count of 3, not 4.
  whole = whole && count == lines.size();
  return static_cast<int>(count);
}

// Reads the record at offset.
void readRecordAt(std::string_view bytes, std::size_t offset, Record& record) {
  // The views start out empty, so lines that the bytes lack read as empty.
  std::array<std::string_view, kRecordLineFeeds> lines;
  std::size_t at = offset;
  record.lines = readLines(bytes, at, lines, record.whole);
  record.opening = lines[0];
  record.name = lines[1];
  record.mark = lines[2];
  record.comment = lines[3];
  record.offset = offset;
  record.length = at - offset;
}

}  // namespace

// BugScan decides where records begin and end, and readRecordAt then splits each one into lines.
// All bytes are fed in one go, so the scan's offsets can be used directly in bytes.
BugFile readBugFile(std::string_view bytes) {
  BugFile file;
  BugScan scan(ScanDepth::kRecords, [&](const RecordSpan& span) {
    Record record;
    readRecordAt(bytes, static_cast<std::size_t>(span.offset), record);
    record.index = static_cast<std::size_t>(span.index);
    file.records.push_back(record);
  });
  scan.feed(bytes);
  scan.finish();
  file.headerLength = static_cast<std::size_t>(scan.headerLength());
  file.header = splitHeader(bytes.substr(0, file.headerLength), &file.headerLines);
  file.headerWhole = scan.headerWhole();
  file.removed = scan.removed();
  // Kept apart from records, so that code walking records meets only whole ones.
  if (const std::optional<RecordSpan>& torn = scan.torn()) {
    Record record;
    readRecordAt(bytes, static_cast<std::size_t>(torn->offset), record);
    record.index = static_cast<std::size_t>(torn->index);
    file.torn = record;
  }
  file.tailWhole = scan.tailWhole();
  file.wholeLength = static_cast<std::size_t>(scan.wholeLength());
  return file;
}

std::optional<std::size_t> headerLength(std::string_view bytes) {
  BugScan scan(ScanDepth::kHeader);
  scan.feed(bytes);
  if (!scan.headerWhole()) return std::nullopt;
  return static_cast<std::size_t>(scan.headerLength());
}

bool isRemoved(std::string_view head) {
  BugScan scan(ScanDepth::kHeader);
  scan.feed(head);
  scan.finish();
  return scan.removed();
}

// Bytes after the fourth line are ignored and the opening line is not checked. A caller that needs
// exactly one sound record must compare length and opening itself, as parseArchive does.
Record readRecord(std::string_view bytes) {
  Record record;
  readRecordAt(bytes, 0, record);
  return record;
}

// Stricter than readBugFile, because a rewrite must not carry on from a damaged file. On success
// line is left untouched.
std::optional<BugText> splitBug(std::string_view bytes, std::int64_t* line) {
  BugFile file = readBugFile(bytes);
  // The first line of the first record that is not sound, counted from 1.
  auto faultAt = [&](std::int64_t lineNo) {
    if (line != nullptr) *line = lineNo;
    return std::nullopt;
  };
  if (!file.headerWhole) {
    bool unfinished = !bytes.empty() && !bytes.ends_with('\n');
    // An unfinished line is itself the fault, otherwise it is the first line lacking:
    // "t\nopen\nrep" and "t\nopen\n" both give 3.
    return faultAt(file.headerLines - (unfinished ? 1 : 0) + 1);
  }
  BugText bug;
  bug.header = std::string(bytes.substr(0, file.headerLength));
  for (const Record& record : file.records) {
    if (!record.opening.empty()) {
      return faultAt(kHeaderLines + static_cast<std::int64_t>(record.index) * kRecordLineFeeds + 1);
    }
    bug.records.emplace_back(bytes.substr(record.offset, record.length));
  }
  if (file.torn) {
    // Names the line where the torn record starts, not the one where it breaks off.
    return faultAt(kHeaderLines + static_cast<std::int64_t>(file.torn->index) * kRecordLineFeeds +
                   1);
  }
  return bug;
}

// Adds no line feeds: the header and each record must bring their own. Unedited parts from
// splitBug give the same bytes back.
std::string joinBug(const BugText& bug) {
  std::string bytes = bug.header;
  for (const std::string& record : bug.records) bytes += record;
  return bytes;
}

// The result has kHeaderLines entries even for a short header, which is why removedHeader can take
// old[4] unchecked.
std::vector<std::string> headerLines(std::string_view header) {
  std::array<std::string_view, kHeaderLines> lines = splitHeader(header);
  return {lines.begin(), lines.end()};
}

std::string filingDate(std::int64_t seconds) { return utcText(seconds).substr(0, kUtcDateLength); }

std::string bugHeader(const HeaderFields& fields, std::int64_t filed) {
  // Kept in a named string because the list below holds only views; a temporary would be gone
  // before the loop reads it.
  const std::string date = filingDate(filed);
  std::string header;
  for (std::string_view line : {fields.title, fields.status, fields.reporter, fields.component,
                                std::string_view(date), fields.details}) {
    // The fields go in as they are, so a line feed inside one would shift every later header line
    // and the records after it.
    header += line;
    header += '\n';
  }
  return header;
}

std::string removedHeader(std::string_view header) {
  std::vector<std::string> old = headerLines(header);
  // Still six lines, so the comment records that follow keep their place in the file's layout.
  std::string lines[] = {
      std::string(kRemovedTitle), std::string(kRemovedStatus), "", "", old[4], ""};
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string rawMark(std::string_view storedMark) {
  // A mark in which nothing needed escaping also has this length, and is the same in both forms,
  // so the length is enough to choose.
  if (storedMark.size() == kDigestLength) return std::string(storedMark);
  return unescapeMark(storedMark);
}

}  // namespace vrel::store
