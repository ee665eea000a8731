// SPDX-License-Identifier: MIT
// Path texts and file-format constants of the data directory, shared by every program.
//
// The data directory holds the bug files and the highest bug id under bugs/, the captcha
// pictures and answer files under captchas/, and the two word lists. The CGI programs reach it
// as "../vrel/" from their working directory; the captcha generator also writes captcha files
// through the absolute path fixed when the programs are built (VREL_DIR), which must name the
// same directory. This header is the one place that spells these names and formats; store/paths.h
// joins them to either root.
#ifndef VREL_STORE_STORE_H_
#define VREL_STORE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/config.h"

#define VREL_STORE_REL "../vrel/"

namespace vrel::store {

// The data directory as the CGI programs address it, relative to their working directory; the
// paths of its files come from a store::Paths of it (store/paths.h).
inline constexpr std::string_view kRelDir = VREL_STORE_REL;

// The page that a stored comment redirects to, followed by the bug id.
inline constexpr std::string_view kBugViewUrl = VREL_STORE_REL "bugview.html?id=";

// The data directory by its absolute path, fixed at build time (the captcha programs' root).
inline constexpr std::string_view kAbsDir = VREL_DIR;

// Names inside the data directory: the one place of each, joined to a root by store::Paths.
inline constexpr std::string_view kBugsName = "bugs";
inline constexpr std::string_view kCaptchasName = "captchas";
inline constexpr std::string_view kLastBugName = "bugs/lastbug";
inline constexpr std::string_view kAdjectivesName = "adj.txt";
inline constexpr std::string_view kNounsName = "nouns.txt";

// Files of the data directory beside bugs/ and captchas/, none of them ever served: the
// settings, the per-address counters, the waiting captchas' owners, the bans, the post log, the
// moderation log and the moderation archive (a folder holding the hidden comments and bugs).
inline constexpr std::string_view kSettingsName = "settings";
inline constexpr std::string_view kCountersName = "counters";
inline constexpr std::string_view kWaitingName = "waiting";
inline constexpr std::string_view kBansName = "bans";
inline constexpr std::string_view kPostLogName = "postlog";
inline constexpr std::string_view kModLogName = "modlog";
inline constexpr std::string_view kArchiveName = "archive";
// The posts held for a moderator, one file each (see guard/held.h).
inline constexpr std::string_view kHeldName = "held";
// The marks that have had a comment accepted (see guard/marks.h), and the spam filter's folder
// (see guard/filter.h).
inline constexpr std::string_view kMarksName = "marks";
// The marks whose comments wait for a moderator until one is approved (see guard/marks.h).
inline constexpr std::string_view kSuspectsName = "suspects";
inline constexpr std::string_view kFilterDirName = "filter";

// The search index (see store/searchindex.h): a cache of the bug files that vrelctl reindex
// rebuilds, never served and left out of backups; the queue of changed bug ids that writers
// append to (store/searchqueue.h), and the lock that a rebuild takes alone.
inline constexpr std::string_view kIndexName = "index";
inline constexpr std::string_view kSearchDbName = "index/search.db";
inline constexpr std::string_view kSearchQueueName = "index/queue";
inline constexpr std::string_view kSearchLockName = "index/lock";

// The home and cache of the outside programs that the captcha programs run (see
// store/toolhome.h); neither served nor backed up.
inline constexpr std::string_view kToolHomeName = ".cache";

// The locks of vrelctl's rewrites: of the bans file, and of a bug with its archive (taken
// before the bug file's own, so that the archive is written by one rewriter at a time;
// notepost never takes it).
inline constexpr std::string_view kBansLockName = "bans.lock";
inline constexpr std::string_view kRewriteLockName = "archive.lock";

// Files of the admin tool in bugs/. None is named by digits alone, so no reader takes one for a
// bug: the lock under which new bug ids are taken one at a time, and the two files that are
// written whole before they are put in place under their real names.
inline constexpr std::string_view kBugLockName = "bugs/lastbug.lock";
inline constexpr std::string_view kLastBugTempName = "bugs/lastbug.tmp";
inline constexpr std::string_view kNewBugTempName = "bugs/newbug.tmp";

// Suffixes of the two captcha files: the answer file is named after the captcha words, the
// picture after the captcha's number.
inline constexpr std::string_view kAnswerSuffix = ".txt";
inline constexpr std::string_view kImageSuffix = ".png";
// Start of the name under which the captcha generator writes an answer file before renaming it
// into place, followed by the captcha's number. Such names end in neither suffix above, so no
// reader takes a half-written answer for a captcha.
inline constexpr std::string_view kAnswerTempPrefix = ".answer-";

// Bug file layout: a header of six LF-ended lines, the first five of which are the summary shown
// in the bug list, then comment records of four line feeds each.
inline constexpr int kHeaderLines = 6;
inline constexpr int kSummaryLines = 5;
inline constexpr int kRecordLineFeeds = 4;

// Most bugs that one list shows: the bug list, a page of it, a search's answer, the site's feed.
inline constexpr std::int64_t kListLength = 20;

// The status line (line 2) of a bug as it is filed, unless vrelctl new is given another.
inline constexpr std::string_view kOpenStatus = "open";

// The status line (line 2) and the title of a bug hidden with `vrelctl hide-bug`: the list
// shows it as removed, and no comment is taken for it.
inline constexpr std::string_view kRemovedStatus = "removed";
inline constexpr std::string_view kRemovedTitle = "(removed)";

// Length of the user-id digest that stands in a record in place of the user id.
inline constexpr std::size_t kDigestLength = 20;

// Word lists: each draw d picks the line after the one holding byte offset kDrawStride * d.
inline constexpr std::uint32_t kDrawStride = 7;
inline constexpr std::uint32_t kAdjectiveDraws = 200;
inline constexpr std::uint32_t kNounDraws = 1524;
// Bytes of the buffer that holds the captcha words: adjective, space, noun and a zero byte.
inline constexpr std::size_t kWordsBuffer = 30;

// The answer of the bug readers when bugs/lastbug cannot be opened.
inline constexpr std::string_view kNoLastBug = "Error reteriveing bugs, contact the admin!";

// Returns "../vrel/bugs/" followed by the id's decimal text (no plus sign, no leading zeros).
std::string bugPath(std::int64_t id);

// Returns "../vrel/bugs/" followed by a bug id's text as it is given.
std::string bugPath(std::string_view idText);

// Returns "bugs/" and the id's decimal text: a bug file's name inside the data directory.
std::string bugName(std::int64_t id);

// Returns the path of the answer file of the captcha words in the captcha directory dir (which
// ends in a slash): dir, the words, ".txt".
std::string answerPath(std::string_view dir, std::string_view words);

// What bugs/lastbug gives: whether it could be opened (errno tells why not) and the highest bug
// id, read as "%lld" reads it; no id when the file does not begin with a number.
struct HighestId {
  bool opened = false;
  std::optional<std::int64_t> id;
};

// Reads the highest bug id from the file at path (kLastBug for the CGI programs).
HighestId readHighestId(const std::string& path);

// What the bytes of bugs/lastbug hold, read as the bug readers read it (white space, then a
// decimal number; what follows it is ignored): the highest bug id, or why they hold none.
struct LastBugText {
  std::int64_t id = 0;
  // "holds no bug id" or "holds a negative bug id"; empty when id holds the number.
  std::string_view problem;
};

// Returns what the bytes of bugs/lastbug hold.
LastBugText parseLastBug(std::string_view bytes);

// Returns the decimal text of a bug id, as bug files are named.
std::string idText(std::int64_t id);

// Returns one comment record as it is appended to a bug file: LF, name, LF, digest, LF, comment,
// LF. The fields are taken as given; callers make sure that none holds a line feed.
std::string commentRecord(std::string_view name, std::string_view digest, std::string_view comment);

}  // namespace vrel::store

#endif  // VREL_STORE_STORE_H_
