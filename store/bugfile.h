// SPDX-License-Identifier: MIT
// The one reader of a bug file's records, for every program and command that parses them.
//
// A bug file is a header of six lines (title, status, reporter, component, date, details), each
// ended by a line feed, then comment records of four lines each: an empty line, the name, the
// mark and the comment, as common/entities.h stores them. A bug is removed when its second line
// is exactly "removed". The tail is whole when the line feeds after the header are a multiple of
// four and the last byte is a line feed; otherwise its last record is unfinished (torn): readers
// leave it out, as if it had not been appended yet, and an appender may cut it off at the length
// of the whole part.
#ifndef VREL_STORE_BUGFILE_H_
#define VREL_STORE_BUGFILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vrel::store {

// One comment record: its lines as stored, without their line feeds (views into the bytes
// read), and its place in the file.
struct Record {
  std::string_view opening;  // empty in a sound record
  std::string_view name;
  std::string_view mark;
  std::string_view comment;
  std::size_t index = 0;   // from 0, among the file's records
  std::size_t offset = 0;  // of its first byte in the file
  std::size_t length = 0;  // its bytes, line feeds included
  // How many of its lines the bytes hold, an unfinished last one counted: 4 for a whole record;
  // the lines past it are empty.
  int lines = 0;
  // True when it has its four line feeds.
  bool whole = false;
};

// A bug file's bytes as read.
struct BugFile {
  // The six header lines, without their line feeds; the lines the bytes lack are empty.
  std::array<std::string_view, kHeaderLines> header;
  // How many header lines the bytes hold, an unfinished last one counted.
  int headerLines = 0;
  // True when the header has its six line feeds.
  bool headerWhole = false;
  // Bytes of the header, its line feeds included.
  std::size_t headerLength = 0;
  // The whole records, in order.
  std::vector<Record> records;
  // The unfinished record after them, if any.
  std::optional<Record> torn;
  bool removed = false;
  // True when the header is whole and no record is torn.
  bool tailWhole = false;
  // Bytes of the header and the whole records: what stays when a torn record is cut off. A
  // header of fewer than six lines is no torn record: then the length of all the bytes.
  std::size_t wholeLength = 0;
};

// Returns the parts of a bug file's bytes (or of any start of them, for the header alone). Any
// bytes are taken; the result points into them.
BugFile readBugFile(std::string_view bytes);

// Returns the length of the six header lines at the start of bytes (a bug file's bytes or a
// start of them), line feeds included; nothing when it has fewer.
std::optional<std::size_t> headerLength(std::string_view bytes);

// Returns true when head (a bug file's bytes or a start of them holding its first two lines)
// says the bug was removed: its second line, ended by its line feed, is "removed".
bool isRemoved(std::string_view head);

// Returns the record that bytes hold alone, read as a bug file's record is.
Record readRecord(std::string_view bytes);

// A sound bug file's parts as owned strings, for rewriting: the six header lines with their
// line feeds, and the comment records ("\n<name>\n<mark>\n<comment>\n" each).
struct BugText {
  std::string header;
  std::vector<std::string> records;
};

// Returns the bug file's parts; nothing when its header has fewer than six lines, a record does
// not open with an empty line or the tail is not whole (line 1 of the fault then goes in line).
std::optional<BugText> splitBug(std::string_view bytes, std::int64_t* line = nullptr);

// Returns the bug file of parts.
std::string joinBug(const BugText& bug);

// Returns the header's six lines (each without its line feed); lines it lacks are empty.
std::vector<std::string> headerLines(std::string_view header);

// The lines of a bug's header as it is filed, each as stored and without its line feed.
struct HeaderFields {
  std::string_view title;
  std::string_view status = kOpenStatus;
  std::string_view reporter;
  std::string_view component;
  std::string_view details;
};

// Returns the UTC calendar date (YYYY-MM-DD) of a time in seconds since 1970: the header's
// date line of a bug filed then.
std::string filingDate(std::int64_t seconds);

// Returns the six header lines of a bug filed at filed (seconds since 1970), each ended by a
// line feed: title, status, reporter, component, filingDate(filed), details. The one writer of
// a new bug's header, for the web form, vrelctl new and an approved held bug.
std::string bugHeader(const HeaderFields& fields, std::int64_t filed);

// Returns the header that stands in for a removed bug: title "(removed)", status "removed",
// the date line kept, the other lines empty.
std::string removedHeader(std::string_view header);

// Returns a record's mark as the digest gave it: a stored mark of 20 characters is the raw form
// (records written before marks were escaped); a longer one has its entities decoded.
std::string rawMark(std::string_view storedMark);

}  // namespace vrel::store

#endif  // VREL_STORE_BUGFILE_H_
