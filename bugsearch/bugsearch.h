// SPDX-License-Identifier: MIT
// The search of the bugs: "?q=WORDS&status=S&component=C&before=N" answers the bugs, highest id
// first, whose title, details or shown comments hold every word, in the bug list's format.
//
// A word matches the text as the page shows it (common/entities.h: shownText), as a substring,
// with case and accents folded and format controls dropped on both sides (common/fold.h:
// "cafe" finds "Café"). Names, marks, the reporter and the date are not searched; the
// status and the component filters compare the header's line as shown with the value as sent,
// both folded the same way. A removed bug (the stand-in of a hidden one) is never found; hidden
// comments and held posts are not in the bug file; a record that is torn, or that follows one
// not opening with an empty line, is not shown and so not searched.
//
// The search index (store/searchindex.h) answers when it can; without one, while it is
// rebuilt, or when it cannot be used, the bug files are scanned instead, with one line in the
// error log. The answer holds up to kListLength groups of recentfeed's list (five summary
// lines, the comment count, the id). When there is more, its next line is kMoreMarker and the id
// to give as before= to go on: from the index when a bug below the last one listed matches;
// from the scan when it stopped before bug 1, because the list is full or because it read
// search.max_bytes of bug files. From the index the last line is kFoundMarker and the number of
// bugs that match the whole query, whatever before= says, or kFoundMany past
// store::kMostCounted; the scan counts nothing and sends no such line. Bug files are read in a
// buffer of fixed size, whatever their length.
#ifndef VREL_BUGSEARCH_BUGSEARCH_H_
#define VREL_BUGSEARCH_BUGSEARCH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cgi.h"
#include "common/form.h"
#include "store/searchindex.h"
#include "store/store.h"

namespace vrel::bugsearch {

inline constexpr std::string_view kProgram = "bugsearch";

// Most bugs that one answer lists.
inline constexpr std::int64_t kListLength = store::kListLength;

// The content type of the answer: the stored bytes go out as they are, never as markup.
inline constexpr std::string_view kSearchType = kTextType;

// The start of the answer's last line when there is more to search: the id to search below.
inline constexpr std::string_view kMoreMarker = "more before=";

// The start of the last line of an answer from the index: the number of bugs found, and its
// text past the count's bound.
inline constexpr std::string_view kFoundMarker = "found ";
inline constexpr std::string_view kFoundMany = "found more than ";

// Bounds of a query: its bytes as sent, and its words.
inline constexpr std::size_t kMostQueryBytes = 2048;
inline constexpr std::size_t kMostWords = 16;

// The refusals of a query (400), and of a data directory without bugs/lastbug (500).
inline constexpr std::string_view kQueryTooLong = "<p>Search too long!";
inline constexpr std::string_view kTooManyWords = "<p>Too many words!";
inline constexpr std::string_view kBadBefore = "<p>Invalid before!";

// Bytes of the buffer that a bug file is read in.
inline constexpr std::size_t kBufferBytes = 256 * 1024;

// A query as the index and the scan use it: words and filters as shown characters folded for
// search (no filter: missing, or sent empty), and the id that the search goes below.
using Query = store::SearchQuery;

// A query string read: the query, or the refusal's text.
struct ParsedQuery {
  std::optional<Query> query;
  std::string_view refusal;
};

// Returns the query of a query string. A value is decoded as a form sends it, then read as a
// text that a visitor typed (so "&#8217;" is U+2019, as the pages show it); the words are split
// at white space. Unknown names are ignored; of a name given twice the first counts.
ParsedQuery parseQuery(std::string_view queryString);

// Returns the characters that stored text shows, folded for search.
std::u32string foldedShown(std::string_view stored);

// Writes the n bytes of in to out with common/fold.h's foldLatin1Byte applied to each byte.
void foldBytes(const char* in, std::size_t n, char* out);

// What the scan of one bug file found.
struct BugScan {
  bool readFailed = false;  // a read failed: nothing is known
  bool found = false;       // a match: summary and comments are set
  std::string summary;      // recentfeed's first line of a group: up to the fifth line feed
  std::uint32_t comments = 0;
  std::uint64_t bytes = 0;  // bytes read
};

// Scans bug files for one query with one buffer.
class Scanner {
 public:
  // bufferBytes is for tests that cut lines small; at least 64.
  explicit Scanner(const Query& query, std::size_t bufferBytes = kBufferBytes);

  // Reads fd, an open bug file at its start, as far as it must: to its end for a match, less
  // when the header or the words rule it out. A read that returns less than was asked is taken
  // as the end, as it is for a regular file. The caller keeps and closes fd.
  BugScan scan(int fd);

 private:
  struct File;
  void piece(File& file, std::string_view bytes, bool complete);
  bool mayMatch(std::string_view bytes);
  void matchPiece(File& file, std::string_view bytes);

  const Query& query_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> folded_;
  std::uint32_t all_ = 0;  // one bit per word
  std::size_t carry_ = 0;  // characters kept from one piece of a line for the next
  // Per word, its longest run of characters whose stored byte is the character itself, folded:
  // a file without it cannot show the word.
  std::vector<std::string> keys_;
};

// Writes the whole response to out: the refusal of a bad query, of the guard, or the answer,
// reading the settings, bans, counters, bugs/lastbug and the bug files by their paths from the
// working directory. Faults go to err as one line each. Returns the exit status: 0 for an
// answer, 1 for a refusal or a fault.
int serve(const CgiEnvironment& env, std::int64_t now, int out, int err);

}  // namespace vrel::bugsearch

#endif  // VREL_BUGSEARCH_BUGSEARCH_H_
