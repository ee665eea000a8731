// SPDX-License-Identifier: MIT
// Fuzz target: the bug-file reader's parts cover the bytes exactly, a sound file splits and joins
// back to itself, and the entity codec's stored forms come back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/entities.h"
#include "store/bugfile.h"

namespace {

void checkReader(std::string_view bytes) {
  vrel::store::BugFile file = vrel::store::readBugFile(bytes);
  // The walk starts after the header and advances by each record's length, so an offset that
  // differs from it means a gap or an overlap.
  std::size_t at = file.headerLength;
  for (const vrel::store::Record& record : file.records) {
    if (record.offset != at || !record.whole || record.lines != 4) abort();
    if (bytes[record.offset + record.length - 1] != '\n') abort();
    at += record.length;
  }
  // With a 10-byte header, records of 20 and 30 bytes and a torn tail of 5, the whole length is 60
  // and the tail ends at 65.
  if (file.wholeLength != (file.torn ? at : bytes.size())) abort();
  if (file.torn && (file.torn->whole || file.torn->offset + file.torn->length != bytes.size())) {
    abort();
  }
  if (file.tailWhole != (file.headerWhole && !file.torn)) abort();
  if (file.removed != vrel::store::isRemoved(bytes)) abort();
  std::optional<vrel::store::BugText> split = vrel::store::splitBug(bytes);
  // A refused split passes; only a successful one needs a whole header and no torn tail.
  if (split && (!file.tailWhole || vrel::store::joinBug(*split) != bytes)) abort();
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
