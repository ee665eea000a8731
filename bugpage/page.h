// SPDX-License-Identifier: MIT
// The server-made pages: the bug page and the bug list as whole HTML documents, made from the
// pages that the scripts fill (site/pages/bugview.html and index.html, built in), with the same
// elements and ids already filled as the scripts fill them. The main element carries
// data-server, so that the scripts see that nothing is left to fetch and only wire the forms,
// the captcha and the local times. Every date is UTC, marked so, in a <time> element that the
// scripts show in the visitor's zone.
#ifndef VREL_BUGPAGE_PAGE_H_
#define VREL_BUGPAGE_PAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vrel::bugpage {

// Most comments that one bug page shows: the newest, with a link to the ones before them.
inline constexpr std::size_t kPageComments = 200;

// Most bugs of one list, as recentfeed lists them.
inline constexpr std::int64_t kListLength = 20;

// One comment record as stored, and when the record identity is known the time it was stored
// and its serial, which names its anchor ("cK") on the page and in the feeds' links.
struct Comment {
  std::string_view name;
  std::string_view mark;
  std::string_view text;
  std::optional<std::int64_t> stored;
  std::optional<std::uint64_t> serial;
};

// What the bug page shows.
struct BugView {
  std::string id;                                            // decimal
  std::array<std::string_view, store::kHeaderLines> header;  // as stored
  bool removed = false;
  std::vector<Comment> comments;  // the shown ones, in order
  std::size_t first = 1;          // place of the first shown one among all, from 1
  std::size_t total = 0;          // the bug's comments
  std::string_view rest;          // bytes after the last comment that are no comment record
};

// One bug of a list.
struct ListEntry {
  std::string id;
  enum class Kind { kBug, kRemoved, kMissing } kind = Kind::kBug;
  std::array<std::string_view, store::kSummaryLines> summary;  // as stored
  std::size_t comments = 0;
  // Its last activity: when its newest comment was stored, or for a bug without comments the
  // day it was filed ("YYYY-MM-DD", empty when unknown).
  std::optional<std::int64_t> activity;
  std::string filed;
};

// What the list shows.
struct ListView {
  std::optional<std::int64_t> before;  // the list's "before=N"
  std::int64_t highest = 0;            // bugs/lastbug's id
  std::vector<ListEntry> entries;      // highest id first
};

// What a follow page names: the site's feed or one bug's.
struct FollowView {
  std::string id;          // decimal; empty for the site's feed
  std::string_view title;  // the bug's title as stored
  std::string feed;        // the feed's whole address
};

// Returns the page that a "Follow" link opens: what the feed is, its address to copy into a
// feed reader and how, since the feed itself is plain Atom that a browser shows as raw text.
std::string followPage(const FollowView& follow);

// Returns the whole bug page.
std::string bugPage(const BugView& bug);

// Returns the page for a bug that is not there (id empty when the address names no bug id), or,
// with unreadable, one that cannot be read just now.
std::string missingPage(std::string_view id, bool unreadable);

// Returns the whole list page.
std::string listPage(const ListView& list);

// Returns the list page as the scripts fill it, for a search: they ask bugsearch.
std::string searchPage();

// Returns the small shape drawn from a stored mark, so that two marks compare at a glance: a
// 4x4 grid mirrored left to right, its cells and colour from the FNV-1a hash of the stored
// bytes, as inline SVG hidden from screen readers (the characters beside it are read). The
// pages' script draws the same (markShape in site/pages/assets/common.js).
std::string markShape(std::string_view stored);

// Returns "YYYY-MM-DD" when a filing date line starts with a real date, else empty.
std::string filedDay(std::string_view line);

// Returns "YYYY-MM-DD hh:mm UTC", the words of a stored time before a script shows it in the
// visitor's zone.
std::string utcWords(std::int64_t seconds);

}  // namespace vrel::bugpage

#endif  // VREL_BUGPAGE_PAGE_H_
