// SPDX-License-Identifier: MIT
// The pages made on the server: the query, the reading of the bug files, the answers.
#include "bugpage/bugpage.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bugpage/page.h"
#include "common/cgi.h"
#include "common/httpdate.h"
#include "common/io.h"
#include "common/number.h"
#include "store/bugfile.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/store.h"

namespace vrel::bugpage {
namespace {

// The header's line of the filing date, from 0.
constexpr std::size_t kDateLine = 4;

// follow='s value for the site's feed, and the feed's path below site.url.
constexpr std::string_view kSiteFeed = "site";
// It has no leading slash, and serveFollow joins it directly to the site address.
constexpr std::string_view kFeedPath = "cgi-bin/atomfeed";

// Tries of reading the bug file and its identity as one state, while comments come in between.
constexpr int kDateTries = 2;

// Views into the query string, valid only as long as that string. parseQuery turns them into
// numbers and a kind, so they don't leave it.
struct Values {
  std::optional<std::string_view> id, before, q, status, component, follow;
};

// Splits on "&" and then on the first "=", without percent decoding. Unknown names are passed
// over, and a name without "=" gets an empty value.
Values valuesOf(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::optional<std::string_view>* slot = name == "id"          ? &values.id
                                            : name == "before"    ? &values.before
                                            : name == "q"         ? &values.q
                                            : name == "status"    ? &values.status
                                            : name == "component" ? &values.component
                                            : name == "follow"    ? &values.follow
                                                                  : nullptr;
    // The first value of a name stays, even an empty one.
    if (slot != nullptr && !*slot) *slot = value;
  }
  return values;
}

// What reading a bug file gave.
enum class Read { kRead, kMissing, kFault };

// Reads the whole bug file into bytes. errno is looked at straight after the failed open, before
// another call can change it. A missing file is an ordinary outcome and is not logged; a failed
// open for another reason or a failed read is logged as a fault.
Read readBug(std::string_view id, std::string& bytes, int err) {
  int fd = store::openBugForReaders(store::kRelDir, id);
  if (fd < 0) {
    if (errno == ENOENT) return Read::kMissing;
    logLine(err, kProgram, store::bugPath(id) + ": cannot be opened");
    return Read::kFault;
  }
  bool read = readAll(fd, bytes);
  ::close(fd);
  if (read) return Read::kRead;
  logLine(err, kProgram, store::bugPath(id) + ": cannot be read");
  return Read::kFault;
}

// What the record identity keeps for one record of the bug file.
struct Identity {
  // Unset for a record that has no stored time.
  std::optional<std::int64_t> stored;
  std::uint64_t serial = 0;
};

// Returns the identity of the bug file's records, records of them, when the identity reads the
// same count of records as the page; empty otherwise (the page then shows no dates or anchors
// rather than another comment's).
std::vector<Identity> recordIdentity(std::string_view id, std::size_t records) {
  store::History history;
  store::ReadBugFile file;
  std::string error;
  // The two reads happen at different moments, so a comment added in between shows up as differing
  // counts. Pairing by position would then put one comment's time on another.
  if (!store::readHistory(store::kRelDir, id, history, error, &file) || file.records != records) {
    return {};
  }
  std::vector<Identity> times;
  for (const store::Entry& entry : history.entries) {
    if (!entry.hidden) times.push_back({entry.stored, entry.serial});
  }
  // The history can hold live entries older than the file's records. With 7 live entries and 5
  // records, the first 2 are dropped and index 0 is the file's first record.
  times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(records));
  return times;
}

// The comment records of a bug file as the page shows them: the sound ones up to the first
// that does not open with an empty line; the bytes from there on are its rest. A record that
// is still being appended (torn) is not shown yet.
struct Records {
  // The pointers lead into the BugFile's records and rest views the file's bytes, so both must
  // outlive this and be replaced together with it.
  std::vector<const store::Record*> sound;
  std::string_view rest;
};

// Stops at the first unsound record, so sound is an unbroken prefix of file.records and an index
// into one fits the other. If that record starts at offset 300 and wholeLength is 450, rest is the
// 150 bytes between. With no unsound record rest stays empty.
Records recordsOf(const store::BugFile& file, std::string_view bytes) {
  Records records;
  for (const store::Record& record : file.records) {
    if (!record.opening.empty()) {
      records.rest = bytes.substr(record.offset, file.wholeLength - record.offset);
      break;
    }
    records.sound.push_back(&record);
  }
  return records;
}

// Without a configured age, "no-cache" still lets a cache store the page but makes it ask the
// server before each reuse.
std::string cacheOf(std::optional<std::int64_t> maxAge) {
  return maxAge ? cacheControl(*maxAge) : std::string("no-cache");
}

// Gives the program's exit status, 0 only when the whole response could be written.
int answer(std::optional<std::int64_t> maxAge, std::string_view page, int out) {
  return writeAll(out, statusResponse("", {{"Cache-Control", cacheOf(maxAge)}}, kPageType, page))
             ? 0
             : 1;
}

// Refusals say "no-store" whatever the settings are, so that a bug filed or repaired later is not
// hidden by a kept refusal. The result is 1 even when the write succeeds.
int refuse(std::string_view status, std::string_view page, int out) {
  (void)writeAll(
      out, statusResponse(status, {{"Cache-Control", std::string(kNoStore)}}, kPageType, page));
  return 1;
}

// Serves one bug's page. An id that did not parse or lies above highest is refused before any bug
// file is opened. A removed bug still gets a page here, marked as removed, while serveFollow
// refuses it.
int serveBug(const Query& query, std::int64_t highest, std::optional<std::int64_t> maxAge, int out,
             int err) {
  if (!query.id || *query.id > highest) {
    return refuse(kStatusNotFound, missingPage(query.id ? decimal(*query.id) : "", false), out);
  }
  std::string id = store::idText(*query.id);
  std::string bytes;
  store::BugFile file;
  Records records;
  std::vector<Identity> times;
  // Each try reads the file and its identity afresh. If the counts still differ after the last
  // try, the page is sent without dates and serials and not refused.
  for (int attempt = 0; attempt < kDateTries; ++attempt) {
    bytes.clear();
    switch (readBug(id, bytes, err)) {
      case Read::kMissing:
        return refuse(kStatusNotFound, missingPage(id, false), out);
      case Read::kFault:
        return refuse(kStatusServerError, missingPage(id, true), out);
      case Read::kRead:
        break;
    }
    file = store::readBugFile(bytes);
    records = recordsOf(file, bytes);
    // There is nothing to date, and the empty identity would otherwise look like a mismatch and
    // cause a needless second read.
    if (file.records.empty()) break;
    // This passes the count of all records, not just the sound ones, because the identity counts
    // the unsound ones too.
    times = recordIdentity(id, file.records.size());
    if (!times.empty()) break;
  }

  BugView bug;
  bug.id = id;
  bug.header = file.header;
  bug.removed = file.removed;
  bug.total = records.sound.size();
  bug.rest = records.rest;
  // Only sound records are counted and paged; the bytes after them go to the page separately as
  // rest.
  Shown shown = shownComments(bug.total, query.before);
  bug.first = shown.first;
  // shown.first counts from 1 and the vector from 0. Since sound is a prefix of the records, the
  // same i picks the matching identity.
  for (std::size_t i = shown.first - 1; i < shown.first - 1 + shown.count; ++i) {
    const store::Record& record = *records.sound[i];
    Comment comment{record.name, record.mark, record.comment, std::nullopt, std::nullopt};
    // times is empty when no identity matched, and the comment then keeps its unset time and
    // serial.
    if (i < times.size()) {
      comment.stored = times[i].stored;
      comment.serial = times[i].serial;
    }
    bug.comments.push_back(comment);
  }
  return answer(maxAge, bugPage(bug), out);
}

int serveFollow(const Query& query, std::int64_t highest, const store::Settings& settings, int out,
                int err) {
  std::string feed = settings.siteUrl + std::string(kFeedPath);
  // The site's feed needs no bug, so it is answered before the id is checked.
  if (query.site) return answer(settings.cacheMaxAge, followPage({"", "", feed}), out);
  if (!query.id || *query.id > highest) {
    return refuse(kStatusNotFound, missingPage(query.id ? decimal(*query.id) : "", false), out);
  }
  std::string id = store::idText(*query.id);
  std::string bytes;
  switch (readBug(id, bytes, err)) {
    case Read::kMissing:
      return refuse(kStatusNotFound, missingPage(id, false), out);
    case Read::kFault:
      return refuse(kStatusServerError, missingPage(id, true), out);
    case Read::kRead:
      break;
  }
  store::BugFile file = store::readBugFile(bytes);
  // A removed bug has no feed to follow.
  if (file.removed) return refuse(kStatusNotFound, missingPage(id, false), out);
  // The feed address gets the id as its query, for instance "cgi-bin/atomfeed?id=7" below the site
  // address for an id text of 7.
  return answer(settings.cacheMaxAge, followPage({id, file.header[0], feed + "?id=" + id}), out);
}

// Lists bugs from the newest, or from just below before, going down. A bug that cannot be read
// keeps its place as a missing entry, so one bad file does not refuse the page. Identities are
// read once per bug, without the second try that serveBug makes.
int serveList(const Query& query, std::int64_t highest, std::optional<std::int64_t> maxAge, int out,
              int err) {
  ListView list;
  list.before = query.before;
  list.highest = highest;
  std::int64_t top = highest;
  // With highest 50, before=41 starts at bug 40, and before=90 starts at 50 as if it were not
  // given.
  if (query.before && *query.before - 1 < top) top = *query.before - 1;
  // The summaries view these bytes, one bug file each.
  std::vector<std::string> files;
  // Room for every round of the loop is taken up front. If the vector grew later it would move its
  // strings, and the summaries of earlier entries could then view freed or moved bytes.
  files.reserve(kListLength);
  for (std::int64_t id = top; id > top - kListLength && id > 0; --id) {
    ListEntry entry;
    entry.id = store::idText(id);
    // The slot is added before reading, so the bytes are read directly into the string that the
    // summary will view.
    files.emplace_back();
    if (readBug(entry.id, files.back(), err) != Read::kRead) {
      entry.kind = ListEntry::Kind::kMissing;
      list.entries.push_back(std::move(entry));
      continue;
    }
    store::BugFile file = store::readBugFile(files.back());
    if (file.removed) {
      entry.kind = ListEntry::Kind::kRemoved;
    } else {
      for (std::size_t line = 0; line < entry.summary.size(); ++line) {
        entry.summary[line] = file.header[line];
      }
      // This counts all records of the file, including those that the bug's own page would put in
      // its rest.
      entry.comments = file.records.size();
      // The filing day stands in as the date only for a bug without comments.
      if (file.records.empty()) {
        entry.filed = filedDay(file.header[kDateLine]);
      } else {
        std::vector<Identity> times = recordIdentity(entry.id, file.records.size());
        // The last identity belongs to the newest record. activity stays unset when the counts
        // differ or that record has no stored time.
        if (!times.empty()) entry.activity = times.back().stored;
      }
    }
    list.entries.push_back(std::move(entry));
  }
  return answer(maxAge, listPage(list), out);
}

}  // namespace

// Nothing is refused here. follow wins over id, and id over the search fields. A follow or id that
// does not parse keeps its kind with an unset number, which the serving functions answer as not
// found. An unusable before is simply left unset, so the newest entries are shown.
Query parseQuery(std::string_view queryString) {
  Values values = valuesOf(queryString);
  Query query;
  if (values.before) query.before = parsePositive(*values.before);
  if (values.follow) {
    query.kind = Query::Kind::kFollow;
    query.site = *values.follow == kSiteFeed;
    if (!query.site) query.id = parsePositive(*values.follow);
    return query;
  }
  if (values.id) {
    query.kind = Query::Kind::kBug;
    query.id = parsePositive(*values.id);
    return query;
  }
  for (const std::optional<std::string_view>& field : {values.q, values.status, values.component}) {
    // An empty field does not count, so a search form sent blank, as "q=&status=", shows the plain
    // list.
    if (field && !field->empty()) query.kind = Query::Kind::kSearch;
  }
  return query;
}

// Picks the comments just below before, or the newest ones when before is unset or above total.
// Places count from 1. If kPageComments were 50, a total of 120 would give first 71 and count 50;
// before=71 would then give 21 and 50, and before=21 would give 1 and 20. A total of 0 or before=1
// gives first 1 and count 0.
Shown shownComments(std::size_t total, std::optional<std::int64_t> before) {
  std::size_t end = total;
  if (before && static_cast<std::uint64_t>(*before) <= total) {
    end = static_cast<std::size_t>(*before) - 1;
  }
  std::size_t first = end > kPageComments ? end - kPageComments + 1 : 1;
  return {first, end + 1 - first};
}

int serve(const CgiRequest& request, int out, int err) {
  store::LoadedSettings settings = store::loadSettings(store::Paths(store::kRelDir).settings());
  for (const std::string& error : settings.errors) logLine(err, kProgram, error);
  const std::optional<std::int64_t> maxAge = settings.settings.cacheMaxAge;

  Query query = parseQuery(request.form.form);
  // The search page needs no bug data, so it is answered even when the highest id cannot be read.
  if (query.kind == Query::Kind::kSearch) return answer(maxAge, searchPage(), out);
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) {
    logLine(err, kProgram, store::Paths(store::kRelDir).lastBug() + ": cannot be opened");
    return refuse(kStatusServerError, missingPage("", true), out);
  }
  // An opened file without an id counts as 0: the list is then empty and every bug id is not
  // found.
  const std::int64_t highest = last.id.value_or(0);
  if (query.kind == Query::Kind::kBug) return serveBug(query, highest, maxAge, out, err);
  if (query.kind == Query::Kind::kFollow)
    return serveFollow(query, highest, settings.settings, out, err);
  return serveList(query, highest, maxAge, out, err);
}

}  // namespace vrel::bugpage
