// SPDX-License-Identifier: MIT
// The dates of the pages: the query, the lines of a bug and of a list, the refusals.
#include "bugdates/bugdates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/cgi.h"
#include "common/conditional.h"
#include "common/httpdate.h"
#include "common/number.h"
#include "common/utctime.h"
#include "store/bugfile.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/stamp.h"
#include "store/store.h"

namespace vrel::bugdates {
namespace {

// Answers a CGI query with stored times or last-activity lines as plain text, built from the
// record identity. serve loads the settings, parses the query, reads the highest bug id, and then
// either dates one bug or walks a list of ids. Both paths go through readBug, which fills a
// History and a ReadBugFile that must be used together: the file's record count says how many of
// the history's live entries still belong to it. The finished body goes through answerOf, since
// its tag and length can only be taken from the whole text.
constexpr std::string_view kIdName = "id";
constexpr std::string_view kBeforeName = "before";
constexpr std::string_view kIdsName = "ids";
// The header's line of the filing date, from 0.
constexpr std::size_t kDateLine = 4;

// The values of the three names, the first of each.
struct Values {
  // These are views into the query string, which must outlive them. An unset value means the name
  // was absent, while a name without "=" gives a set, empty value.
  std::optional<std::string_view> id, before, ids;
};

// Cuts one pair off the front per round. Names and values are compared and kept as sent, without
// percent decoding.
Values valuesOf(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::optional<std::string_view>* slot = name == kIdName       ? &values.id
                                            : name == kBeforeName ? &values.before
                                            : name == kIdsName    ? &values.ids
                                                                  : nullptr;
    // The test is whether the slot is set, not whether its text is empty, so "id=&id=5" keeps the
    // empty first value.
    if (slot != nullptr && !*slot) *slot = value;
  }
  return values;
}

// The live entries of history that the bug file holds: the last count of them.
std::vector<const store::Entry*> fileEntries(const store::History& history, std::size_t count) {
  // The pointers lead into history.entries, so history must stay alive and unchanged while they
  // are used.
  std::vector<const store::Entry*> live;
  for (const store::Entry& entry : history.entries) {
    if (!entry.hidden) live.push_back(&entry);
  }
  // Older live entries stand at the front and are dropped there: with 5 live entries and a count
  // of 3, the first 2 go.
  if (live.size() > count)
    live.erase(live.begin(), live.end() - static_cast<std::ptrdiff_t>(count));
  return live;
}

// What reading a bug's dates gave.
enum class Read { kRead, kMissing, kFault };

// Tells a bug that does not exist from one that cannot be read. The history read only reports
// failure, so the bug file is looked up afterwards. Only ENOENT counts as missing, and that goes
// unlogged; other failures log the message of the history read.
Read readBug(std::string_view id, store::History& history, store::ReadBugFile& file, int err) {
  std::string error;
  if (store::readHistory(store::kRelDir, id, history, error, &file)) return Read::kRead;
  struct stat st {};
  std::string path = store::bugPath(id);
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Read::kMissing;
  logLine(err, kProgram, error);
  return Read::kFault;
}

// A whole response: the answer, which with a cache in front carries Cache-Control, the tag of
// its body and its Content-Length, or is 304 for a request that holds it.
std::string answerOf(std::optional<std::int64_t> maxAge, const Conditions& conditions,
                     std::string_view body) {
  // Without a configured age the answer carries no cache headers, and the request's conditions are
  // not looked at.
  if (!maxAge) return statusResponse("", {}, kTextType, body);
  ConditionalHead head = conditionalHead(conditions, {store::strongEtag(body), std::nullopt},
                                         {maxAge, kTextType, body.size()});
  // A 304 has no body, so only the header part is sent then.
  if (!head.notModified) head.header += body;
  return std::move(head.header);
}

// A refusal, which no cache may keep when one is in front.
int refuse(std::optional<std::int64_t> maxAge, std::string_view status, std::string_view text,
           int out) {
  if (!maxAge) {
    (void)writeAll(out, statusResponse(status, {}, kHtmlType, text));
  } else {
    (void)writeAll(
        out, statusResponse(status, {{"Cache-Control", std::string(kNoStore)}}, kHtmlType, text));
  }
  // The status is 1 whether or not the refusal could be written, which is why the write results
  // are dropped.
  return 1;
}

}  // namespace

ParsedQuery parseQuery(std::string_view queryString) {
  Values values = valuesOf(queryString);
  ParsedQuery parsed;
  Query query;
  if (values.id) {
    // This comes before any number is parsed, so "id=x&before=3" is refused as mixed and not as a
    // bad id.
    if (values.before || values.ids) return {std::nullopt, kMixed};
    query.bug = parsePositive(*values.id);
    if (!query.bug) return {std::nullopt, kBadId};
  }
  if (values.before) {
    query.before = parsePositive(*values.before);
    if (!query.before) return {std::nullopt, kBadBefore};
  }
  if (values.ids) {
    std::string_view rest = *values.ids;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::optional<std::int64_t> id = parsePositive(rest.substr(0, comma));
      // The size is checked before the push, so exactly kListLength ids pass and one more refuses
      // the whole list. Repeated ids are kept and count each time.
      if (!id || static_cast<std::int64_t>(query.ids.size()) == store::kListLength) {
        return {std::nullopt, kBadIds};
      }
      query.ids.push_back(*id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  parsed.query = std::move(query);
  return parsed;
}

std::string bugDates(const store::History& history, const store::ReadBugFile& file) {
  std::vector<const store::Entry*> shown = fileEntries(history, file.records);
  std::string text(kCommentsWord);
  text.append(" ").append(decimal(static_cast<std::uint64_t>(shown.size()))).append("\n");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // A record without a time is skipped but still uses up its place. Three records with the
    // second undated give "comments 3", then lines starting with 1 and 3.
    if (!shown[i]->stored) continue;
    text.append(decimal(static_cast<std::uint64_t>(i + 1)))
        .append(" ")
        .append(utcText(*shown[i]->stored))
        .append("\n");
  }
  return text;
}

std::string filedDate(std::string_view dateLine) {
  if (dateLine.size() < kUtcDateLength) return "";
  std::string date(dateLine.substr(0, kUtcDateLength));
  std::optional<std::int64_t> day = parseUtcText(date + "T00:00:00Z");
  // parseUtcText takes only real dates; its own text of the day must give the same digits.
  if (!day || utcText(*day).substr(0, kUtcDateLength) != date) return "";
  return date;
}

std::string activityLine(std::string_view id, const store::History& history,
                         const store::ReadBugFile& file) {
  std::vector<std::string> header = store::headerLines(file.header);
  if (file.removed || store::isRemoved(file.header)) return "";
  std::vector<const store::Entry*> shown = fileEntries(history, file.records);
  std::string line(id);
  if (!shown.empty()) {
    // An undated newest comment gives no line at all, because falling back to an older comment's
    // time would state a wrong last activity.
    if (!shown.back()->stored) return "";
    return line.append(" ")
        .append(kCommentWord)
        .append(" ")
        .append(utcText(*shown.back()->stored))
        .append("\n");
  }
  std::string date = filedDate(header.size() > kDateLine ? header[kDateLine] : "");
  if (date.empty()) return "";
  return line.append(" ").append(kFiledWord).append(" ").append(date).append("\n");
}

// Settings errors are only logged, and the answer goes on with the settings that were loaded.
int serve(const CgiRequest& request, int out, int err) {
  store::LoadedSettings settings = store::loadSettings(store::Paths(store::kRelDir).settings());
  for (const std::string& error : settings.errors) logLine(err, kProgram, error);
  const std::optional<std::int64_t> maxAge = settings.settings.cacheMaxAge;

  const Conditions conditions = conditionsOf(request);
  ParsedQuery parsed = parseQuery(request.form.form);
  if (!parsed.query) return refuse(maxAge, kStatusBadRequest, parsed.refusal, out);
  const Query& query = *parsed.query;
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) {
    logLine(err, kProgram, store::Paths(store::kRelDir).lastBug() + ": cannot be opened");
    return refuse(maxAge, kStatusServerError, store::kNoLastBug, out);
  }
  // A file that opens but yields no id counts as 0, so every single bug is then refused as not
  // found and a list comes out empty.
  const std::int64_t highest = last.id.value_or(0);

  store::History history;
  store::ReadBugFile file;
  if (query.bug) {
    if (*query.bug > highest) return refuse(maxAge, kStatusNotFound, kNoBug, out);
    switch (readBug(store::idText(*query.bug), history, file, err)) {
      case Read::kMissing:
        return refuse(maxAge, kStatusNotFound, kNoBug, out);
      case Read::kFault:
        return refuse(maxAge, kStatusServerError, kNotRead, out);
      case Read::kRead:
        break;
    }
    return writeAll(out, answerOf(maxAge, conditions, bugDates(history, file))) ? 0 : 1;
  }

  std::vector<std::int64_t> ids = query.ids;
  if (query.ids.empty()) {
    std::int64_t top = highest;
    // With highest 50, before=31 gives top 30, so the list starts at bug 30. A before above
    // highest + 1 leaves top at 50, and before=1 gives top 0 and an empty list.
    if (query.before && *query.before - 1 < top) top = *query.before - 1;
    for (std::int64_t id = top; id > top - store::kListLength && id > 0; --id) ids.push_back(id);
  }
  std::string body;
  for (std::int64_t id : ids) {
    if (id > highest) continue;
    std::string text = store::idText(id);
    // One unreadable bug costs only its own line. readBug has already logged a fault, and the
    // other bugs are still answered.
    if (readBug(text, history, file, err) != Read::kRead) continue;
    body += activityLine(text, history, file);
  }
  return writeAll(out, answerOf(maxAge, conditions, body)) ? 0 : 1;
}

}  // namespace vrel::bugdates
