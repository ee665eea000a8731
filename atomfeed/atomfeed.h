// SPDX-License-Identifier: MIT
// The Atom feeds (RFC 4287): the site's newest bugs, and with "id=N" one bug's newest comments.
// A bug's entry in the site's feed sums it up in labelled lines ("Status: open", then Component,
// Reporter, Filed; the lines it has); a comment's entry links to its anchor on the bug page,
// "#cK" with K its record's serial, where the record identity names it.
//
// Bug files are ISO-8859-1 text in the stored form of common/entities.h; the feeds are UTF-8 XML:
// the text is shown by the display rule (shownText: each byte the ISO-8859-1 character, the
// entities turned back, a stored "&amp;#N;" above 255 the character U+N) and escaped for XML
// again, the line-feed marker becomes a line break, and the control codes that XML cannot hold
// (or that it discourages) are dropped. A comment's entry is dated by the time the record
// identity keeps for it (store/identity.h), or for a record older than the dates by its bug
// file's modification time. Every link is absolute, built from the
// setting site.url alone, never from the request. Each response carries an ETag (a digest of its
// body) and a Last-Modified (the newest file it was made from), and a request that already holds
// the answer gets 304 without a body; a date does not hold a feed changed in the second the
// request came in, which may change again within it.
#ifndef VREL_ATOMFEED_ATOMFEED_H_
#define VREL_ATOMFEED_ATOMFEED_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conditional.h"

namespace vrel::atomfeed {

inline constexpr std::string_view kAtomType = "application/atom+xml;charset=utf-8";

// Most entries of a bug's feed; the site's feed has the list's (store::kListLength).
inline constexpr std::size_t kCommentEntries = 50;

// The site's addresses below site.url: the bug list, a bug's page (followed by the id) and the
// feed itself.
inline constexpr std::string_view kListPage = "vrel/";
inline constexpr std::string_view kBugPage = "vrel/bugview.html?id=";
inline constexpr std::string_view kFeedPath = "cgi-bin/atomfeed";

// The year in the tag URIs of ids (RFC 4151): fixed, so that ids never change.
inline constexpr std::string_view kTagYear = "2026";

// Refusal texts.
inline constexpr std::string_view kNotRead = "<p>Unable to read bug!";

// Returns stored bug-file text as XML character data in UTF-8 (see above). Any bytes are taken.
std::string xmlText(std::string_view stored);

// Returns the tagging authority of site.url: its host name in lower case, without the port;
// empty when the host is no DNS-style name (an IPv6 address), when ids fall back to links.
std::string tagAuthority(std::string_view siteUrl);

// What the program takes from its environment.
struct Request {
  // The bug of "id=N"; missing for the site's feed.
  std::optional<std::int64_t> bug;
  // True when the query asks for a bug by an id that cannot be one ("id=abc").
  bool badId = false;
  Conditions conditions;
};

// Returns the request of a query string and the request's conditions.
Request parseRequest(std::string_view query, Conditions conditions);

// A whole response and the exit status that goes with it.
struct Response {
  std::string bytes;
  int status = 0;
  // Faults met on the way, one line each for the error log: unusable settings lines, files
  // that exist but cannot be read. A bug file that is not there is none.
  std::vector<std::string> problems;
};

// Returns the response to request, reading the settings, bugs/lastbug, the bug files and their
// record identity by their paths from the working directory. The status is 1 after a refusal (no
// bugs/lastbug, a bug that is missing or cannot be read), else 0.
Response serve(const Request& request);

}  // namespace vrel::atomfeed

#endif  // VREL_ATOMFEED_ATOMFEED_H_
