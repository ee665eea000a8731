// SPDX-License-Identifier: MIT
// The search of the bugs: the query, the scan of one bug file in a fixed buffer, the answer.
#include "bugsearch/bugsearch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/entities.h"
#include "common/fold.h"
#include "common/httpdate.h"
#include "common/io.h"
#include "common/number.h"
#include "guard/guard.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::bugsearch {
namespace {

// The longest stored form of one shown character: "&amp;#1114111;". A line cut where no such
// form starts in the bytes before the cut is shown the same in its two pieces.
constexpr std::size_t kLongestForm = 14;

// Bytes of a status or component line that are kept for the comparison; a longer line matches
// no filter (the filters come from a query of at most kMostQueryBytes).
constexpr std::size_t kMostFilterLine = 4 * kMostQueryBytes;

// Bytes of a summary that the answer holds at most.
constexpr std::size_t kMostSummary = kBufferBytes;

// The lines of a bug file, by their place: the header, then records of four lines.
constexpr std::uint64_t kTitleLine = 0;
constexpr std::uint64_t kStatusLine = 1;
constexpr std::uint64_t kComponentLine = 3;
constexpr std::uint64_t kDetailsLine = 5;
constexpr std::uint64_t kRecordLines = store::kRecordLineFeeds;
constexpr std::uint64_t kOpeningLine = 0;  // of a record
constexpr std::uint64_t kCommentLine = 3;  // of a record

// The start of a stored reference to a character above U+00FF.
constexpr std::string_view kReference = "&amp;#";

// Characters whose stored byte may be an entity or the line-feed marker rather than the
// character itself.
constexpr bool mayBeStoredOtherwise(char32_t c) {
  return c > 0xFF || c == U'&' || c == U'<' || c == U'>' || c == U'"' || c == U'\'' || c == U'\\' ||
         c == U'\n';
}

constexpr bool isWhite(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v';
}

// A form value as a visitor typed it, as shown characters.
std::u32string typedText(std::string_view sent) {
  return shownText(escapeText(decodeKeepingLineFeeds(sent)));
}

std::vector<std::u32string> splitWords(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isWhite(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !isWhite(text[end])) ++end;
    // A word of dropped characters alone is no word.
    if (std::u32string word = searchFolded(text.substr(at, end - at)); !word.empty()) {
      words.push_back(std::move(word));
    }
    at = end;
  }
  return words;
}

// Returns where a line that fills bytes may be cut: before the last '&' or '\' among its last
// kLongestForm bytes, else at its end.
std::size_t safeCut(std::string_view bytes) {
  std::size_t from = bytes.size() > kLongestForm ? bytes.size() - kLongestForm : 0;
  for (std::size_t at = bytes.size(); at > from; --at) {
    if (bytes[at - 1] == '&' || bytes[at - 1] == '\\') return at - 1;
  }
  return bytes.size();
}

}  // namespace

ParsedQuery parseQuery(std::string_view queryString) {
  ParsedQuery parsed;
  if (queryString.size() > kMostQueryBytes) {
    parsed.refusal = kQueryTooLong;
    return parsed;
  }
  Query query;
  if (std::optional<std::string_view> q = formValue(queryString, "q=")) {
    query.words = splitWords(typedText(*q));
    if (query.words.size() > kMostWords) {
      parsed.refusal = kTooManyWords;
      return parsed;
    }
  }
  for (auto [key, filter] :
       {std::pair{"status=", &query.status}, std::pair{"component=", &query.component}}) {
    std::optional<std::string_view> value = formValue(queryString, key);
    if (!value) continue;
    std::u32string text = searchFolded(typedText(*value));
    if (!text.empty()) *filter = std::move(text);
  }
  if (std::optional<std::string_view> before = formValue(queryString, "before=")) {
    query.before = parsePositive(*before);
    if (!query.before) {
      parsed.refusal = kBadBefore;
      return parsed;
    }
  }
  parsed.query = std::move(query);
  return parsed;
}

std::u32string foldedShown(std::string_view stored) { return searchFolded(shownText(stored)); }

void foldBytes(const char* in, std::size_t n, char* out) {
  static const std::array<unsigned char, 256> kTable = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
      table[b] = foldLatin1Byte(static_cast<unsigned char>(b));
    }
    return table;
  }();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(kTable[static_cast<unsigned char>(in[i])]);
  }
}

// What the scan of one file has seen so far.
struct Scanner::File {
  std::uint64_t line = 0;       // the line that the next piece belongs to, from 0
  std::uint64_t lineFeeds = 0;  // of the bytes read so far
  // The summary: open until the fifth line feed or the first NUL byte; stopFeeds is the count
  // of line feeds before that point.
  bool summaryOpen = true;
  std::uint64_t stopFeeds = 0;
  std::string summary;
  std::string filterLine;  // the status or component line being read, kMostFilterLine at most
  bool filterLineLong = false;
  bool statusSeen = false;
  bool componentSeen = false;
  bool ruledOut = false;
  bool sound = true;            // every record so far opens with an empty line
  bool openingEmpty = true;     // the record's opening line has no byte so far
  std::uint32_t found = 0;      // words found in whole lines
  std::uint32_t lineFound = 0;  // words found in the line being read
  std::u32string carry;         // the last characters of the line's pieces so far
};

Scanner::Scanner(const Query& query, std::size_t bufferBytes)
    : query_(query),
      capacity_(std::max<std::size_t>(bufferBytes, 64)),
      buffer_(new char[capacity_]),
      folded_(new char[capacity_]) {
  all_ =
      query.words.size() >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << query.words.size()) - 1;
  for (const std::u32string& word : query.words) {
    carry_ = std::max(carry_, word.size() - 1);
    std::string key;
    std::string run;
    for (char32_t c : word) {
      if (mayBeStoredOtherwise(c)) {
        run.clear();
        continue;
      }
      run += static_cast<char>(c);
      if (run.size() > key.size()) key = run;
    }
    keys_.push_back(std::move(key));
  }
}

bool Scanner::mayMatch(std::string_view bytes) {
  bool any = std::any_of(keys_.begin(), keys_.end(), [](const auto& k) { return !k.empty(); });
  if (!any) return true;
  // A character above U+00FF (stored as a reference) may fold to a letter of a key, and a soft
  // hyphen is dropped from between two: such a file is read line by line.
  if (bytes.find(kReference) != std::string_view::npos ||
      bytes.find('\xAD') != std::string_view::npos) {
    return true;
  }
  // A byte that the shown text leaves out (a NUL, say) joins the letters on either side of it,
  // which the bytes' own fold cannot see.
  static const std::array<bool, 256> kLeftOut = [] {
    std::array<bool, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
      const char c = static_cast<char>(b);
      table[b] = foldedShown(std::string_view(&c, 1)).empty();
    }
    return table;
  }();
  if (std::any_of(bytes.begin(), bytes.end(),
                  [](char c) { return kLeftOut[static_cast<unsigned char>(c)]; })) {
    return true;
  }
  foldBytes(bytes.data(), bytes.size(), folded_.get());
  for (const std::string& key : keys_) {
    if (!key.empty() && ::memmem(folded_.get(), bytes.size(), key.data(), key.size()) == nullptr)
      return false;
  }
  return true;
}

void Scanner::matchPiece(File& file, std::string_view bytes) {
  if ((file.found | file.lineFound) == all_) return;
  std::u32string text = std::move(file.carry);
  text += foldedShown(bytes);
  for (std::size_t i = 0; i < query_.words.size(); ++i) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if (((file.found | file.lineFound) & bit) == 0 &&
        text.find(query_.words[i]) != std::u32string::npos) {
      file.lineFound |= bit;
    }
  }
  file.carry = text.substr(text.size() > carry_ ? text.size() - carry_ : 0);
}

void Scanner::piece(File& file, std::string_view bytes, bool complete) {
  const std::uint64_t line = file.line;
  if (file.summaryOpen && line < store::kSummaryLines) {
    if (const void* nul = std::memchr(bytes.data(), 0, bytes.size())) {
      file.summary.append(bytes.data(), static_cast<const char*>(nul) - bytes.data());
      file.summaryOpen = false;
      file.stopFeeds = file.lineFeeds;
    } else {
      file.summary.append(bytes);
      if (complete && line + 1 == store::kSummaryLines) {
        file.summaryOpen = false;
        file.stopFeeds = file.lineFeeds + 1;
      } else if (complete) {
        file.summary += '\n';
      }
    }
    // A summary that does not fit the buffer is no summary the list shows; such a bug is left
    // out rather than held whole.
    if (file.summary.size() > kMostSummary) file.ruledOut = true;
  }

  if (line == kStatusLine || line == kComponentLine) {
    if (file.filterLine.size() + bytes.size() > kMostFilterLine) {
      file.filterLineLong = true;
    } else {
      file.filterLine.append(bytes);
    }
    if (complete) {
      const std::optional<std::u32string>& filter =
          line == kStatusLine ? query_.status : query_.component;
      if (line == kStatusLine) {
        file.statusSeen = true;
        if (!file.filterLineLong && file.filterLine == store::kRemovedStatus) file.ruledOut = true;
      } else {
        file.componentSeen = true;
      }
      if (filter && (file.filterLineLong || foldedShown(file.filterLine) != *filter)) {
        file.ruledOut = true;
      }
      file.filterLine.clear();
      file.filterLineLong = false;
    }
  }

  bool searched = line == kTitleLine || line == kDetailsLine;
  if (line > kDetailsLine) {
    std::uint64_t place = (line - kDetailsLine - 1) % kRecordLines;
    if (place == kOpeningLine) {
      if (!bytes.empty()) file.openingEmpty = false;
      if (complete && !file.openingEmpty) file.sound = false;
      if (complete) file.openingEmpty = true;
    }
    searched = place == kCommentLine && file.sound;
  }
  if (searched && !query_.words.empty()) matchPiece(file, bytes);

  if (complete) {
    if (searched) file.found |= file.lineFound;
    file.lineFound = 0;
    file.carry.clear();
    ++file.lineFeeds;
    ++file.line;
  }
}

BugScan Scanner::scan(int fd) {
  BugScan result;
  File file;
  char* buffer = buffer_.get();
  std::size_t filled = 0;
  bool end = false;
  bool first = true;
  for (;;) {
    ssize_t n = readSome(fd, buffer + filled, capacity_ - filled);
    if (n < 0) {
      result.readFailed = true;
      return result;
    }
    auto got = static_cast<std::size_t>(n);
    result.bytes += got;
    end = got < capacity_ - filled;
    filled += got;
    // A file read whole at once is checked for the words' keys before its lines are read.
    if (first && end && !mayMatch(std::string_view(buffer, filled))) return result;
    first = false;

    std::size_t start = 0;
    while (const void* found = std::memchr(buffer + start, '\n', filled - start)) {
      auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffer);
      piece(file, std::string_view(buffer + start, lf - start), true);
      start = lf + 1;
      if (file.ruledOut) return result;
    }
    if (end) {
      if (start < filled) piece(file, std::string_view(buffer + start, filled - start), false);
      break;
    }
    if (start == 0) {
      // A line longer than the buffer goes in pieces, cut where no stored form is split.
      std::size_t cut = safeCut(std::string_view(buffer, filled));
      piece(file, std::string_view(buffer, cut), false);
      start = cut;
      if (file.ruledOut) return result;
    }
    std::memmove(buffer, buffer + start, filled - start);
    filled -= start;
  }
  if (file.ruledOut) return result;
  if ((query_.status && !file.statusSeen) || (query_.component && !file.componentSeen)) {
    return result;
  }
  if (file.found != all_) return result;
  result.found = true;
  result.summary = std::move(file.summary);
  if (!file.summaryOpen && file.lineFeeds > file.stopFeeds) {
    result.comments = static_cast<std::uint32_t>((file.lineFeeds - file.stopFeeds - 1) >> 2);
  }
  return result;
}

namespace {

void putGroup(Output& answer, std::string_view summary, std::uint32_t comments,
              std::string_view idText) {
  answer.put(summary);
  answer.put('\n');
  answer.put(decimal(std::uint64_t{comments}));
  answer.put('\n');
  answer.put(idText);
  answer.put('\n');
}

void putIndexed(Output& answer, const store::SearchResult& indexed) {
  for (const store::SearchHit& hit : indexed.hits) {
    putGroup(answer, hit.summary, hit.comments, decimal(hit.id));
  }
  if (indexed.more) {
    answer.put(kMoreMarker);
    answer.put(decimal(*indexed.more));
    answer.put('\n');
  }
  if (indexed.found > store::kMostCounted) {
    answer.put(kFoundMany);
    answer.put(decimal(store::kMostCounted));
  } else {
    answer.put(kFoundMarker);
    answer.put(decimal(indexed.found));
  }
  answer.put('\n');
}

// Scans the bug files from id down, reading at most about budget bytes of them.
void scanFiles(Output& answer, const Query& query, std::int64_t id, std::uint64_t budget, int err) {
  Scanner scanner(query);
  std::uint64_t read = 0;
  std::int64_t listed = 0;
  const std::string bugs = store::Paths(store::kRelDir).bugsFolder();
  std::string path;
  for (; id >= 1 && listed < kListLength && read < budget; --id) {
    std::string idText = decimal(id);
    path.assign(bugs);
    path += idText;
    int bug = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (bug < 0) {
      // Ids that were never filed leave no file; any other fault is the admin's to see.
      if (errno != ENOENT)
        logLine(err, kProgram, path + ": cannot be opened (" + std::strerror(errno) + ")");
      continue;
    }
    BugScan scan = scanner.scan(bug);
    int readError = errno;
    ::close(bug);
    read += scan.bytes;
    if (scan.readFailed) {
      logLine(err, kProgram, path + ": cannot be read (" + std::strerror(readError) + ")");
      continue;
    }
    if (!scan.found) continue;
    putGroup(answer, scan.summary, scan.comments, idText);
    ++listed;
  }
  if (id >= 1) {
    answer.put(kMoreMarker);
    answer.put(decimal(id + 1));
    answer.put('\n');
  }
}

}  // namespace

int serve(const CgiEnvironment& env, std::int64_t now, int out, int err) {
  ParsedQuery parsed = parseQuery(env.query.value_or(""));
  if (!parsed.query) {
    writeAll(out, statusResponse(kStatusBadRequest, {}, kHtmlType, parsed.refusal));
    return 1;
  }
  const Query& query = *parsed.query;
  guard::Guard guard(kProgram, env, now, err);
  if (std::optional<std::string> refusal = guard.admit(guard::Action::kSearch)) {
    writeAll(out, *refusal);
    return 1;
  }
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) {
    logLine(err, kProgram, store::Paths(store::kRelDir).lastBug() + ": cannot be opened");
    writeAll(out, statusResponse(kStatusServerError, {}, kHtmlType, store::kNoLastBug));
    return 1;
  }
  std::int64_t id = last.id.value_or(0);
  if (query.before && *query.before - 1 < id) id = *query.before - 1;

  Output answer(out);
  // A cache in front may keep a search as long as the readers' answers; it has no validators.
  if (std::optional<std::int64_t> age = guard.settings().cacheMaxAge) {
    answer.put(statusResponse("", {{"Cache-Control", cacheControl(*age)}}, kSearchType, ""));
  } else {
    answer.put(statusResponse("", {}, kSearchType, ""));
  }
  store::SearchResult indexed = store::searchBugs(
      store::kRelDir, query, static_cast<std::size_t>(kListLength), last.id.value_or(0));
  if (indexed.kind == store::SearchResult::Kind::kAnswered) {
    putIndexed(answer, indexed);
  } else {
    logLine(err, kProgram, indexed.problem + "; searched the bug files instead");
    scanFiles(answer, query, id, guard.settings().searchMaxBytes, err);
  }
  return answer.flush() ? 0 : 1;
}

}  // namespace vrel::bugsearch
