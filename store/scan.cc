// SPDX-License-Identifier: MIT
// The bug file scanner: the header line by line, then the records by their line feeds.
#include "store/scan.h"

#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/io.h"

namespace vrel::store {

// Finds the header and the records of a bug file from blocks cut anywhere, keeping only the
// header's bytes. feed gives a block to feedHeader until the sixth line feed and passes what
// remains to feedRecords, with size_ as the running file offset that places are computed from.
// finish then judges what the last block left open, so it must follow the last feed. scanFile
// drives feed from a descriptor but leaves finish to its caller.
BugScan::BugScan(ScanDepth depth, RecordSink onRecord)
    : depth_(depth), onRecord_(std::move(onRecord)) {}

void BugScan::startAtRecord(std::uint64_t offset) {
  headerWhole_ = true;
  headerLineFeeds_ = kHeaderLines;
  headerLength_ = offset;
  size_ = offset;
  recordStart_ = offset;
}

void BugScan::feedHeader(std::string_view& bytes) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      header_.append(bytes);
      bytes = {};
      return;
    }
    std::size_t line = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
    header_.append(bytes.substr(0, line));
    bytes.remove_prefix(line);
    // For a header of 38 bytes, headerLength_ and recordStart_ both become 38, and the bytes left
    // in the view are the first record's.
    if (++headerLineFeeds_ == kHeaderLines) {
      headerWhole_ = true;
      headerLength_ = header_.size();
      recordStart_ = headerLength_;
      return;
    }
  }
}

void BugScan::feedRecords(std::string_view bytes) {
  if (depth_ == ScanDepth::kCount) {
    lineFeeds_ += countLineFeeds(bytes.data(), bytes.size());
    return;
  }
  // The file offset of bytes' first byte.
  const std::uint64_t base = size_;
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  while (at < end) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
    ++lineFeeds_;
    // The count outlives the call, so a record begun in one block is completed by a later one.
    if (++recordLineFeeds_ < kRecordLineFeeds) continue;
    std::uint64_t next = base + static_cast<std::uint64_t>(at - bytes.data());
    // With the header ending at 38 and a record of 30 bytes, next is 68 and the span is offset 38,
    // length 30.
    RecordSpan span{records_++, recordStart_, next - recordStart_, kRecordLineFeeds, true};
    if (onRecord_) onRecord_(span);
    recordStart_ = next;
    recordLineFeeds_ = 0;
  }
}

void BugScan::feed(std::string_view bytes) {
  // An empty block must not change endsInLineFeed_, and back() of an empty view is undefined.
  if (bytes.empty()) return;
  endsInLineFeed_ = bytes.back() == '\n';
  if (!headerWhole_) {
    std::size_t before = bytes.size();
    feedHeader(bytes);
    size_ += before - bytes.size();
    lineFeeds_ = static_cast<std::uint64_t>(headerLineFeeds_);
  }
  if (bytes.empty() || depth_ == ScanDepth::kHeader) {
    size_ += bytes.size();
    return;
  }
  feedRecords(bytes);
  // Added only now, because feedRecords takes size_ as the offset of the block's first byte.
  size_ += bytes.size();
}

void BugScan::finish() {
  int count = 0;
  std::array<std::string_view, kHeaderLines> lines = splitHeader(header_, &count);
  headerLineCount_ = headerWhole_ && header_.empty() ? kHeaderLines : count;
  // The status counts only with its line feed, since a cut line might have gone on.
  removed_ = headerLineFeeds_ >= 2 && lines[1] == kRemovedStatus;
  if (!headerWhole_ || depth_ == ScanDepth::kHeader) return;
  bool rest = size_ > headerLength_;
  if (depth_ == ScanDepth::kCount) {
    std::uint64_t after = lineFeeds_ - static_cast<std::uint64_t>(kHeaderLines);
    records_ = after / kRecordLineFeeds;
    // Nine line feeds after the header make two records and a torn one. A lone "x" leaves no
    // remainder, so the last byte is checked too.
    tailWhole_ = !rest || (after % kRecordLineFeeds == 0 && endsInLineFeed_);
    return;
  }
  if (size_ > recordStart_) {
    int held = recordLineFeeds_ + (endsInLineFeed_ ? 0 : 1);
    torn_ = RecordSpan{records_, recordStart_, size_ - recordStart_, held, false};
  }
  tailWhole_ = !torn_;
}

std::array<std::string_view, kHeaderLines> BugScan::headerLines() const {
  return splitHeader(header_);
}

std::array<std::string_view, kHeaderLines> splitHeader(std::string_view bytes, int* count) {
  std::array<std::string_view, kHeaderLines> lines;
  std::size_t at = 0;
  int held = 0;
  // Stopping at the end of the bytes keeps a final line feed from adding an empty line: "a\nb\n"
  // holds two.
  while (held < kHeaderLines && at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      lines[static_cast<std::size_t>(held++)] = bytes.substr(at);
      break;
    }
    lines[static_cast<std::size_t>(held++)] = bytes.substr(at, lf - at);
    at = lf + 1;
  }
  if (count != nullptr) *count = held;
  return lines;
}

bool scanFile(int fd, std::uint64_t from, BugScan& scan, std::span<char> buffer,
              bool shortReadEnds) {
  for (std::uint64_t at = from; scan.wantsMore();) {
    ssize_t n = readSomeAt(fd, buffer.data(), buffer.size(), at);
    if (n < 0) return false;
    if (n == 0) return true;
    scan.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
    // Tested after the feed, so the short block's bytes are not lost. With a 16-byte buffer, 40
    // bytes end at the third read, while 32 still need the read that returns 0.
    if (shortReadEnds && static_cast<std::size_t>(n) < buffer.size()) return true;
  }
  return true;
}

}  // namespace vrel::store
