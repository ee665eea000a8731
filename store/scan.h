// SPDX-License-Identifier: MIT
// The one scanner of a bug file's bytes (the format is store/bugfile.h's), fed a block at a
// time, so that reading a bug of 100 MB costs one block of memory: the header's bytes, how many
// line feeds, each whole record's place and the torn tail. Every reader of the format drives
// it, through readBugFile for bytes held whole or scanFile for an open file.
//
// How deep it looks is chosen up front: the header alone (the feed's entries), the header and
// the line feeds counted (the bug list, at the speed of a line count), or every record's place
// (the tail before an append, and readBugFile).
#ifndef VREL_STORE_SCAN_H_
#define VREL_STORE_SCAN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/store.h"

namespace vrel::store {

// A comment record's place in the file.
struct RecordSpan {
  std::uint64_t index = 0;   // from 0, among the file's records
  std::uint64_t offset = 0;  // of its first byte in the file
  std::uint64_t length = 0;  // its bytes, line feeds included
  // How many of its lines the bytes hold, an unfinished last one counted: 4 for a whole record.
  int lines = 0;
  bool whole = false;  // true when it has its four line feeds
};

enum class ScanDepth {
  kHeader,   // stops wanting bytes once the header is whole
  kCount,    // the header, then line feeds counted: no record's place, no torn record's
  kRecords,  // the header, then each record's place
};

class BugScan {
 public:
  using RecordSink = std::function<void(const RecordSpan&)>;

  // A scan from the file's first byte; at kRecords, onRecord (when set) is given each whole
  // record as soon as its last line feed is fed.
  explicit BugScan(ScanDepth depth, RecordSink onRecord = {});

  // Makes the scan start at the first byte of a record at offset, after a header known whole;
  // the header's bytes and the line feeds before offset are then unknown (empty, 0). Call
  // before the first feed.
  void startAtRecord(std::uint64_t offset);

  // Takes the next bytes of the file.
  void feed(std::string_view bytes);
  // False once more bytes cannot change what the depth asked for.
  bool wantsMore() const { return depth_ != ScanDepth::kHeader || !headerWhole_; }
  // Ends the scan: the results below hold from here on.
  void finish();

  // The header's bytes, line feeds included; all the bytes when it has fewer than six lines.
  const std::string& header() const { return header_; }
  // The header's six lines, without their line feeds (views into header()); lines it lacks
  // are empty.
  std::array<std::string_view, kHeaderLines> headerLines() const;
  // How many header lines the bytes hold, an unfinished last one counted.
  int headerLineCount() const { return headerLineCount_; }
  bool headerWhole() const { return headerWhole_; }
  // Bytes of the header: all the bytes when it is not whole.
  std::uint64_t headerLength() const { return headerWhole_ ? headerLength_ : size_; }
  bool removed() const { return removed_; }
  // Bytes fed, from the start (or from the record of startAtRecord).
  std::uint64_t size() const { return size_; }
  // Line feeds of the bytes fed (from the record of startAtRecord on).
  std::uint64_t lineFeeds() const { return lineFeeds_; }
  // Whole records; at kHeader, 0.
  std::uint64_t records() const { return records_; }
  // True when the header is whole and no record is torn; at kHeader, unknown (false).
  bool tailWhole() const { return tailWhole_; }
  // At kRecords, the unfinished record after the whole ones, if any.
  const std::optional<RecordSpan>& torn() const { return torn_; }
  // At kRecords, the bytes of the header and the whole records: what stays when a torn record
  // is cut off; all the bytes when the header is not whole.
  std::uint64_t wholeLength() const { return torn_ ? torn_->offset : size_; }

 private:
  void feedHeader(std::string_view& bytes);
  void feedRecords(std::string_view bytes);

  ScanDepth depth_;
  RecordSink onRecord_;
  std::string header_;
  int headerLineFeeds_ = 0;
  int headerLineCount_ = 0;
  bool headerWhole_ = false;
  std::uint64_t headerLength_ = 0;
  bool removed_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t lineFeeds_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t recordStart_ = 0;
  int recordLineFeeds_ = 0;
  bool endsInLineFeed_ = false;
  bool tailWhole_ = false;
  std::optional<RecordSpan> torn_;
};

// Returns the lines of a header's bytes (or of any start of a bug file), each without its line
// feed, up to six; lines they lack are empty. count (when set) gets how many they hold, an
// unfinished last one counted.
std::array<std::string_view, kHeaderLines> splitHeader(std::string_view bytes,
                                                       int* count = nullptr);

// Feeds scan the bytes of fd from offset from on, a buffer's worth at a time, until the file's
// end or until the scan wants no more; does not finish it. With shortReadEnds, a read that
// fills less than the buffer is taken for the end, as it is of a regular file, which saves the
// read that would return 0. Returns false with errno set when a read failed.
bool scanFile(int fd, std::uint64_t from, BugScan& scan, std::span<char> buffer,
              bool shortReadEnds = false);

}  // namespace vrel::store

#endif  // VREL_STORE_SCAN_H_
