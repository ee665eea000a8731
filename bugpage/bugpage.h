// SPDX-License-Identifier: MIT
// The pages made on the server: the bug page (`?id=N`, with `&before=K` the comments before
// the K-th), the bug list (no query, `?before=N`) and the pages that tell how to follow a feed
// (`?follow=N` for a bug's, `?follow=site` for the site's; the address from site.url) as whole
// documents (bugpage/page.h), read
// from the bug files (store/bugfile.h) and the record identity (store/identity.h) for the
// comments' times. The web server answers /vrel/, /vrel/index.html and /vrel/bugview.html with
// it, the query kept. A search (`q=`, `status=` or `component=`) gets the list page as the
// scripts fill it: they ask bugsearch.
//
// ANSWERS, text/html in UTF-8, "Cache-Control: no-cache", or with the setting cache.max_age the
// readers' max-age: 200 with the page; 404 with a page saying so for an id that names no bug
// (above bugs/lastbug, no file, or no id); 500 with a page saying so when bugs/lastbug or the
// bug file cannot be read (one line to the error log). The refusals say no-store.
#ifndef VREL_BUGPAGE_BUGPAGE_H_
#define VREL_BUGPAGE_BUGPAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/request.h"

namespace vrel::bugpage {

inline constexpr std::string_view kProgram = "bugpage";
inline constexpr std::string_view kPageType = "text/html;charset=utf-8";

// What a query string asks for: of a name given twice the first counts.
struct Query {
  enum class Kind { kList, kBug, kSearch, kFollow } kind = Kind::kList;
  // follow=site, for the site feed's follow page (follow=N is a bug's, its id in id).
  bool site = false;
  // id= or follow=, for a bug; nothing when its value is no bug id.
  std::optional<std::int64_t> id;
  // before=: the list's bugs below it, or the bug's comments before that place (from 1).
  // Nothing without one or when it is no number from 1 up.
  std::optional<std::int64_t> before;
};

// Returns what queryString asks for: a follow page with "follow=", a bug with "id=", a search
// with q=, status= or component= (non-empty), else the list.
Query parseQuery(std::string_view queryString);

// Returns the places (from 1) of the comments that a bug page shows of total: the newest
// kPageComments, or with before those up to before - 1. first is 1 and count 0 when none.
struct Shown {
  std::size_t first = 1;
  std::size_t count = 0;
};
Shown shownComments(std::size_t total, std::optional<std::int64_t> before);

// Writes the whole response to out, reading the settings, bugs/lastbug, the bug files and the
// record identity by their paths from the working directory. Faults go to err as one line
// each. Returns the exit status: 0 for a page, 1 for a refusal or a failed write.
int serve(const CgiRequest& request, int out, int err);

}  // namespace vrel::bugpage

#endif  // VREL_BUGPAGE_BUGPAGE_H_
