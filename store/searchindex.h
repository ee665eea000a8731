// SPDX-License-Identifier: MIT
// The search index: index/search.db, an SQLite file beside the bug files that holds each bug's
// text as a search compares it, so that a search reads a few pages of it rather than every bug
// file. It is only a cache: the bug files stay the truth, deleting index/ changes nothing but
// speed, and `vrelctl reindex` rebuilds it.
//
// Per bug it holds the title, the details and the shown comments (the comment lines of the
// whole records up to the first that does not open with an empty line), folded by
// common/fold.h and in UTF-8, in an FTS5 table of trigrams whose rowid is the bug id; the
// reporter beside them, not searched; and in a plain table the status and the component,
// folded (with an index each, for the filters), the summary and comment count that the list
// shows, whether the list shows the bug at all, and the size, change time and inode of the bug
// file as read, so that `vrelctl check` can tell a row that is behind its file.
//
// A word of three characters or more is matched through the trigrams as one quoted FTS5 string
// (so no operator, column name, `*` or NEAR of the query means anything to FTS5); a shorter
// one, which has no trigram, by instr() over the rows that the rest of the query leaves.
//
// Kept current through index/queue (store/searchqueue.h): before it answers, a search applies
// the queue and indexes the bugs above the last id it saw, each read under its bug file's lock,
// in one write transaction (WAL, synchronous=NORMAL: a lost transaction is read again, since the
// queue's offset goes back with it). Once the queue has grown past kMostQueueBytes, the
// catch-up moves the ids past its offset into the index's table of pending bugs and empties the
// queue, committed before the truncation, so that a process killed at any point leaves each id
// queued, pending, or both (reading a bug twice is harmless). A rebuild holds index/lock alone;
// searches take it shared and, while they cannot, search the bug files instead.
#ifndef VREL_STORE_SEARCHINDEX_H_
#define VREL_STORE_SEARCHINDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::store {

// What the index holds of one bug file: the texts as UTF-8 of folded shown characters, the
// summary as stored bytes (the list's five lines, without the last line feed), the comment
// count that the list shows, and whether the list shows it (not removed, summary of at most
// kMostSummaryBytes).
struct IndexedBug {
  bool listed = false;
  std::string summary;
  std::uint32_t comments = 0;
  std::string title;
  std::string details;
  std::string comments_text;  // the shown comments, one per line
  std::string reporter;
  std::string status;
  std::string component;
};

// A summary longer than this is no summary the list shows: such a bug is never found.
inline constexpr std::size_t kMostSummaryBytes = 256 * 1024;

// Returns what the index holds of a bug file of these bytes.
IndexedBug indexedBug(std::string_view bytes);

// Returns text as UTF-8 with every character folded for search, the dropped ones left out.
std::string searchText(std::u32string_view shown);

// A search: words and filters as folded shown characters (no filter: missing), and the id that
// it lists below.
struct SearchQuery {
  std::vector<std::u32string> words;
  std::optional<std::u32string> status;
  std::optional<std::u32string> component;
  std::optional<std::int64_t> before;
};

// The most bugs that a search counts; past it the answer says "more than".
inline constexpr std::int64_t kMostCounted = 10000;

// The most changed bugs that one search applies before it answers; with more waiting it applies
// that many and answers from the bug files.
inline constexpr std::size_t kMostCaughtUp = 2000;

// The queue's size past which a catch-up empties it into the index. The queue holds at most
// this plus what writers append until the next catch-up that finds its lock free.
inline constexpr std::int64_t kMostQueueBytes = 64 * 1024;

// How a catch-up bounds the queue: the size past which it is emptied, and what runs just before
// the compaction takes the queue's lock (tests append there, as a racing writer would).
struct QueueBound {
  std::int64_t most = kMostQueueBytes;
  std::function<void()> beforeCompacting;
};

struct SearchHit {
  std::int64_t id = 0;
  std::string summary;
  std::uint32_t comments = 0;
};

// What a search of the index gave.
struct SearchResult {
  enum class Kind {
    kAnswered,    // hits, more and found hold the answer
    kNoIndex,     // there is no index (or no complete one): search the bug files
    kRebuilding,  // a rebuild holds the index: search the bug files
    kBehind,      // too many changes wait: search the bug files
    kFailed,      // the index cannot be used: search the bug files
  };
  Kind kind = Kind::kFailed;
  std::vector<SearchHit> hits;
  // The id to give as before= for the next page; missing when no bug below the last hit
  // matches.
  std::optional<std::int64_t> more;
  // The bugs that match the whole query (before= aside), up to kMostCounted + 1.
  std::int64_t found = 0;
  // Without kAnswered: one line for the error log (no line feed), naming the file and why.
  std::string problem;
};

// Searches the index of the data directory dir for query, up to limit hits below before,
// after it has applied the changes waiting (highest: the id that bugs/lastbug holds).
SearchResult searchBugs(std::string_view dir, const SearchQuery& query, std::size_t limit,
                        std::int64_t highest, const QueueBound& bound = {});

// Applies the changes waiting, as a search does before it answers, up to kMostCatchUpRounds
// times kMostCaughtUp bugs, so that the queue stays bounded on a site seldom searched (vrelctl
// sweep). Returns an error line, empty on success and without an index or while it is rebuilt.
inline constexpr int kMostCatchUpRounds = 50;
std::string catchUpIndex(std::string_view dir);

// Rebuilds the index of dir from its bug files: made afresh under index/lock, every bug from 1
// up to bugs/lastbug read under its lock. progress, when given, is called after each bug with
// the bugs done and the bugs in all. Returns an error line, empty on success.
std::string reindex(std::string_view dir,
                    const std::function<void(std::int64_t, std::int64_t)>& progress = {});

// What check found of dir's index: problems (each a line without its line feed, naming the
// file), and whether they are warnings only (a missing index, changes waiting).
struct IndexCheck {
  std::vector<std::string> lines;
  bool damaged = false;
};

// Compares the index with every bug file from 1 up to bugs/lastbug: a damaged file, a missing
// or extra row, a row whose file has changed since (and is not waiting in the queue or
// pending).
IndexCheck checkIndex(std::string_view dir);

}  // namespace vrel::store

#endif  // VREL_STORE_SEARCHINDEX_H_
