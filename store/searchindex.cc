// SPDX-License-Identifier: MIT
// The search index: the rows of a bug file, the catch-up with the queue, the queries, the
// rebuild and the check.
#include "store/searchindex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "common/entities.h"
#include "common/fold.h"
#include "common/io.h"
#include "common/latin1.h"
#include "common/number.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// The index's layout; a file of another version is rebuilt.
constexpr std::int64_t kVersion = 4;

// How long a search waits for another one's catch-up, and for a bug file's lock.
constexpr int kBusyMs = 2000;
constexpr std::chrono::milliseconds kBugLockWait{1000};
// How long a rebuild waits for the searches that hold the index.
constexpr std::chrono::milliseconds kRebuildWait{10000};
// Bugs per transaction of a rebuild.
constexpr std::int64_t kRebuildBatch = 5000;

// Words shorter than a trigram are looked for by instr(), not through the index.
constexpr std::size_t kTrigram = 3;

constexpr std::string_view kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE bugs(id INTEGER PRIMARY KEY, listed INTEGER NOT NULL, status TEXT NOT NULL,"
    " component TEXT NOT NULL, summary BLOB NOT NULL, comments INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER NOT NULL);"
    "CREATE INDEX bugs_status ON bugs(status, id);"
    "CREATE INDEX bugs_component ON bugs(component, id);"
    "CREATE VIRTUAL TABLE words USING fts5(title, details, comments, reporter UNINDEXED,"
    " tokenize = 'trigram case_sensitive 1');"
    "CREATE TABLE pending(id INTEGER PRIMARY KEY);"
    "INSERT INTO meta VALUES('version', 4), ('complete', 0), ('queue', 0), ('last', 0);";

// ---- The rows of a bug file.

std::string utf8Of(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

// The summary and comment count as the list gives them: up to the fifth line feed or the
// first NUL byte, and the whole records' line feeds after it, four a comment.
void summaryOf(std::string_view bytes, IndexedBug& bug) {
  std::size_t end = 0;
  int feeds = 0;
  bool closed = false;
  while (feeds < kSummaryLines) {
    std::size_t lf = bytes.find('\n', end);
    if (lf == std::string_view::npos) break;
    ++feeds;
    if (feeds == kSummaryLines) {
      end = lf;
      closed = true;
    } else {
      end = lf + 1;
    }
  }
  if (!closed) end = bytes.size();
  std::string_view summary = bytes.substr(0, end);
  std::uint64_t stopFeeds = kSummaryLines;
  if (std::size_t nul = summary.find('\0'); nul != std::string_view::npos) {
    summary = summary.substr(0, nul);
    stopFeeds = static_cast<std::uint64_t>(std::count(summary.begin(), summary.end(), '\n'));
    closed = true;
  }
  bug.summary.assign(summary);
  auto total = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (closed && total > stopFeeds)
    bug.comments = static_cast<std::uint32_t>((total - stopFeeds - 1) >> 2);
}

// ---- SQLite, owned.

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::string dbError(const std::string& path, sqlite3* db, std::string_view what) {
  return path + ": " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// An open index: its path, the connection, and the statements of a catch-up or a rebuild.
struct Index {
  std::string path;
  Db db;
  Stmt deleteWords;
  Stmt insertWords;
  Stmt putBug;
  Stmt deleteBug;
  Stmt setMeta;
};

bool exec(Index& index, const char* sql, std::string& error) {
  if (sqlite3_exec(index.db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = dbError(index.path, index.db.get(), "cannot be used");
  return false;
}

Stmt prepare(Index& index, std::string_view sql, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(index.db.get(), sql.data(), static_cast<int>(sql.size()), &stmt,
                         nullptr) != SQLITE_OK) {
    error = dbError(index.path, index.db.get(), "cannot be read");
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return Stmt(stmt);
}

void bindText(sqlite3_stmt* stmt, int at, std::string_view text) {
  sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Runs a statement that returns no rows, then resets it.
bool step(Index& index, sqlite3_stmt* stmt, std::string& error) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc == SQLITE_DONE) return true;
  error = dbError(index.path, index.db.get(), "cannot be written");
  return false;
}

bool open(Index& index, std::string_view dir, int flags, std::string& error) {
  index.path = Paths(dir).searchDb();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(index.path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  index.db.reset(db);
  if (rc != SQLITE_OK) {
    error = dbError(index.path, db, "cannot be opened");
    return false;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  // The write-ahead log and its index stay between runs, rather than being made and removed
  // again by every search; pages are read through a mapping rather than a read each.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return exec(index, "PRAGMA synchronous=NORMAL; PRAGMA mmap_size=1073741824", error);
}

bool prepareWriters(Index& index, std::string& error) {
  index.deleteWords = prepare(index, "DELETE FROM words WHERE rowid = ?1", error);
  index.insertWords = prepare(
      index, "INSERT INTO words(rowid, title, details, comments, reporter) VALUES(?1,?2,?3,?4,?5)",
      error);
  index.putBug =
      prepare(index, "INSERT OR REPLACE INTO bugs VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)", error);
  index.deleteBug = prepare(index, "DELETE FROM bugs WHERE id = ?1", error);
  index.setMeta = prepare(index, "UPDATE meta SET value = ?2 WHERE name = ?1", error);
  return index.deleteWords && index.insertWords && index.putBug && index.deleteBug && index.setMeta;
}

struct Meta {
  std::int64_t version = 0;
  std::int64_t complete = 0;
  std::int64_t queue = 0;
  std::int64_t last = 0;
};

bool readMeta(Index& index, Meta& meta, std::string& error) {
  Stmt stmt = prepare(index, "SELECT name, value FROM meta", error);
  if (!stmt) return false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    std::int64_t value = sqlite3_column_int64(stmt.get(), 1);
    if (name == "version") meta.version = value;
    if (name == "complete") meta.complete = value;
    if (name == "queue") meta.queue = value;
    if (name == "last") meta.last = value;
  }
  if (rc != SQLITE_DONE) {
    error = dbError(index.path, index.db.get(), "cannot be read");
    return false;
  }
  return true;
}

bool setMeta(Index& index, std::string_view name, std::int64_t value, std::string& error) {
  bindText(index.setMeta.get(), 1, name);
  sqlite3_bind_int64(index.setMeta.get(), 2, value);
  return step(index, index.setMeta.get(), error);
}

// ---- One bug read into the index.

enum class Read { kDone, kBusy, kFailed };

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads bug id's file under its lock (within wait) and puts its rows in place of the old ones;
// a missing file takes the rows out.
Read indexOne(Index& index, std::string_view dir, std::int64_t id, std::chrono::milliseconds wait,
              std::string& error) {
  LockedFile file;
  const std::string path = Paths(dir).bug(id);
  LockedFile::Opened opened = file.open(path, O_RDONLY, wait);
  if (opened == LockedFile::Opened::kBusy) return Read::kBusy;
  if (opened == LockedFile::Opened::kFailed) {
    error = failureText(path, "cannot be opened");
    return Read::kFailed;
  }
  sqlite3_bind_int64(index.deleteWords.get(), 1, id);
  if (!step(index, index.deleteWords.get(), error)) return Read::kFailed;
  if (opened == LockedFile::Opened::kMissing) {
    sqlite3_bind_int64(index.deleteBug.get(), 1, id);
    return step(index, index.deleteBug.get(), error) ? Read::kDone : Read::kFailed;
  }
  std::string bytes;
  struct stat st {};
  if (!file.readAll(bytes) || ::fstat(file.fd(), &st) != 0) {
    error = failureText(path, "cannot be read");
    return Read::kFailed;
  }
  IndexedBug bug = indexedBug(bytes);
  if (bug.listed) {
    sqlite3_stmt* words = index.insertWords.get();
    sqlite3_bind_int64(words, 1, id);
    bindText(words, 2, bug.title);
    bindText(words, 3, bug.details);
    bindText(words, 4, bug.comments_text);
    bindText(words, 5, bug.reporter);
    if (!step(index, words, error)) return Read::kFailed;
  }
  sqlite3_stmt* put = index.putBug.get();
  sqlite3_bind_int64(put, 1, id);
  sqlite3_bind_int(put, 2, bug.listed ? 1 : 0);
  bindText(put, 3, bug.status);
  bindText(put, 4, bug.component);
  sqlite3_bind_blob(put, 5, bug.summary.data(), static_cast<int>(bug.summary.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int64(put, 6, bug.comments);
  sqlite3_bind_int64(put, 7, static_cast<std::int64_t>(st.st_size));
  sqlite3_bind_int64(put, 8, mtimeOf(st));
  sqlite3_bind_int64(put, 9, static_cast<std::int64_t>(st.st_ino));
  return step(index, put, error) ? Read::kDone : Read::kFailed;
}

// ---- The queue.

std::int64_t queueSize(std::string_view dir) {
  struct stat st {};
  if (::stat(Paths(dir).searchQueue().c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

struct Queued {
  std::int64_t id = 0;
  std::int64_t end = 0;  // the offset after its line
};

// The queue opened and flocked (shared or exclusive), or missing.
struct QueueHold {
  std::string path;
  Fd fd{-1};
  bool busy = false;  // exclusive without waiting, and not had
};

bool holdQueue(std::string_view dir, int how, QueueHold& hold, std::string& error) {
  hold.path = Paths(dir).searchQueue();
  hold.fd = Fd(::open(hold.path.c_str(), ((how & LOCK_EX) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!hold.fd.ok()) {
    if (errno == ENOENT) return true;
    error = failureText(hold.path, "cannot be opened");
    return false;
  }
  while (::flock(hold.fd.get(), how) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      hold.busy = true;
      return true;
    }
    error = failureText(hold.path, "cannot be locked");
    return false;
  }
  return true;
}

// Returns the whole lines of the held queue from offset; lines that are no id are passed over.
bool readQueue(const QueueHold& hold, std::int64_t offset, std::vector<Queued>& queued,
               std::string& error) {
  if (!hold.fd.ok()) return true;
  std::string bytes;
  if (!readAllAt(hold.fd.get(), static_cast<std::uint64_t>(offset), bytes)) {
    error = failureText(hold.path, "cannot be read");
    return false;
  }
  std::size_t start = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', start)) {
    std::optional<std::int64_t> id =
        parsePositive(std::string_view(bytes).substr(start, lf - start));
    start = lf + 1;
    queued.push_back({id.value_or(0), offset + static_cast<std::int64_t>(start)});
  }
  return true;
}

// Reads the queue from offset under a shared flock, so that it never reads a queue that a
// compaction has moved into the index but not yet emptied.
bool readQueueShared(std::string_view dir, std::int64_t offset, std::vector<Queued>& queued,
                     std::string& error) {
  QueueHold hold;
  return holdQueue(dir, LOCK_SH, hold, error) && readQueue(hold, offset, queued, error);
}

bool readPending(Index& index, std::vector<std::int64_t>& ids, std::string& error) {
  Stmt stmt = prepare(index, "SELECT id FROM pending ORDER BY id", error);
  if (!stmt) return false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(stmt.get(), 0));
  }
  if (rc == SQLITE_DONE) return true;
  error = dbError(index.path, index.db.get(), "cannot be read");
  return false;
}

bool anyPending(Index& index, bool& any, std::string& error) {
  Stmt stmt = prepare(index, "SELECT EXISTS(SELECT 1 FROM pending)", error);
  if (!stmt) return false;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    error = dbError(index.path, index.db.get(), "cannot be read");
    return false;
  }
  any = sqlite3_column_int64(stmt.get(), 0) != 0;
  return true;
}

// Runs stmt with id bound as its first parameter.
bool stepWithId(Index& index, sqlite3_stmt* stmt, std::int64_t id, std::string& error) {
  sqlite3_bind_int64(stmt, 1, id);
  return step(index, stmt, error);
}

// What a catch-up did.
enum class CaughtUp { kCurrent, kBehind, kFailed };

// What a compaction did: nothing (the queue is small, or its lock was taken), or emptied it
// (the catch-up's transaction is then committed).
enum class Compacted { kNot, kEmptied, kFailed };

// Within the catch-up's transaction, and once the queue has passed bound.most: under the
// queue's exclusive flock (not waited for: an append or a check holds it a moment), moves the
// ids past offset into pending, records offset 0 with last, commits, then empties the queue.
// Killed before the commit, the queue is as it was; after it, its ids are pending, and those
// still in the queue are read once more from offset 0. No bug's lock is taken meanwhile:
// writers take the queue's flock while they hold one.
Compacted compact(Index& index, std::string_view dir, std::int64_t offset, std::int64_t last,
                  const QueueBound& bound, std::string& error) {
  if (queueSize(dir) <= bound.most) return Compacted::kNot;
  if (bound.beforeCompacting) bound.beforeCompacting();
  QueueHold hold;
  if (!holdQueue(dir, LOCK_EX | LOCK_NB, hold, error)) return Compacted::kFailed;
  if (!hold.fd.ok() || hold.busy) return Compacted::kNot;
  std::vector<Queued> tail;
  if (!readQueue(hold, offset, tail, error)) return Compacted::kFailed;
  Stmt insert = prepare(index, "INSERT OR IGNORE INTO pending VALUES(?1)", error);
  if (!insert) return Compacted::kFailed;
  for (const Queued& entry : tail) {
    if (entry.id > 0 && !stepWithId(index, insert.get(), entry.id, error)) {
      return Compacted::kFailed;
    }
  }
  if (!setMeta(index, "queue", 0, error) || !setMeta(index, "last", last, error) ||
      !exec(index, "COMMIT", error)) {
    return Compacted::kFailed;
  }
  // The commit made durable, unlike other catch-ups': lost to a power failure after the
  // truncation lasted, it would lose the ids moved.
  const std::string wal = index.path + "-wal";
  Fd walFd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!walFd.ok() || ::fsync(walFd.get()) != 0) {
    error = failureText(wal, "cannot be synced") + " (the queue is left as it is)";
    return Compacted::kFailed;
  }
  if (::ftruncate(hold.fd.get(), 0) != 0) {
    error = failureText(hold.path, "cannot be emptied") + " (its bugs are read again)";
    return Compacted::kFailed;
  }
  return Compacted::kEmptied;
}

// Applies the pending bugs and the queue from the offset that the index has read, and reads the
// bugs above the last id it saw up to highest, in one write transaction; at most kMostCaughtUp
// bugs. Then bounds the queue (compact()).
CaughtUp catchUp(Index& index, std::string_view dir, std::int64_t highest, const QueueBound& bound,
                 std::string& error) {
  if (!prepareWriters(index, error) || !exec(index, "BEGIN IMMEDIATE", error)) {
    return CaughtUp::kFailed;
  }
  auto failed = [&] {
    sqlite3_exec(index.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return CaughtUp::kFailed;
  };
  Meta meta;
  if (!readMeta(index, meta, error)) return failed();
  std::int64_t offset = meta.queue;
  // A queue shorter than the offset was emptied by a rebuild since: read it all.
  if (queueSize(dir) < offset) offset = 0;
  std::set<std::int64_t> done;
  bool stopped = false;
  bool behind = false;
  std::vector<std::int64_t> pending;
  if (!readPending(index, pending, error)) return failed();
  Stmt unpend = prepare(index, "DELETE FROM pending WHERE id = ?1", error);
  if (!unpend) return failed();
  for (std::int64_t id : pending) {
    if (done.size() >= kMostCaughtUp) {
      behind = true;
      break;
    }
    Read read = indexOne(index, dir, id, kBugLockWait, error);
    if (read == Read::kFailed) return failed();
    // A bug being written stays pending for the next search.
    if (read == Read::kBusy) break;
    if (!stepWithId(index, unpend.get(), id, error)) return failed();
    done.insert(id);
  }
  std::vector<Queued> queued;
  if (!behind && !readQueueShared(dir, offset, queued, error)) return failed();
  for (const Queued& entry : queued) {
    if (entry.id > 0 && !done.contains(entry.id)) {
      if (done.size() >= kMostCaughtUp) {
        behind = true;
        break;
      }
      Read read = indexOne(index, dir, entry.id, kBugLockWait, error);
      if (read == Read::kFailed) return failed();
      // A bug being written stays queued: it is read again by the next search.
      if (read == Read::kBusy) {
        stopped = true;
        break;
      }
      done.insert(entry.id);
    }
    offset = entry.end;
  }
  std::int64_t last = meta.last;
  while (!stopped && !behind && last < highest) {
    if (done.size() >= kMostCaughtUp) {
      behind = true;
      break;
    }
    Read read = indexOne(index, dir, last + 1, kBugLockWait, error);
    if (read == Read::kFailed) return failed();
    if (read == Read::kBusy) break;
    done.insert(last + 1);
    ++last;
  }
  switch (compact(index, dir, offset, last, bound, error)) {
    case Compacted::kNot:
      if (!setMeta(index, "queue", offset, error) || !setMeta(index, "last", last, error) ||
          !exec(index, "COMMIT", error)) {
        return failed();
      }
      break;
    case Compacted::kEmptied:
      break;
    case Compacted::kFailed:
      return failed();
  }
  return behind ? CaughtUp::kBehind : CaughtUp::kCurrent;
}

// ---- The queries.

struct Words {
  // The words of three characters or more, each an FTS5 string, joined by AND; empty for none.
  std::string match;
  // The words under three characters, which have no trigram: instr() looks for them in the rows
  // that the rest of the query leaves.
  std::vector<std::string> checked;
};

// Appends text as one double-quoted FTS5 string, an inner quote doubled: a string is matched as
// its characters (its trigrams, each next to the last), whatever they are, so no operator,
// column filter, prefix mark or NEAR of the query reaches FTS5's syntax.
void appendString(std::string& match, std::string_view text) {
  match += '"';
  for (char c : text) {
    match += c;
    if (c == '"') match += '"';
  }
  match += '"';
}

Words wordsOf(const std::vector<std::u32string>& words) {
  Words out;
  for (const std::u32string& word : words) {
    if (word.size() < kTrigram) {
      out.checked.push_back(utf8Of(word));
      continue;
    }
    if (!out.match.empty()) out.match += " AND ";
    appendString(out.match, utf8Of(word));
  }
  return out;
}

// The query's SELECT, of fixed pieces only: every value is bound by name. A count of a query
// without filters needs no row of bugs: only listed bugs have words.
std::string selectOf(const SearchQuery& query, const Words& words, bool ordered) {
  const bool fts = !words.match.empty();
  const bool filtered = query.status || query.component;
  std::string sql;
  if (fts && !ordered && !filtered) {
    sql = "SELECT 1 FROM words WHERE words MATCH :match";
  } else if (fts) {
    sql =
        "SELECT words.rowid, bugs.summary, bugs.comments FROM words CROSS JOIN bugs ON bugs.id = "
        "words.rowid WHERE words MATCH :match AND words.rowid < :before AND bugs.listed = 1";
  } else if (!words.checked.empty()) {
    sql =
        "SELECT bugs.id, bugs.summary, bugs.comments FROM bugs CROSS JOIN words ON words.rowid = "
        "bugs.id WHERE bugs.id < :before AND bugs.listed = 1";
  } else {
    sql =
        "SELECT bugs.id, bugs.summary, bugs.comments FROM bugs WHERE bugs.id < :before AND "
        "bugs.listed = 1";
  }
  if (query.status) sql += " AND bugs.status = :status";
  if (query.component) sql += " AND bugs.component = :component";
  for (std::size_t i = 0; i < words.checked.size(); ++i) {
    const std::string name = ":w" + std::to_string(i);
    std::string_view join = " AND (";
    for (std::string_view column : {"title", "details", "comments"}) {
      sql += join;
      sql += "instr(words.";
      sql += column;
      sql += ", ";
      sql += name;
      sql += ") > 0";
      join = " OR ";
    }
    sql += ')';
  }
  if (ordered) sql += fts ? " ORDER BY words.rowid DESC" : " ORDER BY bugs.id DESC";
  sql += " LIMIT :limit";
  return sql;
}

void bindNamed(sqlite3_stmt* stmt, const char* name, std::string_view text) {
  if (int at = sqlite3_bind_parameter_index(stmt, name)) bindText(stmt, at, text);
}

void bindQuery(sqlite3_stmt* stmt, const SearchQuery& query, const Words& words,
               std::int64_t before, std::int64_t limit) {
  bindNamed(stmt, ":match", words.match);
  if (int at = sqlite3_bind_parameter_index(stmt, ":before")) sqlite3_bind_int64(stmt, at, before);
  sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":limit"), limit);
  if (query.status) bindNamed(stmt, ":status", utf8Of(*query.status));
  if (query.component) bindNamed(stmt, ":component", utf8Of(*query.component));
  for (std::size_t i = 0; i < words.checked.size(); ++i) {
    bindNamed(stmt, (":w" + std::to_string(i)).c_str(), words.checked[i]);
  }
}

bool runQuery(Index& index, const SearchQuery& query, std::size_t limit, SearchResult& result,
              std::string& error) {
  Words words = wordsOf(query.words);
  Stmt list = prepare(index, selectOf(query, words, true), error);
  Stmt count =
      prepare(index, "SELECT count(*) FROM (" + selectOf(query, words, false) + ")", error);
  if (!list || !count) return false;
  bindQuery(list.get(), query, words,
            query.before.value_or(std::numeric_limits<std::int64_t>::max()),
            static_cast<std::int64_t>(limit) + 1);
  int rc;
  while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
    std::int64_t id = sqlite3_column_int64(list.get(), 0);
    if (result.hits.size() == limit) {
      result.more = result.hits.back().id;
      break;
    }
    const void* blob = sqlite3_column_blob(list.get(), 1);
    int bytes = sqlite3_column_bytes(list.get(), 1);
    SearchHit hit;
    hit.id = id;
    if (blob != nullptr) hit.summary.assign(static_cast<const char*>(blob), bytes);
    hit.comments = static_cast<std::uint32_t>(sqlite3_column_int64(list.get(), 2));
    result.hits.push_back(std::move(hit));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = dbError(index.path, index.db.get(), "cannot be searched");
    return false;
  }
  bindQuery(count.get(), query, words, std::numeric_limits<std::int64_t>::max(), kMostCounted + 1);
  if (sqlite3_step(count.get()) != SQLITE_ROW) {
    error = dbError(index.path, index.db.get(), "cannot be searched");
    return false;
  }
  result.found = sqlite3_column_int64(count.get(), 0);
  return true;
}

// The shared hold of index/lock that a search or a check keeps while it reads the index;
// nothing while a rebuild holds it.
struct SharedHold {
  Fd fd{-1};
  bool missing = false;
  bool rebuilding = false;
};

SharedHold holdShared(std::string_view dir) {
  SharedHold hold;
  hold.fd = Fd(::open(Paths(dir).searchLock().c_str(), O_RDONLY | O_CLOEXEC));
  if (!hold.fd.ok()) {
    hold.missing = true;
    return hold;
  }
  while (::flock(hold.fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    hold.rebuilding = true;
    return hold;
  }
  return hold;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string searchText(std::u32string_view shown) { return utf8Of(searchFolded(shown)); }

IndexedBug indexedBug(std::string_view bytes) {
  IndexedBug bug;
  BugFile file = readBugFile(bytes);
  summaryOf(bytes, bug);
  // A line counts once its line feed is there.
  int whole = file.headerWhole ? kHeaderLines : std::max(file.headerLines - 1, 0);
  auto line = [&](int at) { return at < whole ? file.header[at] : std::string_view(); };
  bug.listed = !file.removed && bug.summary.size() <= kMostSummaryBytes;
  bug.title = searchText(shownText(line(0)));
  bug.status = searchText(shownText(line(1)));
  bug.reporter = searchText(shownText(line(2)));
  bug.component = searchText(shownText(line(3)));
  bug.details = searchText(shownText(line(5)));
  for (const Record& record : file.records) {
    if (!record.opening.empty()) break;
    if (!bug.comments_text.empty()) bug.comments_text += '\n';
    bug.comments_text += searchText(shownText(record.comment));
  }
  return bug;
}

namespace {

// Opens dir's index under the shared hold of its lock, and applies the changes waiting. Returns
// false with result's kind and problem set when the index cannot answer.
bool openCurrent(std::string_view dir, std::int64_t highest, const QueueBound& bound,
                 SharedHold& hold, Index& index, SearchResult& result) {
  if (!exists(Paths(dir).searchDb())) {
    result.kind = SearchResult::Kind::kNoIndex;
    result.problem = Paths(dir).searchDb() + ": missing (vrelctl reindex builds it)";
    return false;
  }
  hold = holdShared(dir);
  if (hold.missing || hold.rebuilding) {
    result.kind = hold.missing ? SearchResult::Kind::kNoIndex : SearchResult::Kind::kRebuilding;
    result.problem =
        Paths(dir).searchDb() +
        (hold.missing ? ": its lock is missing (vrelctl reindex builds it)" : ": being rebuilt");
    return false;
  }
  std::string error;
  Meta meta;
  if (!open(index, dir, SQLITE_OPEN_READWRITE, error) || !readMeta(index, meta, error)) {
    result.problem = error;
    return false;
  }
  if (meta.version != kVersion || meta.complete != 1) {
    result.kind = SearchResult::Kind::kNoIndex;
    result.problem = index.path + ": incomplete or of another version (vrelctl reindex mends it)";
    return false;
  }
  bool pending = false;
  if (!anyPending(index, pending, error)) {
    result.problem = error;
    return false;
  }
  // A queue past its bound is caught up with even when read: its compaction may have been
  // put off by a writer holding its lock.
  const std::int64_t size = queueSize(dir);
  if (size != meta.queue || size > bound.most || highest > meta.last || pending) {
    switch (catchUp(index, dir, highest, bound, error)) {
      case CaughtUp::kCurrent:
        break;
      case CaughtUp::kBehind:
        result.kind = SearchResult::Kind::kBehind;
        result.problem = index.path + ": more than " + std::to_string(kMostCaughtUp) +
                         " changed bugs wait (the next searches apply them)";
        return false;
      case CaughtUp::kFailed:
        result.problem = error;
        return false;
    }
  }
  return true;
}

}  // namespace

SearchResult searchBugs(std::string_view dir, const SearchQuery& query, std::size_t limit,
                        std::int64_t highest, const QueueBound& bound) {
  SearchResult result;
  SharedHold hold;
  Index index;
  if (!openCurrent(dir, highest, bound, hold, index, result)) return result;
  std::string error;
  // One read transaction: the page and the count see the same rows.
  if (!exec(index, "BEGIN", error) || !runQuery(index, query, limit, result, error)) {
    result.hits.clear();
    result.more.reset();
    result.problem = error;
    return result;
  }
  exec(index, "COMMIT", error);
  result.kind = SearchResult::Kind::kAnswered;
  return result;
}

std::string catchUpIndex(std::string_view dir) {
  HighestId highest = readHighestId(Paths(dir).lastBug());
  if (!highest.opened) return failureText(Paths(dir).lastBug(), "cannot be opened");
  for (int round = 0; round < kMostCatchUpRounds; ++round) {
    SharedHold hold;
    Index index;
    SearchResult result;
    if (openCurrent(dir, highest.id.value_or(0), {}, hold, index, result)) return "";
    if (result.kind == SearchResult::Kind::kFailed) return result.problem;
    // No index, or one being rebuilt, has nothing to apply; check names an incomplete one.
    if (result.kind != SearchResult::Kind::kBehind) return "";
  }
  return "";
}

std::string reindex(std::string_view dir,
                    const std::function<void(std::int64_t, std::int64_t)>& progress) {
  const std::string folder = Paths(dir).index();
  if (!makeDirs(folder)) return failureText(folder, "cannot be made");
  const std::string lockPath = Paths(dir).searchLock();
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.ok()) return failureText(lockPath, "cannot be opened");
  if (!lockWithin(lock.get(), kRebuildWait)) {
    return errno == EWOULDBLOCK ? lockPath + ": held by searches or another rebuild for " +
                                      std::to_string(kRebuildWait.count() / 1000) + " s"
                                : failureText(lockPath, "cannot be locked");
  }
  const std::string dbPath = Paths(dir).searchDb();
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string path = dbPath + std::string(suffix);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return failureText(path, "cannot be removed");
  }
  // Emptied before any bug is read: each is read under its lock, after the changes queued.
  const std::string queuePath = Paths(dir).searchQueue();
  Fd queue(::open(queuePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!queue.ok() || ::ftruncate(queue.get(), 0) != 0) {
    return failureText(queuePath, "cannot be emptied");
  }
  HighestId highest = readHighestId(Paths(dir).lastBug());
  if (!highest.opened) return failureText(Paths(dir).lastBug(), "cannot be opened");
  const std::int64_t last = highest.id.value_or(0);

  Index index;
  std::string error;
  // Built without a journal, unsynced, with a larger cache: until it is marked complete no
  // search uses it, and a rebuild cut short starts again from nothing.
  if (!open(index, dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error) ||
      !exec(index, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536",
            error) ||
      !exec(index, std::string(kSchema).c_str(), error) || !prepareWriters(index, error) ||
      !exec(index, "BEGIN", error)) {
    return error;
  }
  for (std::int64_t id = 1; id <= last; ++id) {
    Read read = indexOne(index, dir, id, kLockWait, error);
    if (read == Read::kBusy) return Paths(dir).bug(id) + ": its lock stayed taken";
    if (read == Read::kFailed) return error;
    if (id % kRebuildBatch == 0 &&
        (!exec(index, "COMMIT", error) || !exec(index, "BEGIN", error))) {
      return error;
    }
    if (progress) progress(id, last);
  }
  // Marked complete in a synced transaction of its own, which syncs every page before it.
  if (!setMeta(index, "last", last, error) || !exec(index, "COMMIT", error) ||
      !exec(index, "PRAGMA synchronous=FULL; BEGIN", error) ||
      !setMeta(index, "complete", 1, error) || !exec(index, "COMMIT", error) ||
      !exec(index, "PRAGMA journal_mode=WAL", error)) {
    return error;
  }
  return "";
}

IndexCheck checkIndex(std::string_view dir) {
  IndexCheck check;
  const std::string dbPath = Paths(dir).searchDb();
  const std::string mend = " (vrelctl reindex " + std::string(dir) + " mends it)";
  auto damaged = [&](std::string line) {
    check.lines.push_back(std::move(line) + mend);
    check.damaged = true;
    return check;
  };
  if (!exists(dbPath)) {
    check.lines.push_back("warning: " + dbPath +
                          ": missing, so every search reads every bug file (vrelctl reindex " +
                          std::string(dir) + " builds it)");
    return check;
  }
  SharedHold hold = holdShared(dir);
  if (hold.missing) return damaged(Paths(dir).searchLock() + ": missing");
  if (hold.rebuilding) {
    check.lines.push_back("warning: " + dbPath + ": being rebuilt");
    return check;
  }
  Index index;
  std::string error;
  Meta meta;
  if (!open(index, dir, SQLITE_OPEN_READONLY, error)) return damaged(error);
  Stmt quick = prepare(index, "PRAGMA quick_check", error);
  if (!quick) return damaged(error);
  if (sqlite3_step(quick.get()) != SQLITE_ROW ||
      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(quick.get(), 0))) !=
          "ok") {
    return damaged(dbPath + ": damaged");
  }
  quick.reset();
  // The queue's shared flock first, then one read transaction: the meta, the pending bugs and the
  // queue are seen either before a compaction or after its truncation, never between.
  QueueHold queue;
  if (!holdQueue(dir, LOCK_SH, queue, error) || !exec(index, "BEGIN", error) ||
      !readMeta(index, meta, error)) {
    return damaged(error);
  }
  if (meta.version != kVersion || meta.complete != 1) {
    return damaged(dbPath +
                   ": left incomplete by a rebuild that did not end, or of another version");
  }
  HighestId highest = readHighestId(Paths(dir).lastBug());
  std::int64_t last = highest.id.value_or(0);
  // The bugs whose changes wait for the next search: queued since the offset, or above the last
  // id the index saw.
  std::set<std::int64_t> waiting;
  std::vector<Queued> queued;
  std::vector<std::int64_t> pending;
  std::int64_t offset = queueSize(dir) < meta.queue ? 0 : meta.queue;
  if (!readQueue(queue, offset, queued, error) || !readPending(index, pending, error)) {
    return damaged(error);
  }
  queue = QueueHold{};
  for (const Queued& entry : queued) waiting.insert(entry.id);
  waiting.insert(pending.begin(), pending.end());
  for (std::int64_t id = meta.last + 1; id <= last; ++id) waiting.insert(id);

  Stmt rows = prepare(index, "SELECT id, size, mtime, inode FROM bugs ORDER BY id", error);
  if (!rows) return damaged(error);
  std::vector<std::int64_t> behind;
  std::int64_t next = 1;
  auto compare = [&](std::int64_t id, const struct stat* row) {
    struct stat st {};
    bool there = ::stat(Paths(dir).bug(id).c_str(), &st) == 0;
    bool same = there == (row != nullptr) &&
                (!there || (st.st_size == row->st_size && mtimeOf(st) == mtimeOf(*row) &&
                            st.st_ino == row->st_ino));
    if (!same && !waiting.contains(id)) behind.push_back(id);
  };
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    std::int64_t id = sqlite3_column_int64(rows.get(), 0);
    struct stat row {};
    row.st_size = sqlite3_column_int64(rows.get(), 1);
    std::int64_t mtime = sqlite3_column_int64(rows.get(), 2);
    row.st_mtim.tv_sec = mtime / 1000000000;
    row.st_mtim.tv_nsec = mtime % 1000000000;
    row.st_ino = static_cast<ino_t>(sqlite3_column_int64(rows.get(), 3));
    for (; next < id && next <= last; ++next) compare(next, nullptr);
    if (id <= last) compare(id, &row);
    next = std::max(next, id + 1);
  }
  if (rc != SQLITE_DONE) return damaged(dbError(dbPath, index.db.get(), "cannot be read"));
  for (; next <= last; ++next) compare(next, nullptr);
  if (!behind.empty()) {
    std::string ids;
    for (std::size_t i = 0; i < behind.size() && i < 5; ++i) {
      ids += (i > 0 ? ", " : "") + std::to_string(behind[i]);
    }
    if (behind.size() > 5) ids += " and " + std::to_string(behind.size() - 5) + " more";
    return damaged(dbPath + ": behind the files of " + std::to_string(behind.size()) +
                   (behind.size() == 1 ? " bug (" : " bugs (") + ids + ")");
  }
  if (!waiting.empty()) {
    check.lines.push_back("note: " + dbPath + ": " + std::to_string(waiting.size()) +
                          (waiting.size() == 1 ? " changed bug waits" : " changed bugs wait") +
                          " for the next search to apply");
  }
  return check;
}

}  // namespace vrel::store
