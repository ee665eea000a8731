// SPDX-License-Identifier: MIT
// The dates of the pages: when each comment of a bug was stored, and each listed bug's last
// activity, from the record identity (store/identity.h). The bug page and the list ask for them
// beside what ticketpage and recentfeed send, which stay as they are.
//
// QUERIES. "id=N" asks for bug N's comments; "before=N" for the bugs that recentfeed lists with
// that query (the twenty below N), and no query for its newest ones; "ids=A,B,..." (at most
// store::kListLength ids) for the bugs a search lists. Other names are ignored; of a name given
// twice the first counts; id together with before or ids is refused.
//
// ANSWERS, text/plain in ASCII, one line feed after each line:
//   for a bug:   "comments K", K the whole records of the bug file as the page is sent it (a
//                removed bug's stand-in's), then "P TIME" for each of them that has a stored
//                time, P its place from 1 in file order, TIME "YYYY-MM-DDThh:mm:ssZ" in UTC.
//                Records stored before their bug had dates have no line. The page shows the
//                dates when K is its own count of whole records, so that a comment hidden or
//                added between the two answers never shows another's date.
//   for a list:  "ID comment TIME" when the newest shown comment has a stored time, else
//                "ID filed DATE" for a bug without shown comments whose date line starts with a
//                real date "YYYY-MM-DD" (the day newticket filed it); no line for a bug without
//                a file, a removed one, or one whose last activity is unknown (its newest
//                comment is older than the dates). Highest id first, or in the order of ids=.
// Hides, restores and edits change no date: only a stored comment is activity.
//
// REFUSALS, each its own text: 400 for a malformed query, 404 for a bug id above bugs/lastbug
// or without a file, 500 when bugs/lastbug or a bug's files cannot be read. With cache.max_age
// the answers carry Cache-Control as the readers' do, the tag of their body and their
// Content-Length, a request that holds the answer gets 304, and the refusals say "no-store".
#ifndef VREL_BUGDATES_BUGDATES_H_
#define VREL_BUGDATES_BUGDATES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/request.h"
#include "store/identity.h"

namespace vrel::bugdates {

inline constexpr std::string_view kProgram = "bugdates";

// The first word of a bug's answer, and the words of a list's kinds of activity.
inline constexpr std::string_view kCommentsWord = "comments";
inline constexpr std::string_view kCommentWord = "comment";
inline constexpr std::string_view kFiledWord = "filed";

// Refusal texts.
inline constexpr std::string_view kBadId = "<p>Invalid bug id for dates!";
inline constexpr std::string_view kBadBefore = "<p>Invalid before for dates!";
inline constexpr std::string_view kBadIds = "<p>Invalid list of ids for dates!";
inline constexpr std::string_view kMixed = "<p>Dates of one bug or of a list, not both!";
inline constexpr std::string_view kNoBug = "<p>No such bug for dates!";
inline constexpr std::string_view kNotRead = "<p>Unable to read the dates!";

// A query as the answer uses it.
struct Query {
  std::optional<std::int64_t> bug;     // id=
  std::optional<std::int64_t> before;  // before=
  std::vector<std::int64_t> ids;       // ids=, in order; empty without
};

// A query string read: the query, or the refusal's text.
struct ParsedQuery {
  std::optional<Query> query;
  std::string_view refusal;
};

// Returns the query of a query string (see QUERIES).
ParsedQuery parseQuery(std::string_view queryString);

// Returns the lines of a bug's answer (after its header): its file's record count and the
// dates of its records, which are the last file.records live entries of history.
std::string bugDates(const store::History& history, const store::ReadBugFile& file);

// Returns the list line of bug id (with its line feed), or empty when it has none.
std::string activityLine(std::string_view id, const store::History& history,
                         const store::ReadBugFile& file);

// Returns "YYYY-MM-DD" when a header's date line starts with a real date, else empty.
std::string filedDate(std::string_view dateLine);

// Writes the whole response to out, reading the settings, bugs/lastbug and the bug's files by
// their paths from the working directory. Faults go to err as one line each. Returns the exit
// status: 0 for an answer, 1 for a refusal or a failed write.
int serve(const CgiRequest& request, int out, int err);

}  // namespace vrel::bugdates

#endif  // VREL_BUGDATES_BUGDATES_H_
