// SPDX-License-Identifier: MIT
// Fuzz target: the moderation archive and the bug file's cut into records. The input is read
// as an archive's text and as a bug file; then, as a recipe, it makes records that are written
// and read back, and a sequence of distinct records that is hidden and restored in part; last,
// many identical records hidden and restored in rounds through the record identity.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "store/archive.h"
#include "store/bugfile.h"
#include "store/identity.h"
#include "store/store.h"

namespace {

using vrel::fuzz::require;
using vrel::store::ArchivedRecord;

// The hidden times that the archive's UTC text can hold: years 0000 to 9999.
constexpr std::int64_t kFirstTime = -62167219200;
constexpr std::int64_t kLastTime = 253402300799;

bool isRecord(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.front() == '\n' && bytes.back() == '\n' &&
         std::count(bytes.begin(), bytes.end(), '\n') == 4;
}

void checkArchiveText(std::string_view text) {
  vrel::store::ParsedArchive parsed = vrel::store::parseArchive(text);
  if (!parsed.error.empty()) {
    require(parsed.error.starts_with("line ") && parsed.error.find('\n') == std::string::npos,
            "an archive's fault is one line naming its line");
    return;
  }
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    require(isRecord(parsed.records[i].bytes), "an archived entry is one record");
    require(i == 0 || parsed.records[i - 1].position < parsed.records[i].position,
            "positions rise");
  }
  std::string written = vrel::store::archiveText(parsed.records);
  vrel::store::ParsedArchive again = vrel::store::parseArchive(written);
  require(again.error.empty() && again.records == parsed.records,
          "a read archive is written and read back as itself");
  require(vrel::store::archiveText(again.records) == written, "archiveText is a fixed point");
}

void checkBugFile(std::string_view bytes) {
  std::int64_t line = 0;
  std::optional<vrel::store::BugText> bug = vrel::store::splitBug(bytes, &line);
  if (!bug) {
    std::int64_t lineFeeds = std::count(bytes.begin(), bytes.end(), '\n');
    require(line >= 1 && line <= lineFeeds + 1, "a bad tail names a line of the file");
    return;
  }
  require(
      std::count(bug->header.begin(), bug->header.end(), '\n') == 6 && bug->header.ends_with('\n'),
      "the header is six lines");
  for (const std::string& record : bug->records) require(isRecord(record), "records are whole");
  require(vrel::store::joinBug(*bug) == bytes, "a cut bug file joins back byte for byte");
}

// A record of fields taken from the recipe, with no line feed inside a field.
std::string makeRecord(FuzzedDataProvider& recipe, std::size_t index) {
  std::string record = "\n";
  for (int field = 0; field < 3; ++field) {
    std::string text = recipe.ConsumeRandomLengthString(24);
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (field == 2) text += "#" + std::to_string(index);  // distinct, when asked for
    record += text + "\n";
  }
  return record;
}

void checkRecipe(FuzzedDataProvider& recipe) {
  // Records written to an archive read back with their places and times.
  std::vector<ArchivedRecord> records;
  std::uint64_t position = 0;
  std::size_t count = recipe.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) {
    position += recipe.ConsumeIntegralInRange<std::uint64_t>(i == 0 ? 0 : 1, 1u << 20);
    std::int64_t hidden = recipe.ConsumeIntegralInRange<std::int64_t>(kFirstTime, kLastTime);
    records.push_back({position, hidden, makeRecord(recipe, i)});
  }
  vrel::store::ParsedArchive parsed = vrel::store::parseArchive(vrel::store::archiveText(records));
  require(parsed.error.empty() && parsed.records == records,
          "written records read back with their places and times");

  // A bug file of such records cuts back into them.
  vrel::store::BugText bug;
  for (int i = 0; i < 6; ++i) {
    std::string line = recipe.ConsumeRandomLengthString(16);
    std::replace(line.begin(), line.end(), '\n', ' ');
    bug.header += line + "\n";
  }
  for (const ArchivedRecord& record : records) bug.records.push_back(record.bytes);
  std::optional<vrel::store::BugText> cut = vrel::store::splitBug(vrel::store::joinBug(bug));
  require(cut && cut->header == bug.header && cut->records == bug.records,
          "a joined bug file cuts back into its parts");

  // Distinct records: hiding any of them and merging file and archive again gives the sequence.
  std::vector<vrel::store::SequenceItem> items;
  for (std::size_t i = 0; i < records.size(); ++i) {
    bool hidden = recipe.ConsumeBool();
    items.push_back({hidden, hidden ? records[i].hidden : 0, records[i].bytes});
  }
  std::vector<std::string> visible = vrel::store::visibleRecords(items);
  std::vector<ArchivedRecord> archived = vrel::store::hiddenRecords(items);
  vrel::store::ParsedArchive stored = vrel::store::parseArchive(vrel::store::archiveText(archived));
  require(stored.error.empty(), "a hidden set is a sound archive");
  vrel::store::Sequence merged = vrel::store::mergeSequence(visible, stored.records);
  require(merged.doubles == 0, "distinct records are never taken for doubles");
  require(merged.items.size() == items.size(), "the merge keeps every record");
  for (std::size_t i = 0; i < items.size(); ++i) {
    require(merged.items[i].hidden == items[i].hidden && merged.items[i].bytes == items[i].bytes &&
                merged.items[i].hiddenAt == items[i].hiddenAt,
            "every record goes back to its place");
  }
}

// The history that a history's files give when they are read again (the way vrelctl's next
// run reads them).
vrel::store::History reread(const vrel::store::History& history) {
  const std::string header = "t\nopen\nr\nc\n2026-12-22\nd\n";
  vrel::store::BugFilesText files = vrel::store::layoutFiles(history, header);
  std::optional<vrel::store::BugText> bug = vrel::store::splitBug(files.records);
  require(bug.has_value(), "a laid-out bug file is whole records");
  vrel::store::ParsedSidecar sidecar = vrel::store::parseSidecar(files.sidecar);
  vrel::store::ParsedHidden archive = vrel::store::parseAnyArchive(files.archive);
  require(sidecar.error.empty() && archive.error.empty(), "laid-out files read back");
  return vrel::store::mergeHistory(bug->records, sidecar.sidecar, archive);
}

// Many identical records, hidden and restored by their numbers among the live or the hidden ones
// as vrelctl's commands name them, in rounds, each round's files read again: the history always
// matches a model that follows each record by its identity, and restoring everything gives the
// first sequence back, record for record. The start is read from a version-1 archive too.
void checkIdentical(FuzzedDataProvider& recipe) {
  static const char* const kTexts[] = {"plus one", "plus one", "plus one", "other"};
  std::size_t count = recipe.ConsumeIntegralInRange<std::size_t>(1, 24);
  std::vector<std::string> live;
  std::vector<ArchivedRecord> old;
  vrel::store::History history;
  for (std::size_t i = 0; i < count; ++i) {
    std::string record = vrel::store::commentRecord("Ann", "abcdefghijklmnopqrst",
                                                    kTexts[recipe.ConsumeIntegralInRange(0, 3)]);
    vrel::store::Entry entry{i, std::nullopt, false, 0, record};
    if (recipe.ConsumeBool()) {
      entry.hidden = true;
      entry.hiddenAt = 1800000000;
      old.push_back({i, 1800000000, record});
    } else {
      live.push_back(record);
    }
    history.entries.push_back(entry);
  }
  history.next = count;
  // The old form: a version-1 archive and no sidecar give the same history.
  vrel::store::History fromOld = vrel::store::mergeHistory(
      live, std::nullopt, vrel::store::parseAnyArchive(vrel::store::archiveText(old)));
  require(fromOld.entries == history.entries, "a version-1 archive keeps every record's place");
  const vrel::store::History start = history;
  std::int64_t now = 1900000000;
  for (int round = 0; round < 16 && recipe.remaining_bytes() > 0; ++round) {
    bool hide = recipe.ConsumeBool();
    std::vector<std::uint64_t> numbers;
    std::size_t among = static_cast<std::size_t>(
        std::count_if(history.entries.begin(), history.entries.end(),
                      [&](const vrel::store::Entry& e) { return e.hidden != hide; }));
    for (std::size_t n = 1; n <= among; ++n) {
      if (recipe.ConsumeBool()) numbers.push_back(n);
    }
    if (numbers.empty()) continue;
    std::optional<std::vector<std::uint64_t>> serials =
        vrel::store::serialsByNumber(history, !hide, numbers);
    require(serials && serials->size() == numbers.size(), "every number names one record");
    // The model: the same entries, the numbered ones moved.
    vrel::store::History expected = history;
    std::size_t seen = 0;
    std::size_t next = 0;
    ++now;
    for (vrel::store::Entry& entry : expected.entries) {
      if (entry.hidden == hide) continue;
      ++seen;
      if (next < numbers.size() && numbers[next] == seen) {
        entry.hidden = hide;
        entry.hiddenAt = hide ? now : 0;
        ++next;
      }
    }
    std::size_t moved = hide ? vrel::store::hideSerials(history, *serials, now)
                             : vrel::store::restoreSerials(history, *serials);
    require(moved == numbers.size(), "each named record moves once");
    history = reread(history);
    require(history == expected, "hide and restore move exactly the named records");
  }
  std::vector<std::uint64_t> all;
  for (const vrel::store::Entry& entry : history.entries) all.push_back(entry.serial);
  vrel::store::restoreSerials(history, all);
  history = reread(history);
  std::vector<std::string> back;
  for (const vrel::store::Entry& entry : history.entries) {
    require(!entry.hidden, "everything is restored");
    back.push_back(entry.bytes);
  }
  std::vector<std::string> first;
  for (const vrel::store::Entry& entry : start.entries) first.push_back(entry.bytes);
  require(back == first, "restoring everything gives the first sequence back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkArchiveText(text);
  checkBugFile(text);
  FuzzedDataProvider recipe(data, size);
  checkRecipe(recipe);
  FuzzedDataProvider identical(data, size);
  checkIdentical(identical);
  return 0;
}
