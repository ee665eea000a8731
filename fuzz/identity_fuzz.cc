// SPDX-License-Identifier: MIT
// Fuzz target: hiding then restoring any subset of a bug's records, many of them identical,
// and purging a mark without forgetting it then restoring, give back the same history (serials,
// times, bytes), also when each state is written out as the bug file, sidecar and archive and
// read back. The input picks the records (from four texts and two marks), which are hidden at
// the start, which to move, and a stray tail on the sidecar; the parsers also get the raw input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/archive.h"
#include "store/identity.h"
#include "store/store.h"

namespace {

using vrel::store::History;

void require(bool holds) {
  if (!holds) std::abort();
}

const std::string kMarks[] = {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"};
const std::string kHeader = "t\nopen\nr\nc\n2026-12-22\nd\n";

History reread(const History& history) {
  vrel::store::BugFilesText files = vrel::store::layoutFiles(history, kHeader);
  std::optional<vrel::store::BugText> bug = vrel::store::splitBug(files.records);
  require(bug.has_value());
  vrel::store::ParsedSidecar sidecar = vrel::store::parseSidecar(files.sidecar);
  vrel::store::ParsedHidden archive = vrel::store::parseAnyArchive(files.archive);
  require(sidecar.error.empty() && archive.error.empty() && !sidecar.tornTail);
  vrel::store::MergeNotes notes;
  History again = vrel::store::mergeHistory(bug->records, sidecar.sidecar, archive, &notes);
  require(notes.strayLines == 0 && notes.unlined == 0 && notes.doubles == 0);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The parsers never fail on any bytes, and what they accept writes back the same.
  vrel::store::ParsedSidecar sidecar = vrel::store::parseSidecar(raw);
  if (sidecar.error.empty() && !sidecar.tornTail) {
    require(vrel::store::parseSidecar(vrel::store::sidecarText(sidecar.sidecar)).sidecar ==
            sidecar.sidecar);
  }
  vrel::store::ParsedHidden archive = vrel::store::parseAnyArchive(raw);
  if (archive.error.empty() && archive.version == 2) {
    require(vrel::store::parseAnyArchive(vrel::store::archiveTextV2(archive.records)).records ==
            archive.records);
  }

  // Each byte: bits 0-1 the text, bit 2 the mark, bit 3 hidden at the start, bit 4 moved,
  // bit 5 a stored time, bits 6-7 a gap in the serials.
  static const char* const kTexts[] = {"+1", "+1", "same", "other"};
  History original;
  std::uint64_t serial = 0;
  std::vector<std::uint64_t> moved;
  for (std::size_t i = 0; i < size && i < 64; ++i) {
    std::uint8_t b = data[i];
    serial += 1 + (b >> 6);
    vrel::store::Entry entry;
    entry.serial = serial;
    entry.bytes = vrel::store::commentRecord("n", kMarks[(b >> 2) & 1], kTexts[b & 3]);
    if (b & 0x20) entry.stored = 1700000000 + static_cast<std::int64_t>(i);
    entry.hidden = (b & 0x08) != 0;
    if (entry.hidden) entry.hiddenAt = 1800000000;
    if (b & 0x10) moved.push_back(serial);
    original.entries.push_back(entry);
  }
  original.next = serial + 1 + (size > 64 ? data[64] : 0);
  require(reread(original) == original);

  // Hide the moved ones that are live, then restore them.
  std::vector<std::uint64_t> live;
  for (const vrel::store::Entry& entry : original.entries) {
    if (!entry.hidden && std::find(moved.begin(), moved.end(), entry.serial) != moved.end()) {
      live.push_back(entry.serial);
    }
  }
  History history = original;
  require(vrel::store::hideSerials(history, live, 1900000000) == live.size());
  history = reread(history);
  require(vrel::store::restoreSerials(history, live) == live.size());
  require(reread(history) == original);

  // Restore the hidden ones that are moved, then hide them again: hidden times are the new ones.
  std::vector<std::uint64_t> hidden;
  for (const vrel::store::Entry& entry : original.entries) {
    if (entry.hidden && std::find(moved.begin(), moved.end(), entry.serial) != moved.end()) {
      hidden.push_back(entry.serial);
    }
  }
  history = original;
  vrel::store::restoreSerials(history, hidden);
  history = reread(history);
  require(vrel::store::hideSerials(history, hidden, 1800000000) == hidden.size());
  require(reread(history) == original);

  // purge of a mark without forget, then restore of what it hid.
  history = original;
  std::vector<std::uint64_t> purged;
  for (const vrel::store::Entry& entry : original.entries) {
    if (!entry.hidden && entry.bytes.find(kMarks[0]) != std::string::npos) {
      purged.push_back(entry.serial);
    }
  }
  require(vrel::store::purgeMark(history, kMarks[0], 1900000000, false) == purged.size());
  history = reread(history);
  vrel::store::restoreSerials(history, purged);
  require(reread(history) == original);

  // A sidecar with lines for a prefix only (an append killed before its line) gives the rest
  // fresh serials after every serial seen, in file order.
  vrel::store::BugFilesText files = vrel::store::layoutFiles(original, kHeader);
  vrel::store::ParsedSidecar full = vrel::store::parseSidecar(files.sidecar);
  std::size_t keep = size > 65 ? data[65] % (full.sidecar.lines.size() + 1) : 0;
  full.sidecar.lines.resize(keep);
  std::optional<vrel::store::BugText> bug = vrel::store::splitBug(files.records);
  History cut = vrel::store::mergeHistory(bug->records, full.sidecar,
                                          vrel::store::parseAnyArchive(files.archive));
  require(cut.entries.size() == original.entries.size());
  std::vector<std::uint64_t> serials;
  for (const vrel::store::Entry& entry : cut.entries) serials.push_back(entry.serial);
  std::sort(serials.begin(), serials.end());
  require(std::adjacent_find(serials.begin(), serials.end()) == serials.end());
  return 0;
}
