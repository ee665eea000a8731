// SPDX-License-Identifier: MIT
// Record identity in memory: the sidecar's and the archive's texts, the merge of a bug's
// records into its history, and hide, restore and purge on it. The files are in
// identity_files.cc.
#include "store/identity.h"

#include <algorithm>
#include <charconv>

#include "common/utctime.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Reads and writes the texts of the sidecar and the archive, and works on a bug's history in
// memory without touching a file. The parsers give a Sidecar and a ParsedHidden, which
// mergeHistory joins with the live records into one History sorted by serial. Hide, restore and
// purge change that History, and layoutFiles turns it back into the three texts. Rising serials
// are the rule the merge rests on, so both parsers refuse a text that breaks it.
constexpr std::string_view kSidecarMagic = "vrel-records 1 ";
constexpr std::string_view kArchiveMagicV1 = "vrel-archive 1\n";
constexpr std::string_view kArchiveMagicV2 = "vrel-archive 2\n";
constexpr std::string_view kNoTime = "-";
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::size_t kKeyDigits = 16;

template <typename T>
bool readNumber(std::string_view text, T& value) {
  // from_chars would take a minus sign for a signed T, so signs are refused here; a time such as
  // "-5" is therefore malformed.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string atLine(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

std::string keyText(std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kKeyDigits, '0');
  // Fills from the last digit to the first, four bits a step, so the zeros in front stay: 0x2f
  // gives fourteen zeros and "2f".
  for (std::size_t i = kKeyDigits; i-- > 0; key >>= 4) text[i] = kHex[key & 0xF];
  return text;
}

bool readKey(std::string_view text, std::uint64_t& key) {
  // Exactly 16 lower-case digits, as keyText writes them, so each key has one spelling only.
  if (text.size() != kKeyDigits) return false;
  key = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    key = key << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// Splits text at single spaces into exactly n fields.
bool fields(std::string_view text, std::size_t n, std::vector<std::string_view>& out) {
  out.clear();
  for (std::size_t at = 0;;) {
    std::size_t space = text.find(' ', at);
    // Two spaces in a row give an empty field between them, which then counts: "1  2" is three
    // fields. The views point into text and live no longer than it does.
    out.push_back(text.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out.size() == n;
}

std::optional<IdentityLine> parseIdentityLine(std::string_view text) {
  std::vector<std::string_view> f;
  IdentityLine line;
  if (!fields(text, 4, f) || !readNumber(f[0], line.serial) || !readNumber(f[2], line.end) ||
      !readKey(f[3], line.key)) {
    return std::nullopt;
  }
  if (f[1] != kNoTime) {
    std::int64_t stored = 0;
    if (!readNumber(f[1], stored)) return std::nullopt;
    line.stored = stored;
  }
  return line;
}

// A record begins and ends with a line feed and has a fixed number of them. This catches an
// archive entry whose length is wrong and would take in part of its neighbour.
bool isOneRecord(std::string_view bytes) {
  return bytes.size() >= static_cast<std::size_t>(kRecordLineFeeds) && bytes.front() == '\n' &&
         bytes.back() == '\n' && std::count(bytes.begin(), bytes.end(), '\n') == kRecordLineFeeds;
}

// The old position becomes the serial, and the stored time stays unset since version 1 has none.
// An error is passed on together with the records read before it.
ParsedHidden fromVersion1(std::string_view text) {
  ParsedHidden parsed;
  parsed.version = 1;
  ParsedArchive old = parseArchive(text);
  parsed.error = old.error;
  for (ArchivedRecord& record : old.records) {
    parsed.records.push_back(
        {record.position, std::nullopt, record.hidden, std::move(record.bytes)});
  }
  return parsed;
}

bool contains(const std::vector<std::uint64_t>& sorted, std::uint64_t serial) {
  return std::binary_search(sorted.begin(), sorted.end(), serial);
}

std::vector<std::uint64_t> sortedCopy(std::vector<std::uint64_t> serials) {
  std::sort(serials.begin(), serials.end());
  return serials;
}

}  // namespace

std::string sidecarPath(std::string_view dir, std::string_view id) { return Paths(dir).record(id); }

std::string planPath(std::string_view dir, std::string_view id) {
  return sidecarPath(dir, id) + std::string(kPlanSuffix);
}

std::uint64_t recordHash(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise be widened with
    // ones and change the upper bits. Keys are kept on disk, so the result must not depend on the
    // platform.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

std::string identityLineText(const IdentityLine& line) {
  return std::to_string(line.serial) + " " +
         (line.stored ? std::to_string(*line.stored) : std::string(kNoTime)) + " " +
         std::to_string(line.end) + " " + keyText(line.key) + "\n";
}

std::string sidecarHead(std::uint64_t next) {
  return std::string(kSidecarMagic) + std::to_string(next) + "\n";
}

std::string sidecarText(const Sidecar& sidecar) {
  std::string text = sidecarHead(sidecar.next);
  for (const IdentityLine& line : sidecar.lines) text += identityLineText(line);
  return text;
}

ParsedSidecar parseSidecar(std::string_view text) {
  ParsedSidecar parsed;
  std::size_t lf = text.find('\n');
  // The order of these tests matters: the prefix and the line feed must be there before substr may
  // use their positions.
  if (!text.starts_with(kSidecarMagic) || lf == std::string_view::npos ||
      !readNumber(text.substr(kSidecarMagic.size(), lf - kSidecarMagic.size()),
                  parsed.sidecar.next)) {
    parsed.error = atLine(1, "not a sidecar (no \"vrel-records 1 NEXT\" line)");
    return parsed;
  }
  std::size_t at = lf + 1;
  parsed.wholeBytes = at;
  for (std::size_t number = 2; at < text.size(); ++number) {
    lf = text.find('\n', at);
    // A last line without its line feed is noted, not an error. wholeBytes stays at the end of the
    // last line accepted, so a caller can tell where the unfinished part starts.
    if (lf == std::string_view::npos) {
      parsed.tornTail = true;
      break;
    }
    std::optional<IdentityLine> line = parseIdentityLine(text.substr(at, lf - at));
    if (!line) {
      parsed.error = atLine(number, "expected \"SERIAL STORED END KEY\"");
      break;
    }
    const std::vector<IdentityLine>& lines = parsed.sidecar.lines;
    // Both must rise strictly. Equal serials would name two records alike, and equal ends would
    // mean a record of no bytes.
    if (!lines.empty() && (line->serial <= lines.back().serial || line->end <= lines.back().end)) {
      parsed.error = atLine(number, "serial or end not above the line before");
      break;
    }
    parsed.sidecar.lines.push_back(*line);
    at = lf + 1;
    parsed.wholeBytes = at;
  }
  return parsed;
}

// Times are written as UTC text here, while the sidecar has seconds. The byte count in front of
// each record is what lets the reader step over the record's own line feeds.
std::string archiveTextV2(const std::vector<HiddenRecord>& records) {
  std::string text(kArchiveMagicV2);
  for (const HiddenRecord& record : records) {
    text += std::to_string(record.serial) + " " +
            (record.stored ? utcText(*record.stored) : std::string(kNoTime)) + " " +
            utcText(record.hiddenAt) + " " + std::to_string(record.bytes.size()) + "\n";
    text += record.bytes;
  }
  return text;
}

ParsedHidden parseAnyArchive(std::string_view text) {
  if (text.starts_with(kArchiveMagicV1)) return fromVersion1(text);
  ParsedHidden parsed;
  if (!text.starts_with(kArchiveMagicV2)) {
    parsed.error = atLine(1, "not a moderation archive (no \"vrel-archive 1\" or 2 line)");
    return parsed;
  }
  std::size_t at = kArchiveMagicV2.size();
  std::size_t line = 2;
  std::vector<std::string_view> f;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      parsed.error = atLine(line, "the entry line has no line feed");
      return parsed;
    }
    HiddenRecord record;
    std::uint64_t length = 0;
    std::optional<std::int64_t> hidden;
    bool good = fields(text.substr(at, lf - at), 4, f) && readNumber(f[0], record.serial) &&
                readNumber(f[3], length);
    if (good) hidden = parseUtcText(f[2]);
    if (good && f[1] != kNoTime) {
      record.stored = parseUtcText(f[1]);
      good = record.stored.has_value();
    }
    if (!good || !hidden) {
      parsed.error = atLine(line, "expected \"SERIAL STORED HIDDEN LENGTH\"");
      return parsed;
    }
    record.hiddenAt = *hidden;
    at = lf + 1;
    // Written as a subtraction because at + length could overflow for a huge length; at is never
    // beyond the text's size here.
    if (length > text.size() - at) {
      parsed.error = atLine(line, "the record is cut short");
      return parsed;
    }
    record.bytes = std::string(text.substr(at, length));
    if (!isOneRecord(record.bytes)) {
      parsed.error = atLine(line, "not one comment record of four lines");
      return parsed;
    }
    if (!parsed.records.empty() && record.serial <= parsed.records.back().serial) {
      parsed.error = atLine(line, "serials out of order");
      return parsed;
    }
    at += length;
    line += 1 + static_cast<std::size_t>(kRecordLineFeeds);
    parsed.records.push_back(std::move(record));
  }
  return parsed;
}

// First gives each live record a serial, from the sidecar or by counting, then merges the archive
// in by serial. The archive's records must be sorted by serial, as the parser for version 2
// ensures.
History mergeHistory(const std::vector<std::string>& live, const std::optional<Sidecar>& sidecar,
                     const ParsedHidden& archive, MergeNotes* notes) {
  MergeNotes found;
  History history;
  std::vector<Entry> files;
  files.reserve(live.size());
  for (const HiddenRecord& record : archive.records) {
    history.next = std::max(history.next, record.serial + 1);
  }
  if (sidecar) {
    history.next = std::max(history.next, sidecar->next);
    const std::vector<IdentityLine>& lines = sidecar->lines;
    // The last line can be above the number in the head: with next 3 and a last serial of 6,
    // counting goes on at 7. Lines that match no record count too, so their serials are not given
    // again.
    if (!lines.empty()) history.next = std::max(history.next, lines.back().serial + 1);
    std::uint64_t end = 0;
    std::size_t k = 0;
    for (; k < lines.size() && k < live.size(); ++k) {
      end += live[k].size();
      // Checks both place and content. With records of 30 and 20 bytes the ends must be 30 and 50,
      // and the first line that differs ends the matching for all lines after it.
      if (lines[k].end != end || lines[k].key != recordHash(live[k])) break;
      files.push_back({lines[k].serial, lines[k].stored, false, 0, live[k]});
    }
    found.matchedLines = k;
    found.strayLines = lines.size() - k;
    found.unlined = live.size() - k;
    for (; k < live.size(); ++k) files.push_back({history.next++, std::nullopt, false, 0, live[k]});
  } else {
    // Older than the sidecar: the lowest serials that the archive does not hold, in order.
    std::uint64_t serial = 0;
    std::size_t a = 0;
    for (const std::string& record : live) {
      // Steps over serials the archive holds. With 1 and 2 archived, three live records get 0, 3
      // and 4, and next becomes 5.
      while (a < archive.records.size() && archive.records[a].serial <= serial) {
        if (archive.records[a++].serial == serial) ++serial;
      }
      files.push_back({serial++, std::nullopt, false, 0, record});
    }
    history.next = std::max(history.next, serial);
  }
  // Merge both by serial; an archived serial that a live record holds is a copy.
  std::size_t f = 0;
  for (const HiddenRecord& record : archive.records) {
    while (f < files.size() && files[f].serial < record.serial) {
      history.entries.push_back(std::move(files[f++]));
    }
    if (f < files.size() && files[f].serial == record.serial) {
      // The live record is not moved here; it stays at f and is added by a later step, so the
      // serial appears once and as live.
      ++found.doubles;
      continue;
    }
    // Only counted: equal bytes do not prove a copy, so the archived record is still added below.
    if (archive.version == 1 && f < files.size() && files[f].bytes == record.bytes) {
      ++found.sameBytesAt;
    }
    history.entries.push_back({record.serial, record.stored, true, record.hiddenAt, record.bytes});
  }
  while (f < files.size()) history.entries.push_back(std::move(files[f++]));
  if (notes != nullptr) *notes = found;
  return history;
}

std::optional<std::vector<std::uint64_t>> serialsByNumber(
    const History& history, bool hidden, const std::vector<std::uint64_t>& numbers) {
  // Numbers count only the entries of the asked kind. With serials 0 live, 1 hidden and 2 live,
  // live number 2 is serial 2 and hidden number 1 is serial 1. Hiding or restoring shifts these
  // numbers, so all are turned into serials before anything changes.
  std::vector<std::uint64_t> serials;
  for (const Entry& entry : history.entries) {
    if (entry.hidden == hidden) serials.push_back(entry.serial);
  }
  std::vector<std::uint64_t> picked;
  for (std::uint64_t n : numbers) {
    if (n == 0 || n > serials.size()) return std::nullopt;
    picked.push_back(serials[n - 1]);
  }
  return picked;
}

std::optional<std::uint64_t> storedCopyOf(const History& history, std::string_view record,
                                          std::int64_t sent) {
  std::optional<std::uint64_t> lastTimed;
  std::uint64_t last = 0;
  // Hidden entries count as well, so a record hidden since its append is still found and still
  // moves the limit for the untimed ones.
  for (const Entry& entry : history.entries) {
    if (entry.stored) lastTimed = std::max(lastTimed.value_or(0), entry.serial);
    last = std::max(last, entry.serial);
  }
  for (const Entry& entry : history.entries) {
    if (entry.bytes != record) continue;
    if (entry.stored == sent) return entry.serial;
    // Without any time in the bug (one older than its sidecar), only its last record can be.
    bool untimedTail = lastTimed ? entry.serial > *lastTimed : entry.serial == last;
    if (!entry.stored && untimedTail) return entry.serial;
  }
  return std::nullopt;
}

std::size_t hideSerials(History& history, const std::vector<std::uint64_t>& serials,
                        std::int64_t now) {
  std::vector<std::uint64_t> sorted = sortedCopy(serials);
  std::size_t changed = 0;
  for (Entry& entry : history.entries) {
    // An entry hidden earlier keeps its first hiddenAt. A serial given twice changes its entry
    // once, and an unknown one changes nothing.
    if (entry.hidden || !contains(sorted, entry.serial)) continue;
    entry.hidden = true;
    entry.hiddenAt = now;
    ++changed;
  }
  return changed;
}

std::size_t restoreSerials(History& history, const std::vector<std::uint64_t>& serials) {
  std::vector<std::uint64_t> sorted = sortedCopy(serials);
  std::size_t changed = 0;
  for (Entry& entry : history.entries) {
    if (!entry.hidden || !contains(sorted, entry.serial)) continue;
    entry.hidden = false;
    // Back to 0, the value mergeHistory gives live entries, so that a restored history compares
    // equal to one read from the files.
    entry.hiddenAt = 0;
    ++changed;
  }
  return changed;
}

// Rebuilds the list, since forget takes entries out. Without forget, entries already hidden keep
// their time and are not counted. history.next is left alone, which keeps a forgotten serial from
// being given to a later record.
std::size_t purgeMark(History& history, std::string_view mark, std::int64_t now, bool forget) {
  std::size_t changed = 0;
  std::vector<Entry> kept;
  for (Entry& entry : history.entries) {
    bool matches = rawMark(readRecord(entry.bytes).mark) == mark;
    if (matches && (forget || !entry.hidden)) {
      ++changed;
      if (forget) continue;
      entry.hidden = true;
      entry.hiddenAt = now;
    }
    kept.push_back(std::move(entry));
  }
  history.entries = std::move(kept);
  return changed;
}

// The reverse of mergeHistory: live entries go to the records and the sidecar, hidden ones to the
// archive alone. The entries must be in serial order, because the parsers refuse the texts
// otherwise.
BugFilesText layoutFiles(const History& history, std::string_view header) {
  BugFilesText files;
  files.records = std::string(header);
  Sidecar sidecar{history.next, {}};
  std::vector<HiddenRecord> hidden;
  std::uint64_t end = 0;
  for (const Entry& entry : history.entries) {
    if (entry.hidden) {
      hidden.push_back({entry.serial, entry.stored, entry.hiddenAt, entry.bytes});
      continue;
    }
    files.records += entry.bytes;
    // Adds up live record bytes only, without the header: a live record of 30, a hidden one of 40
    // and a live one of 20 give the ends 30 and 50. mergeHistory sums the same way, so the lines
    // match when read back.
    end += entry.bytes.size();
    sidecar.lines.push_back({entry.serial, entry.stored, end, recordHash(entry.bytes)});
  }
  files.sidecar = sidecarText(sidecar);
  files.archive = archiveTextV2(hidden);
  files.hidden = hidden.size();
  return files;
}

}  // namespace vrel::store
