// SPDX-License-Identifier: MIT
// The server-made pages: the built-in skeletons with their empty elements filled.
#include "bugpage/page.h"

#include <algorithm>

#include "bugpage/html.h"
#include "bugpage/skeletons.h"
#include "common/entities.h"
#include "common/number.h"
#include "common/utctime.h"
#include "store/bugfile.h"

namespace vrel::bugpage {
namespace {

// What the bug page fills, in the order the skeleton holds it.
constexpr std::string_view kBugTitle = "<title>Bug - vrel</title>";
// Both skeletons hold this bare tag. The pages filled here swap it for one with data-server set to
// bug, missing, follow or list; searchPage leaves it alone, so the scripts still fill that page
// themselves.
constexpr std::string_view kMain = "<main>";
constexpr std::string_view kBugStatus =
    "<p id=\"status\" class=\"status\" role=\"status\">Loading the bug&hellip;</p>";
constexpr std::string_view kBugNoscript =
    "<noscript><p class=\"status\">This page needs JavaScript.</p></noscript>";
constexpr std::string_view kArticle = "<article id=\"bug\" hidden>";
constexpr std::string_view kHeading =
    "<span id=\"bug-id\" class=\"bug-id\"></span> <span id=\"bug-title\"></span>";
constexpr std::string_view kSummary = "<dl id=\"bug-summary\" class=\"summary\"></dl>";
// A piece from inside a tag, not a whole element, so its replacement must again be attributes that
// fit there.
constexpr std::string_view kFeed = "class=\"feed-link\" href=\"../cgi-bin/atomfeed\"";
constexpr std::string_view kDetails = "<p id=\"bug-details\" class=\"details\"></p>";
constexpr std::string_view kCommentList = "<ol id=\"comment-list\" class=\"comment-list\"></ol>";
constexpr std::string_view kNoComments =
    "<p id=\"no-comments\" class=\"status\">No comments yet.</p>";
constexpr std::string_view kRest = "<pre id=\"bug-rest\" class=\"rest\" hidden></pre>";
constexpr std::string_view kFormHeading = "<h2 id=\"form-heading\">Add a comment</h2>";
// Just the opening tag: the fields after it stay as the skeleton has them, whatever replaces this.
constexpr std::string_view kCommentForm =
    "<form id=\"comment-form\" method=\"post\" action=\"../cgi-bin/notepost\" novalidate>";
constexpr std::string_view kRemovedNote = "<p id=\"bug-removed\" class=\"status\" hidden>";

// What the list fills.
constexpr std::string_view kListTitle = "<title>Recent bugs - vrel</title>";
constexpr std::string_view kListHeading = "<h1 id=\"list-heading\">Recent bugs</h1>";
constexpr std::string_view kListStatus =
    "<p id=\"status\" class=\"status\" role=\"status\">Loading the bug list&hellip;</p>";
constexpr std::string_view kBugs =
    "<ol id=\"bugs\" class=\"bugs\" aria-labelledby=\"list-heading\" hidden></ol>";
// Left open after the id, because the nav is replaced as a span up to kPagesEnd, whatever
// attributes and links the skeleton holds between the two.
constexpr std::string_view kPagesStart = "<nav id=\"pages\"";
constexpr std::string_view kPagesEnd = "</nav>";
constexpr std::string_view kListNoscript =
    "<noscript><p class=\"status\">The bug list needs JavaScript.</p></noscript>";

// Returns true when skeleton holds the anchors in this order.
constexpr bool holdsInOrder(std::string_view skeleton,
                            std::initializer_list<std::string_view> anchors) {
  // Searches the way Filler does: at moves past each anchor found, so anchors must follow one
  // another without overlapping. A list that passes here can be replaced in the same order without
  // a failed find.
  std::size_t at = 0;
  for (std::string_view anchor : anchors) {
    at = skeleton.find(anchor, at);
    if (at == std::string_view::npos) return false;
    at += anchor.size();
  }
  return true;
}

// The list must stay in the order in which bugPage calls replace. A skeleton edit that drops or
// moves an anchor then stops the build, instead of failing in Filler, which does not test its
// finds. The shorter lists of missingPage and followPage keep the same order.
static_assert(holdsInOrder(kBugSkeleton,
                           {kBugTitle, kMain, kBugStatus, kBugNoscript, kArticle, kHeading,
                            kSummary, kFeed, kDetails, kCommentList, kNoComments, kRest,
                            kFormHeading, kCommentForm, kRemovedNote}),
              "site/pages/bugview.html no longer holds what bugpage fills");
// Same check for the list's skeleton. kPagesEnd stands right after kPagesStart because replaceSpan
// looks for the first closing tag from there.
static_assert(holdsInOrder(kListSkeleton, {kListTitle, kMain, kListHeading, kListStatus, kBugs,
                                           kPagesStart, kPagesEnd, kListNoscript}),
              "site/pages/index.html no longer holds what bugpage fills");

// Copies a skeleton to out, the anchors found in order replaced.
class Filler {
 public:
  // Keeps a view of the skeleton and a reference to out, so both must outlive the filler.
  // Replacement texts are copied at once, so temporaries may be passed.
  Filler(std::string_view skeleton, std::string& out) : rest_(skeleton), out_(out) {}

  // Copies the skeleton up to anchor, then puts text in its place.
  void replace(std::string_view anchor, std::string_view text) {
    // The anchor must still lie ahead in rest_: nothing tests for npos, and at + anchor.size()
    // would wrap around. Text already passed cannot be found again, so calls go in skeleton order.
    // An anchor that is skipped is simply copied as it stands.
    std::size_t at = rest_.find(anchor);
    out_.append(rest_.substr(0, at));
    out_.append(text);
    rest_.remove_prefix(at + anchor.size());
  }

  // Copies the skeleton up to start, then puts text in place of everything up to the end of
  // the next end.
  void replaceSpan(std::string_view start, std::string_view end, std::string_view text) {
    std::size_t at = rest_.find(start);
    // Searching from at, not from the beginning, passes over an end that closes some earlier
    // element.
    std::size_t past = rest_.find(end, at) + end.size();
    out_.append(rest_.substr(0, at));
    out_.append(text);
    rest_.remove_prefix(past);
  }

  // Copies the rest of the skeleton.
  void finish() {
    // Needed as the last call: without it the document would stop after the last replaced anchor.
    out_.append(rest_);
    rest_ = {};
  }

 private:
  std::string_view rest_;
  std::string& out_;
};

// The labels of a bug's summary lines after its title, in the header's order.
constexpr std::array<std::string_view, 4> kSummaryLabels = {"Status", "Reporter", "Component",
                                                            "Filed"};
constexpr std::size_t kStatusLine = 1;
constexpr std::size_t kDateLine = 4;
constexpr std::size_t kDetailsLine = 5;

// Most characters of a page's description taken from the bug's details.
constexpr std::size_t kDescribedChars = 160;

constexpr std::string_view kMarkTitle = "The commenter's mark, made from their user id";

// Returns the colour family of a status badge, as the scripts choose it.
std::string_view statusTone(std::string_view stored) {
  // Works on the shown characters, so a letter stored as a character reference counts as that
  // letter. Outer spaces and tabs are cut and ASCII capitals lowered: " Fixed " has first 1 and
  // last 5, becomes "fixed" and gives "done". An empty or blank status leaves word empty and ends
  // as "other".
  std::u32string chars = lineChars(stored);
  std::string word;
  std::size_t first = chars.find_first_not_of(U" \t");
  std::size_t last = chars.find_last_not_of(U" \t");
  if (first != std::u32string::npos) {
    for (std::size_t i = first; i <= last; ++i) {
      char32_t c = chars[i];
      // No word in the lists below has a character beyond ASCII, so the answer is already known,
      // and the cast to char on the next line cannot lose bits.
      if (c > 0x7F) return "other";
      word += static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
    }
  }
  for (std::string_view open :
       {"open", "new", "confirmed", "reopened", "assigned", "in progress"}) {
    if (word == open) return "open";
  }
  for (std::string_view done : {"fixed", "closed", "resolved", "done", "verified", "released"}) {
    if (word == done) return "done";
  }
  for (std::string_view muted :
       {"wontfix", "won't fix", "invalid", "duplicate", "rejected", "removed", "worksforme"}) {
    if (word == muted) return "muted";
  }
  return "other";
}

// Appends a summary line's value: the status as a badge, the others as text.
// Appends a filing day as a time element, which the scripts show in the words of the other
// dates; before them it says that the day is UTC's.
void appendDay(std::string& out, std::string_view day) {
  // The day goes into the markup unescaped, so it must already be a plain YYYY-MM-DD, as filedDay
  // returns it.
  out.append("<time datetime=\"").append(day).append("\">").append(day).append(" UTC</time>");
}

// A date line becomes a time element when the whole of it is the day: "2024-03-05" does, while
// "2024-03-05 noon" differs from its filedDay and is shown as text. Callers skip empty lines
// first; an empty one would equal its empty filedDay and pass for a day.
void appendValue(std::string& out, std::size_t line, std::string_view stored) {
  if (line == kDateLine && filedDay(stored) == stored) {
    appendDay(out, stored);
    return;
  }
  if (line != kStatusLine) {
    appendLine(out, stored);
    return;
  }
  // The class name comes from statusTone's fixed words, so stored text does not reach the
  // attribute. The badge itself shows the status as it was written.
  out.append("<span class=\"badge tone-").append(statusTone(stored)).append("\">");
  appendLine(out, stored);
  out += "</span>";
}

// The datetime attribute gets the full UTC text for the scripts, the content the shorter words of
// utcWords. An empty className leaves the class attribute out.
void appendTime(std::string& out, std::int64_t stored, std::string_view className) {
  out += "<time";
  if (!className.empty()) out.append(" class=\"").append(className).append("\"");
  out.append(" datetime=\"").append(utcText(stored)).append("\">");
  out.append(utcWords(stored)).append("</time>");
}

}  // namespace

// Hashes the stored bytes, not the shown characters, with 32-bit arithmetic that wraps. The low
// eight bits choose the cells and the bits above them the hue. Any change here must also be made
// in the pages' script, or the same mark would get two shapes.
std::string markShape(std::string_view stored) {
  std::uint32_t hash = 2166136261U;
  for (char c : stored) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // would flip the upper 24 bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  std::string path;
  for (std::uint32_t row = 0; row < 4; ++row) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      // One bit stands for a cell of the left half and its mirror image. Row 2, column 1 reads bit
      // 5; when set, it draws the unit squares at x 1 and x 3 - 1 = 2 of row 2, as "M1 2h1v1h-1z"
      // and "M2 2h1v1h-1z".
      if ((hash >> (row * 2 + column) & 1U) == 0) continue;
      for (std::uint32_t x : {column, 3 - column}) {
        path.append("M").append(decimal(std::uint64_t{x})).append(" ");
        path.append(decimal(std::uint64_t{row})).append("h1v1h-1z");
      }
    }
  }
  std::string svg =
      "<svg class=\"mark-shape\" width=\"16\" height=\"16\" viewBox=\"0 0 4 4\" "
      "aria-hidden=\"true\"><path fill=\"hsl(";
  // The shift drops the eight cell bits, so the hue, 0 to 359, comes from other bits than the
  // shape. With no cell bit set the path is empty and nothing is drawn.
  svg.append(decimal(std::uint64_t{(hash >> 8) % 360})).append(",60%,35%)\" d=\"");
  return svg.append(path).append("\"/></svg>");
}

namespace {

void appendComment(std::string& out, const Comment& comment) {
  out += "<li class=\"comment\"";
  // A comment without a known serial gets no id, so no link can point at it.
  if (comment.serial) out.append(" id=\"c").append(decimal(*comment.serial)).append("\"");
  out += "><div class=\"comment-head\"><span class=\"name\">";
  if (comment.name.empty()) {
    out += "(no name)";
  } else {
    appendLine(out, comment.name);
  }
  out += "</span> ";
  std::u32string mark = lineChars(comment.mark);
  // True for an empty mark as well as for one of spaces, since find_first_not_of finds nothing in
  // either. The branch below tells the two apart with mark.empty().
  bool blank = mark.find_first_not_of(U' ') == std::u32string::npos;
  // The digest of an empty user id is 20 spaces.
  if (blank) {
    out.append("<code class=\"mark none\" title=\"").append(kMarkTitle).append("\">");
    out.append(mark.empty() ? "(no mark)" : "(no user id)").append("</code>");
  } else {
    // Read as "mark", not character by character after every name; a screen reader spells
    // the characters on demand from the description, while the eye compares the shape.
    out.append("<span class=\"mark-chip\" role=\"img\" aria-label=\"mark\" title=\"");
    out.append(kMarkTitle).append(": ");
    appendChars(out, mark);
    // markShape takes the stored bytes while the text beside it shows the decoded characters, so
    // the shape matches the one the script draws from the same stored mark.
    out.append("\">").append(markShape(comment.mark)).append(" <code class=\"mark\">");
    appendChars(out, mark);
    out += "</code></span>";
  }
  if (comment.stored) {
    out += ' ';
    appendTime(out, *comment.stored, "when");
  }
  out += "</div><p class=\"comment-text\">";
  appendText(out, comment.text);
  out += "</p></li>\n";
}

// Returns the address of bug id's page of the comments before place before (0: the newest).
std::string commentsAddress(std::string_view id, std::size_t before) {
  // The id is written without escaping, which holds because a bug's id is decimal. The result is
  // meant for an href in HTML, hence the ampersand as an entity.
  std::string address = "bugview.html?id=" + std::string(id);
  if (before != 0) address.append("&amp;before=").append(decimal(std::uint64_t{before}));
  return address;
}

// The links to the older and newer comments of a bug of more than one page of them.
std::string commentPages(const BugView& bug) {
  // Place of the last shown comment, counted from 1. A bug without comments has first 1 and gives
  // 1 + 0 - 1 = 0, which meets total 0 on the next line, so no links are made.
  std::size_t last = bug.first + bug.comments.size() - 1;
  if (bug.first == 1 && last >= bug.total) return "";
  std::string out = "<nav class=\"pages\" aria-label=\"Older and newer comments\"><span>Comments ";
  out.append(decimal(std::uint64_t{bug.first})).append(" to ").append(decimal(std::uint64_t{last}));
  out.append(" of ").append(decimal(std::uint64_t{bug.total})).append("</span>");
  if (last < bug.total) {
    // The place in the address is exclusive. With 450 comments and 1 to 50 shown, the next page is
    // 51 to 250, so before is 50 + 1 + 200 = 251. With 51 to 250 shown, 250 + 200 reaches the
    // total, and the plain address gives the newest page.
    std::size_t before = last + kPageComments >= bug.total ? 0 : last + 1 + kPageComments;
    out.append(" <a class=\"newer\" href=\"").append(commentsAddress(bug.id, before));
    out += "\">Newer comments &rarr;</a>";
  }
  if (bug.first > 1) {
    // The first shown place serves as the exclusive bound: from 251 to 450 the link says
    // before=251, and the older page ends at 250.
    out.append(" <a class=\"older\" href=\"").append(commentsAddress(bug.id, bug.first));
    out += "\">&larr; Older comments</a>";
  }
  out += "</nav>\n      ";
  return out;
}

// Appends the shown characters of stored text on one line, line breaks as spaces, up to limit
// characters and an ellipsis after them.
void appendWords(std::string& out, std::string_view stored, std::size_t limit) {
  // Cuts decoded characters before they are escaped and encoded, so the limit cannot split an
  // entity or a UTF-8 sequence. A text of 161 characters at limit 160 becomes 160 characters and
  // the ellipsis; one of exactly 160 stays whole.
  std::u32string chars = shownText(stored);
  std::replace(chars.begin(), chars.end(), U'\n', U' ');
  if (chars.size() > limit) {
    chars.resize(limit);
    chars += U'\u2026';
  }
  appendChars(out, chars);
}

// Returns more than the title: the text put in place of kBugTitle also brings the description and
// the link to this bug's feed into the head.
std::string bugHead(const BugView& bug) {
  std::string head = "<title>Bug ";
  head.append(bug.id).append(": ");
  if (bug.header[0].empty()) {
    head += "(no title)";
  } else {
    appendLine(head, bug.header[0]);
  }
  head += " - vrel</title>\n<meta name=\"description\" content=\"";
  std::string described;
  // described is built from parts that are already escaped, so it is later appended to the
  // attribute as it is. Escaping it again would show the entities as text.
  for (std::size_t line = 1; line < kDetailsLine; ++line) {
    if (bug.header[line].empty()) continue;
    described.append(kSummaryLabels[line - 1]).append(": ");
    appendLine(described, bug.header[line]);
    described += ". ";
  }
  // Counts all the bug's comments, not just those on the shown page.
  described.append(decimal(std::uint64_t{bug.total}))
      .append(bug.total == 1 ? " comment." : " comments.");
  if (!bug.header[kDetailsLine].empty()) {
    described += ' ';
    appendWords(described, bug.header[kDetailsLine], kDescribedChars);
  }
  head.append(described).append("\">\n");
  head.append(
          "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"../cgi-bin/atomfeed?id=")
      .append(bug.id)
      .append("\" title=\"Comments on bug #")
      .append(bug.id)
      .append("\">");
  return head;
}

}  // namespace

std::string filedDay(std::string_view line) {
  // Guards the substr below and turns away lines too short for a date. Only the start of the line
  // is taken, so "2024-03-05 10:20" gives "2024-03-05".
  if (line.size() < kUtcDateLength) return "";
  std::string day(line.substr(0, kUtcDateLength));
  std::optional<std::int64_t> seconds = parseUtcText(day + "T00:00:00Z");
  // parseUtcText takes only real dates; its own text of the day must give the same digits.
  if (!seconds || utcText(*seconds).substr(0, kUtcDateLength) != day) return "";
  return day;
}

std::string utcWords(std::int64_t seconds) {
  // Takes the date, skips the one separator and takes five characters of the time:
  // "2024-03-05T10:20:30Z" becomes "2024-03-05 10:20 UTC". The seconds are dropped.
  std::string text = utcText(seconds);
  return text.substr(0, kUtcDateLength) + " " + text.substr(kUtcDateLength + 1, 5) + " UTC";
}

std::string bugPage(const BugView& bug) {
  std::string out;
  // An estimate to save reallocations; a longer page still grows the string as needed.
  out.reserve(kBugSkeleton.size() + 1024 + bug.comments.size() * 512);
  Filler page(kBugSkeleton, out);
  // From here on the replace calls follow the order of the anchors in the skeleton. A new one must
  // go at its own place in that order and be added to the static_assert.
  page.replace(kBugTitle, bugHead(bug));
  page.replace(kMain, "<main data-server=\"bug\">");
  page.replace(kBugStatus, "<p id=\"status\" class=\"status\" role=\"status\" hidden></p>");
  // The bug is already in the document, so the note that the page needs JavaScript would be
  // untrue. The form gets its own note further down.
  page.replace(kBugNoscript, "");
  page.replace(kArticle, "<article id=\"bug\">");

  std::string heading =
      "<span id=\"bug-id\" class=\"bug-id\">#" + bug.id + "</span> <span id=\"bug-title\">";
  if (bug.header[0].empty()) {
    heading += "(no title)";
  } else {
    appendLine(heading, bug.header[0]);
  }
  heading += "</span>";
  page.replace(kHeading, heading);

  std::string summary = "<dl id=\"bug-summary\" class=\"summary\">";
  // Empty lines get no item, which also keeps an empty filing date away from appendValue.
  for (std::size_t line = 1; line < kDetailsLine; ++line) {
    if (bug.header[line].empty()) continue;
    summary.append("<div class=\"summary-item\"><dt>").append(kSummaryLabels[line - 1]);
    summary += "</dt><dd>";
    appendValue(summary, line, bug.header[line]);
    summary += "</dd></div>";
  }
  summary += "</dl>";
  page.replace(kSummary, summary);
  // Links to the follow page, which explains the feed, instead of to the raw feed. The
  // machine-readable link stands in the head.
  page.replace(kFeed, "class=\"feed-link\" href=\"bugview.html?follow=" + bug.id + "\"");

  std::string_view details = bug.header[kDetailsLine];
  // Without details the paragraph stays in the page but hidden, so that its id can still be found.
  std::string shownDetails = details.empty() ? "<p id=\"bug-details\" class=\"details\" hidden>"
                                             : "<p id=\"bug-details\" class=\"details\">";
  appendText(shownDetails, details);
  shownDetails += "</p>";
  page.replace(kDetails, shownDetails);

  // The links to other pages of comments stand before the list and are empty when one page holds
  // them all.
  std::string comments = commentPages(bug);
  comments += "<ol id=\"comment-list\" class=\"comment-list\">\n";
  for (const Comment& comment : bug.comments) appendComment(comments, comment);
  comments += "</ol>";
  page.replace(kCommentList, comments);
  // Hidden, the sentence would still be read by a text browser.
  page.replace(kNoComments, bug.comments.empty()
                                ? kNoComments
                                : "<p id=\"no-comments\" class=\"status\" hidden></p>");
  if (bug.rest.empty()) {
    // Replacing the anchor by itself keeps the hidden element and moves the copy past it.
    page.replace(kRest, kRest);
  } else {
    std::string rest = "<pre id=\"bug-rest\" class=\"rest\">";
    // These bytes are no comment record, so they are shown as raw characters, without the display
    // rule, line breaks or links that appendText would apply.
    appendEscaped(rest, bug.rest);
    page.replace(kRest, rest + "</pre>");
  }
  page.replace(kFormHeading,
               std::string(kFormHeading) +
                   "\n      <noscript><p class=\"status\">Adding a comment needs JavaScript, "
                   "for the picture that shows you are a person.</p></noscript>");
  // For a bug that is not removed both anchors are left alone, and finish copies them as they are:
  // the form visible, the note hidden.
  if (bug.removed) {
    page.replace(kCommentForm,
                 "<form id=\"comment-form\" method=\"post\" action=\"../cgi-bin/notepost\" "
                 "novalidate hidden>");
    page.replace(kRemovedNote, "<p id=\"bug-removed\" class=\"status\">");
  }
  page.finish();
  return out;
}

std::string missingPage(std::string_view id, bool unreadable) {
  std::string out;
  Filler page(kBugSkeleton, out);
  // The id goes into title and text unescaped, so it must be digits or empty. The text cannot be
  // escaped as a whole later, because some of its variants hold a link.
  std::string bug(1, '#');
  bug.append(id);
  std::string title;
  std::string text;
  if (unreadable) {
    title =
        id.empty() ? std::string("The bugs cannot be shown") : "Bug " + bug + " cannot be shown";
    text = (id.empty() ? std::string("The bugs") : "Bug " + bug) +
           " cannot be shown just now: the tracker could not read them. Please try again later.";
  } else if (id.empty()) {
    title = "No bug named";
    text =
        "This address names no bug: open one from <a href=\"index.html\">the list of all "
        "bugs</a>.";
  } else {
    title = "No bug " + bug;
    text = "There is no bug " + bug +
           " in this tracker. It may have been given a wrong number: see <a "
           "href=\"index.html\">the list of all bugs</a>.";
  }
  page.replace(kBugTitle, "<title>" + title + " - vrel</title>");
  page.replace(kMain, "<main data-server=\"missing\">");
  page.replace(kBugStatus, "<h1>" + title + "</h1>\n  <p id=\"status\" class=\"status\" " +
                               "role=\"status\">" + text + "</p>");
  // The article's anchor is not replaced, so the empty bug stays hidden behind the message.
  page.replace(kBugNoscript, "");
  page.finish();
  return out;
}

std::string followPage(const FollowView& follow) {
  // An empty id means the site's feed; this one flag chooses the name, the explanation and the
  // link back.
  const bool site = follow.id.empty();
  std::string name = site ? std::string("this tracker's new bugs") : "bug #" + follow.id;
  std::string heading = "Follow " + name;
  std::string out;
  Filler page(kBugSkeleton, out);
  page.replace(kBugTitle, "<title>" + heading + " - vrel</title>");
  page.replace(kMain, "<main data-server=\"follow\">");
  std::string text = "<h1>" + heading;
  if (!site) {
    text += ": ";
    if (follow.title.empty()) {
      text += "(no title)";
    } else {
      appendLine(text, follow.title);
    }
  }
  text += "</h1>\n  <p id=\"status\" class=\"status\" role=\"status\" hidden></p>\n";
  text += "  <section class=\"follow-page\">\n  <p>";
  text += site ? "This tracker has a news feed of its newest bugs: each new bug, with its status, "
                 "component, reporter and filing date."
               : "This bug has a news feed of its comments: each new comment, with a link to it "
                 "on the bug's page.";
  text +=
      " A feed reader checks the feed for you and shows what is new, so you need not come back "
      "to look. The feed is made for feed readers: opened in a browser it shows only code.</p>\n"
      "  <p><label for=\"feed-address\">The feed's address</label>\n"
      "  <input id=\"feed-address\" class=\"feed-address\" type=\"url\" readonly value=\"";
  // The address stands in a quoted attribute, so its quotes and ampersands must be escaped.
  appendEscaped(text, follow.feed);
  text +=
      "\"></p>\n"
      "  <p>To follow it, copy the address, then in a feed reader, such as the one in your mail "
      "program or a browser extension, choose to add or subscribe to a feed and paste it. To "
      "stop, remove it there: the tracker does not know who follows.</p>\n  <p><a href=\"";
  text += site ? "index.html\">Back to the list of bugs"
               : "bugview.html?id=" + follow.id + "\">Back to bug #" + follow.id;
  text += "</a></p>\n  </section>";
  // The whole follow section takes the place of the status line; the skeleton's article after it
  // stays hidden.
  page.replace(kBugStatus, text);
  page.replace(kBugNoscript, "");
  page.finish();
  return out;
}

namespace {

void appendEntry(std::string& out, const ListEntry& entry) {
  // Missing and removed bugs return early with just their id, so their summary, activity and count
  // are not read.
  switch (entry.kind) {
    case ListEntry::Kind::kMissing:
      out.append("<li class=\"bug missing\">Bug #").append(entry.id);
      out += " could not be opened.</li>\n";
      return;
    case ListEntry::Kind::kRemoved:
      out.append("<li class=\"bug removed\"><span class=\"bug-id\">#").append(entry.id);
      out += "</span> This bug has been removed.</li>\n";
      return;
    case ListEntry::Kind::kBug:
      break;
  }
  out.append("<li class=\"bug\"><a href=\"bugview.html?id=").append(entry.id);
  out.append("\"><span class=\"bug-id\">#").append(entry.id).append("</span> ");
  out += "<span class=\"title\">";
  if (entry.summary[0].empty()) {
    out += "(no title)";
  } else {
    appendLine(out, entry.summary[0]);
  }
  out += "</span></a><span class=\"meta\">";
  for (std::size_t line = 1; line < store::kSummaryLines; ++line) {
    if (entry.summary[line].empty()) continue;
    out += "<span class=\"field-value\">";
    // The status goes without a label, since its badge sets it apart from the other values.
    if (line != kStatusLine) out.append(kSummaryLabels[line - 1]).append(": ");
    appendValue(out, line, entry.summary[line]);
    out += "</span> ";
  }
  // The stored time of the newest comment goes first and the filing day is the fallback. With
  // neither known, no activity is shown.
  if (entry.activity) {
    out += "<span class=\"field-value activity\">Last activity: ";
    appendTime(out, *entry.activity, "");
    out += "</span> ";
  } else if (!entry.filed.empty()) {
    out += "<span class=\"field-value activity\">Last activity: ";
    appendDay(out, entry.filed);
    out += "</span> ";
  }
  out.append("</span><span class=\"count\">").append(decimal(std::uint64_t{entry.comments}));
  out.append(entry.comments == 1 ? " comment" : " comments").append("</span></li>\n");
}

// The links to older and newer bugs, as the list's script makes them.
std::string listPages(const ListView& list) {
  std::string older;
  std::string newer;
  const std::vector<ListEntry>& entries = list.entries;
  // Entries run from the highest id down, so the last one is the exclusive bound of the older
  // list. When it is bug 1, nothing lies below it.
  if (!entries.empty() && entries.back().id != "1") {
    older = "index.html?before=" + entries.back().id;
  }
  if (list.before) {
    if (entries.empty()) {
      newer = "index.html";
    } else {
      std::int64_t top = parsePositive(entries.front().id).value_or(0);
      // A newer link is made only when the list starts directly below its bound. For before=41 and
      // top 40, next is 40 + 20 + 1 = 61, which lists 60 down to 41. If highest is 60 or less, the
      // plain address is used, as the newest list covers those bugs. An unreadable id counts as 0.
      if (top + 1 == *list.before) {
        std::int64_t next = top + kListLength + 1;
        newer = next > list.highest ? "index.html" : "index.html?before=" + decimal(next);
      }
    }
  }
  std::string out = "<nav id=\"pages\" class=\"pages\" aria-label=\"Older and newer bugs\"";
  // The nav and both links stay in the page even when hidden, so their ids remain there for the
  // scripts.
  if (older.empty() && newer.empty()) out += " hidden";
  out += ">\n    ";
  if (newer.empty()) {
    out += "<a id=\"newer\" class=\"newer\" hidden>&larr; Newer</a>";
  } else {
    out.append("<a id=\"newer\" class=\"newer\" href=\"").append(newer);
    out += "\" rel=\"prev\">&larr; Newer</a>";
  }
  out += "\n    ";
  if (older.empty()) {
    out += "<a id=\"older\" class=\"older\" hidden>Older &rarr;</a>";
  } else {
    out.append("<a id=\"older\" class=\"older\" href=\"").append(older);
    out += "\" rel=\"next\">Older &rarr;</a>";
  }
  out += "\n  </nav>";
  return out;
}

constexpr std::string_view kScriptsNote =
    "<noscript><p class=\"status\">Filing a bug and searching need JavaScript.</p></noscript>";

}  // namespace

std::string listPage(const ListView& list) {
  std::string heading = list.before ? "Bugs below #" + decimal(*list.before) : "Recent bugs";
  std::string out;
  out.reserve(kListSkeleton.size() + 1024 + list.entries.size() * 512);
  Filler page(kListSkeleton, out);
  std::string head = "<title>" + heading + " - vrel</title>\n<meta name=\"description\" content=\"";
  head += list.before ? "The bugs of this tracker below #" + decimal(*list.before) + "."
                      : std::string("The newest bugs of this tracker.");
  page.replace(kListTitle, head + "\">");
  page.replace(kMain, "<main data-server=\"list\">");
  page.replace(kListHeading, "<h1 id=\"list-heading\">" + heading + "</h1>");
  std::string status = "<p id=\"status\" class=\"status\" role=\"status\"";
  // An empty list shows a sentence in the status line and hides the list element; otherwise it is
  // the status line that is hidden.
  if (list.entries.empty()) {
    status += list.before ? ">No bugs below #" + decimal(*list.before) + ".</p>"
                          : std::string(">No bugs yet.</p>");
  } else {
    status += " hidden></p>";
  }
  page.replace(kListStatus, status);
  std::string bugs = "<ol id=\"bugs\" class=\"bugs\" aria-labelledby=\"list-heading\"";
  bugs += list.entries.empty() ? " hidden>" : ">\n";
  for (const ListEntry& entry : list.entries) appendEntry(bugs, entry);
  page.replace(kBugs, bugs + "</ol>");
  // Replaces the nav with all its content, since listPages writes the element anew, closing tag
  // included.
  page.replaceSpan(kPagesStart, kPagesEnd, listPages(list));
  page.replace(kListNoscript, kScriptsNote);
  page.finish();
  return out;
}

std::string searchPage() {
  std::string out;
  // Replaces one anchor and passes over the ones before it, so title, main tag, loading text and
  // hidden list go out as in the skeleton. Without data-server on the main element, the scripts
  // know that the page is still theirs to fill.
  Filler page(kListSkeleton, out);
  page.replace(kListNoscript,
               "<noscript><p class=\"status\">The search needs JavaScript; <a "
               "href=\"index.html\">the list of bugs</a> does not.</p></noscript>");
  page.finish();
  return out;
}

}  // namespace vrel::bugpage
