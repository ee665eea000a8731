// SPDX-License-Identifier: MIT
// Stored comments as vrelctl prints them.
#include "tools/shown.h"

#include <optional>

#include "common/entities.h"
#include "common/latin1.h"
#include "common/lines.h"
#include "common/record.h"
#include "common/utctime.h"
#include "store/archive.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::admin {
namespace {

// The bytes of a comment's first line that comments and restore show.
constexpr std::size_t kShownComment = 80;

// Returns the first line of a stored comment (a sent line feed is stored as backslash, n).
std::string firstLine(std::string_view comment) {
  std::string_view line = comment.substr(0, comment.find("\\n"));
  bool cut = line.size() > kShownComment;
  std::string text = shown(line.substr(0, kShownComment));
  if (cut || line.size() < comment.size()) text += " ...";
  return text;
}

}  // namespace

std::string terminalText(std::string_view text) {
  std::string shown;
  for (char c : text) {
    auto code = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += ' ';
    } else if (isDroppedControl(code)) {
      shown += '?';
    } else if (code >= 0xA0) {
      shown += static_cast<char>(0xC0 | (code >> 6));
      shown += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string shown(std::string_view stored) {
  std::string text;
  for (char32_t c : shownText(stored)) {
    if (c == U'\n') {
      text += "\\n";  // one line per record, as the line-feed marker is stored
    } else if (c == U'\t') {
      text += ' ';
    } else if (c <= 0xFF && isDroppedControl(static_cast<unsigned char>(c))) {
      text += '?';
    } else {
      appendUtf8(text, c);
    }
  }
  return text;
}

BugPostLog postLogOf(std::string_view dir, std::string_view bug) {
  BugPostLog entries;
  std::string bytes;
  if (!store::readFile(store::Paths(dir).postLog(), bytes)) return entries;
  forEachLine(bytes, [&](const TextLine& line) {
    std::optional<store::PostLogEntry> entry = store::parsePostLogLine(line.text);
    if (!entry || entry->bug != bug) return;
    if (entry->serial) {
      entries.bySerial[*entry->serial] = *entry;
    } else {
      entries.byKey[entry->key] = *entry;
    }
  });
  return entries;
}

// One line of comments or restore.
std::string recordLine(std::size_t number, const store::Entry& entry, const BugPostLog& log) {
  store::Record fields = store::readRecord(entry.bytes);
  std::string line = std::to_string(number) + "\t" + shown(fields.name) + "\t" +
                     terminalText(store::rawMark(fields.mark)) + "\t" + firstLine(fields.comment);
  const store::PostLogEntry* logged = nullptr;
  if (auto found = log.bySerial.find(entry.serial); found != log.bySerial.end()) {
    // A line of another record that had this serial before a mended sidecar does not count.
    if (found->second.key == store::recordKey(entry.bytes)) logged = &found->second;
  }
  if (logged == nullptr) {
    if (auto found = log.byKey.find(store::recordKey(entry.bytes)); found != log.byKey.end()) {
      logged = &found->second;
    }
  }
  if (logged != nullptr) return line + "\t" + utcText(logged->time) + "\t" + logged->address;
  if (entry.stored) return line + "\t" + utcText(*entry.stored) + "\t-";
  return line + "\t-\t-";
}

}  // namespace vrel::admin
