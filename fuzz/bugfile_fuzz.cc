// SPDX-License-Identifier: MIT
// Fuzz target: the bug-file reader's parts cover the bytes exactly, the scanner fed them in two
// blocks says the same at each depth, a sound file splits and joins back to itself, and the
// entity codec's stored forms come back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/entities.h"
#include "store/bugfile.h"
#include "store/scan.h"

namespace {

void checkReader(std::string_view bytes) {
  vrel::store::BugFile file = vrel::store::readBugFile(bytes);
  std::size_t at = file.headerLength;
  for (const vrel::store::Record& record : file.records) {
    if (record.offset != at || !record.whole || record.lines != 4) abort();
    if (bytes[record.offset + record.length - 1] != '\n') abort();
    at += record.length;
  }
  if (file.wholeLength != (file.torn ? at : bytes.size())) abort();
  if (file.torn && (file.torn->whole || file.torn->offset + file.torn->length != bytes.size())) {
    abort();
  }
  if (file.tailWhole != (file.headerWhole && !file.torn)) abort();
  if (file.removed != vrel::store::isRemoved(bytes)) abort();
  std::optional<vrel::store::BugText> split = vrel::store::splitBug(bytes);
  if (split && (!file.tailWhole || vrel::store::joinBug(*split) != bytes)) abort();
  // Cut where the first byte says: the block boundary anywhere, a record's included.
  std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  for (vrel::store::ScanDepth depth :
       {vrel::store::ScanDepth::kCount, vrel::store::ScanDepth::kRecords}) {
    vrel::store::BugScan scan(depth);
    scan.feed(bytes.substr(0, cut));
    scan.feed(bytes.substr(cut));
    scan.finish();
    if (scan.headerLength() != file.headerLength || scan.removed() != file.removed ||
        scan.tailWhole() != file.tailWhole || scan.records() != file.records.size() ||
        scan.headerLineCount() != file.headerLines) {
      abort();
    }
    if (depth == vrel::store::ScanDepth::kRecords && scan.wholeLength() != file.wholeLength)
      abort();
  }
}

void checkCodec(std::string_view text) {
  if (vrel::unescapeMark(vrel::escapeMark(text)) != text) abort();
  std::string stored = vrel::escapeText(text);
  if (stored.find('\n') != std::string::npos) abort();
  // Only the stored form is compared here, not the input text, unlike the mark's exact round trip
  // above.
  if (vrel::escapeText(vrel::unescapeText(stored)) != stored) abort();
}

}  // namespace

// The result of shownText is discarded, so that call can fail only by crashing or through a
// sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkReader(bytes);
  checkCodec(bytes);
  (void)vrel::shownText(bytes);
  return 0;
}
