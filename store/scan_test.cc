// SPDX-License-Identifier: MIT
// Tests of the bug file scanner: the same answer however the bytes are cut into blocks, at each
// depth, torn at every byte of a record, and read from a file through a small buffer.
#include "store/scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cgi.h"
#include "gtest/gtest.h"
#include "store/bugfile.h"

namespace vrel::store {
namespace {

const std::string kHeader = "title\nopen\nme\npart\n2026-12-22\ndetails\n";
const std::string kRecord = "\nann\n12345678901234567890\none\n";

// What a scan found, as one comparable value.
struct Found {
  std::string header;
  int headerLines = 0;
  bool headerWhole = false;
  std::uint64_t headerLength = 0;
  bool removed = false;
  std::uint64_t lineFeeds = 0;
  std::uint64_t records = 0;
  bool tailWhole = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // offset, length
  std::optional<std::pair<std::uint64_t, int>> torn;           // offset, lines
  std::uint64_t wholeLength = 0;
  bool operator==(const Found&) const = default;
};

// Scans bytes at depth, fed in pieces of at most block bytes (0: at once).
Found scan(std::string_view bytes, ScanDepth depth, std::size_t block = 0) {
  Found found;
  BugScan scan(depth, [&](const RecordSpan& span) {
    EXPECT_EQ(span.index, found.spans.size());
    EXPECT_TRUE(span.whole);
    found.spans.emplace_back(span.offset, span.length);
  });
  for (std::size_t at = 0; at < bytes.size(); at += block == 0 ? bytes.size() : block) {
    scan.feed(bytes.substr(at, block == 0 ? bytes.size() : block));
  }
  scan.finish();
  found.header = scan.header();
  found.headerLines = scan.headerLineCount();
  found.headerWhole = scan.headerWhole();
  found.headerLength = scan.headerLength();
  found.removed = scan.removed();
  found.lineFeeds = scan.lineFeeds();
  found.records = scan.records();
  found.tailWhole = scan.tailWhole();
  if (scan.torn()) found.torn = {scan.torn()->offset, scan.torn()->lines};
  found.wholeLength = scan.wholeLength();
  return found;
}

TEST(BugScanTest, TableOfFiles) {
  const std::string removed = "(removed)\nremoved\n\n\n2026-12-22\n\n";
  struct Case {
    std::string what;
    std::string bytes;
    std::size_t headerLength;
    int headerLines;
    std::size_t records;
    bool tailWhole;
    std::optional<std::pair<std::uint64_t, int>> torn;
    bool removed = false;
  } cases[] = {
      {"empty", "", 0, 0, 0, false, std::nullopt},
      {"header cut in its third line", "t\ns\nme", 6, 3, 0, false, std::nullopt},
      {"five lines", "t\ns\nr\nc\nd\n", 10, 5, 0, false, std::nullopt},
      {"header only", kHeader, kHeader.size(), 6, 0, true, std::nullopt},
      {"records", kHeader + kRecord + kRecord, kHeader.size(), 6, 2, true, std::nullopt},
      {"torn after a record", kHeader + kRecord + "\nbo", kHeader.size(), 6, 1, false,
       std::pair<std::uint64_t, int>{kHeader.size() + kRecord.size(), 2}},
      {"bytes without a line feed", kHeader + "x", kHeader.size(), 6, 0, false,
       std::pair<std::uint64_t, int>{kHeader.size(), 1}},
      {"carriage returns are bytes of the lines",
       "t\r\ns\r\nr\r\nc\r\nd\r\ne\r\n\r\nn\r\nm\r\nc\r\n", 18, 6, 1, true, std::nullopt},
      {"removed", removed, removed.size(), 6, 0, true, std::nullopt, true},
      {"removed cut after its status", "(removed)\nremoved\n", 18, 2, 0, false, std::nullopt, true},
      {"status removed without its line feed", "(removed)\nremoved", 17, 2, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Found whole = scan(c.bytes, ScanDepth::kRecords);
    EXPECT_EQ(whole.headerLength, c.headerLength) << c.what;
    EXPECT_EQ(whole.headerLines, c.headerLines) << c.what;
    EXPECT_EQ(whole.records, c.records) << c.what;
    EXPECT_EQ(whole.spans.size(), c.records) << c.what;
    EXPECT_EQ(whole.tailWhole, c.tailWhole) << c.what;
    EXPECT_EQ(whole.torn, c.torn) << c.what;
    EXPECT_EQ(whole.removed, c.removed) << c.what;
    EXPECT_EQ(whole.wholeLength, c.torn ? c.torn->first : c.bytes.size()) << c.what;
    EXPECT_EQ(whole.lineFeeds,
              static_cast<std::uint64_t>(std::count(c.bytes.begin(), c.bytes.end(), '\n')))
        << c.what;
    // Every cut into blocks gives the same, down to one byte a block, and so does a count.
    for (std::size_t block = 1; block <= c.bytes.size(); ++block) {
      EXPECT_EQ(scan(c.bytes, ScanDepth::kRecords, block), whole) << c.what << ", block " << block;
      Found counted = scan(c.bytes, ScanDepth::kCount, block);
      EXPECT_EQ(counted.records, whole.records) << c.what << ", block " << block;
      EXPECT_EQ(counted.tailWhole, whole.tailWhole) << c.what << ", block " << block;
      EXPECT_EQ(counted.lineFeeds, whole.lineFeeds) << c.what << ", block " << block;
      EXPECT_EQ(counted.header, whole.header) << c.what << ", block " << block;
    }
  }
}

// A file torn at every byte of its last record: the whole part stays, the rest is the torn
// record with as many lines as it holds, and the one reader says the same.
TEST(BugScanTest, TornAtEveryByteOfARecord) {
  const std::string whole = kHeader + kRecord;
  for (std::size_t cut = 0; cut <= kRecord.size(); ++cut) {
    std::string bytes = whole + kRecord.substr(0, cut);
    std::string piece = kRecord.substr(0, cut);
    auto lines = static_cast<int>(std::count(piece.begin(), piece.end(), '\n'));
    if (!piece.empty() && !piece.ends_with('\n')) ++lines;
    bool torn = cut > 0 && cut < kRecord.size();
    Found found = scan(bytes, ScanDepth::kRecords, 7);
    EXPECT_EQ(found.records, cut == kRecord.size() ? 2u : 1u) << cut;
    EXPECT_EQ(found.tailWhole, !torn) << cut;
    EXPECT_EQ(found.wholeLength, torn ? whole.size() : bytes.size()) << cut;
    if (torn) {
      EXPECT_EQ(found.torn, (std::pair<std::uint64_t, int>{whole.size(), lines})) << cut;
    }
    EXPECT_EQ(scan(bytes, ScanDepth::kCount, 7).tailWhole, !torn) << cut;
    BugFile file = readBugFile(bytes);
    EXPECT_EQ(file.wholeLength, found.wholeLength) << cut;
    EXPECT_EQ(file.torn.has_value(), torn) << cut;
    if (torn) {
      EXPECT_EQ(file.torn->lines, lines) << cut;
    }
  }
}

TEST(BugScanTest, HeaderDepthStopsAtTheHeader) {
  BugScan scan(ScanDepth::kHeader);
  scan.feed("title\nopen\nme\npart\n2026");
  EXPECT_TRUE(scan.wantsMore());
  scan.feed("-12-22\ndetails\n\nann\n");
  EXPECT_FALSE(scan.wantsMore());
  scan.finish();
  EXPECT_EQ(scan.header(), kHeader);
  EXPECT_EQ(scan.headerLines()[4], "2026-12-22");
  EXPECT_EQ(scan.records(), 0u);
}

// The rest of a file scanned from a record's start: places count from there.
TEST(BugScanTest, StartAtARecord) {
  BugScan scan(ScanDepth::kRecords);
  scan.startAtRecord(1000);
  scan.feed(kRecord + "\nbob\n");
  scan.finish();
  EXPECT_EQ(scan.records(), 1u);
  ASSERT_TRUE(scan.torn());
  EXPECT_EQ(scan.torn()->offset, 1000 + kRecord.size());
  EXPECT_EQ(scan.wholeLength(), 1000 + kRecord.size());
  EXPECT_EQ(scan.header(), "");
}

// Through a file: a record larger than the buffer, and the buffer's end falling between a
// record's last line feed and the next one's opening line feed, at every offset.
TEST(BugScanTest, FileThroughASmallBuffer) {
  const std::string big = "\nann\n12345678901234567890\n" + std::string(100, 'x') + "\n";
  const std::string bytes = kHeader + big + kRecord + kRecord + "\nbo";
  int fd = ::memfd_create("bug", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, bytes));
  Found expected = scan(bytes, ScanDepth::kRecords);
  ASSERT_EQ(expected.records, 3u);
  for (std::size_t size = 1; size <= 64; ++size) {
    std::vector<char> buffer(size);
    for (bool shortReadEnds : {false, true}) {
      Found found;
      BugScan scanned(ScanDepth::kRecords, [&](const RecordSpan& span) {
        found.spans.emplace_back(span.offset, span.length);
      });
      ASSERT_TRUE(scanFile(fd, 0, scanned, buffer, shortReadEnds));
      scanned.finish();
      EXPECT_EQ(found.spans, expected.spans) << size;
      EXPECT_EQ(scanned.wholeLength(), expected.wholeLength) << size;
      EXPECT_EQ(scanned.header(), kHeader) << size;
    }
  }
  // From an offset, and stopping at the header.
  std::vector<char> buffer(16);
  BugScan rest(ScanDepth::kRecords);
  rest.startAtRecord(kHeader.size() + big.size());
  ASSERT_TRUE(scanFile(fd, kHeader.size() + big.size(), rest, buffer));
  rest.finish();
  EXPECT_EQ(rest.records(), 2u);
  EXPECT_EQ(rest.wholeLength(), expected.wholeLength);
  BugScan head(ScanDepth::kHeader);
  ASSERT_TRUE(scanFile(fd, 0, head, buffer));
  head.finish();
  EXPECT_EQ(head.header(), kHeader);
  EXPECT_LT(head.size(), kHeader.size() + buffer.size());
  // A read that fails is said.
  BugScan failed(ScanDepth::kCount);
  EXPECT_FALSE(scanFile(-1, 0, failed, buffer));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
}

}  // namespace
}  // namespace vrel::store
