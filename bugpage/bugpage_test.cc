// SPDX-License-Identifier: MIT
// Tests of the server-made pages: stored text as HTML, the bug page, the comment pages, the
// missing bug, the list, the query.
#include "bugpage/bugpage.h"

#include <string>

#include "bugpage/html.h"
#include "bugpage/page.h"
#include "gtest/gtest.h"

namespace vrel::bugpage {
namespace {

// Returns what page holds from the start of start up to the start of end.
std::string between(const std::string& page, std::string_view start, std::string_view end) {
  // The search for end begins at the found start, so an earlier copy of end does not count. When
  // start is missing, from is npos and the second find gives npos too, so the check below covers
  // both misses.
  std::size_t from = page.find(start);
  std::size_t to = page.find(end, from);
  // substr throws when its position lies past the end of the string, so a miss returns a fixed
  // text instead, which then shows up in the failure message as the actual value.
  if (from == std::string::npos || to == std::string::npos) return "(not found)";
  return page.substr(from, to - from);
}

// Runs each stored text through both appendLine and appendText. The two differ here in one row
// only: a stored backslash and n stays visible in a line and becomes a line break in a text. Bytes
// above 127 are read as ISO-8859-1 and written as UTF-8, so E9 becomes C3 A9. Of the control
// characters in the samples, 07 and 7F are dropped and the tab is kept. The reference to 8217
// becomes its character, while those to 65, 55296 (a surrogate) and 65535 (a noncharacter) stay
// visible as references.
TEST(BugpageHtml, ShowsStoredTextAsThePagesDo) {
  struct Case {
    std::string stored;
    std::string line;  // appendLine
    std::string text;  // appendText
  } cases[] = {
      {"a &amp; b &lt;script&gt;x&lt;/script&gt;", "a &amp; b &lt;script&gt;x&lt;/script&gt;",
       "a &amp; b &lt;script&gt;x&lt;/script&gt;"},
      // Records older than the escaping, and marks stored raw.
      {"<script>alert(\"1\")</script>'", "&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;&#39;",
       "&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;&#39;"},
      {"it&amp;#8217;s", "it\xE2\x80\x99s", "it\xE2\x80\x99s"},
      {"&amp;#65; &amp;#55296; &amp;#65535;", "&amp;#65; &amp;#55296; &amp;#65535;",
       "&amp;#65; &amp;#55296; &amp;#65535;"},
      {"&amp;#128512;", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"Caf\xE9 \xA0", "Caf\xC3\xA9 \xC2\xA0", "Caf\xC3\xA9 \xC2\xA0"},
      {"one\\ntwo", "one\\ntwo", "one<br>two"},
      {"C:&#92;new &#39;x&quot;", "C:\\new &#39;x&quot;", "C:\\new &#39;x&quot;"},
      {"bell\x07 del\x7F tab\t", "bell del tab\t", "bell del tab\t"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Both functions append to what the string already holds, so each sample needs its own empty
    // strings.
    std::string line;
    appendLine(line, c.stored);
    EXPECT_EQ(line, c.line) << c.stored;
    std::string text;
    appendText(text, c.stored);
    EXPECT_EQ(text, c.text) << c.stored;
  }
}

// Covers which matches of findLink become links. A number needs a space after the word bug, or a #
// that follows neither a word character nor an ampersand; so bug7, x#7 and the ampersand case stay
// text. Twenty digits exceed the 18 that numberEnd takes, and #0 leaves bugIdOf nothing. For #007
// the target is 7, but the shown text keeps its zeros.
TEST(BugpageHtml, LinksAddressesAndBugsAsThePagesDo) {
  // The opening tag that several samples share. In the first one the full stop after 7 is no word
  // character, so the number may end there, and it stays outside the link.
  const std::string bug7 = "<a href=\"bugview.html?id=7\">";
  struct Case {
    std::string stored;
    std::string html;
  } cases[] = {
      {"see bug 7.", "see " + bug7 + "bug 7</a>."},
      {"BUG\t#007, #7; x#7 &#7 #0 bug7 #12345678901234567890",
       "<a href=\"bugview.html?id=7\">BUG\t#007</a>, " + bug7 +
           "#7</a>; x#7 &amp;#7 #0 bug7 "
           "#12345678901234567890"},
      {"(https://a.example/b_(c)) http://x.example/?a=1&amp;b=2.",
       "(<a href=\"https://a.example/b_(c))\" rel=\"nofollow ugc noopener\">"
       "https://a.example/b_(c))</a> <a href=\"http://x.example/?a=1&amp;b=2\" rel=\"nofollow ugc "
       "noopener\">"
       "http://x.example/?a=1&amp;b=2</a>."},
      {"http:///x https://&lt;b&gt; #5",
       "http:///x https://&lt;b&gt; <a href=\"bugview.html?id=5\">#5</a>"},
      {"HTTPS://A.example\\nbug #9",
       "<a href=\"HTTPS://A.example\" rel=\"nofollow ugc noopener\">"
       "HTTPS://A.example</a><br><a href=\"bugview.html?id=9\">"
       "bug #9</a>"},
  };
  // Web addresses run to a space, a quote or an angle bracket and are then trimmed. The final full
  // stop goes, but a closing bracket goes only if the address holds no opening one, so both
  // brackets of the third sample stay. An address whose first character after the slashes is
  // another slash has no host: it stays text and the search goes on behind it, which still finds
  // #5. The last sample breaks into two lines, each searched alone, with letter case kept.
  for (const Case& c : cases) {
    std::string html;
    appendText(html, c.stored);
    EXPECT_EQ(html, c.html) << c.stored;
  }
}

// A bug whose three comments cover the cases of a comment's head: a mark with time and anchor, an
// empty mark with neither, and a mark made only of spaces. The page words the last two
// differently, as no mark and as no user id.
BugView smallBug() {
  BugView bug;
  bug.id = "12";
  // The values are given by position: title, status, reporter, component, filing day and details,
  // as the expected page shows them. They are in stored form, so letters are ISO-8859-1 bytes,
  // markup is escaped and line breaks are a backslash and n.
  bug.header = {"Caf\xE9 &lt;menu&gt;",           "open", "Jos\xE9", "list", "2027-01-04",
                "It&amp;#8217;s wrong.\\nSee #3."};
  // The number of comments that the bug has, which the description states; comments holds just
  // those shown. Here they are equal, so the page needs no links to other comments. The times
  // below are seconds since 1970: 1798395000 is 2026-12-27 18:10 UTC, and the last comment's is
  // 3600 more, 19:10.
  bug.total = 3;
  // The second record's identity is unknown: no time, no anchor.
  bug.comments = {{"Ann", "ab&amp;c&lt;d", "First\\n<script>", 1798395000, 4},
                  {"", "", "No mark", std::nullopt, std::nullopt},
                  {"Bo", "                    ", "Empty user id", 1798398600, 7}};
  return bug;
}

TEST(BugpagePage, FillsTheBugPagesElements) {
  std::string page = bugPage(smallBug());
  // The same details appear in two forms. In the description the stored line break becomes a space
  // and #3 stays plain text, since an attribute can hold no elements; the details paragraph
  // checked next has a line break element and a link.
  EXPECT_EQ(between(page, "<title>", "<link rel=\"icon\""),
            "<title>Bug 12: Caf\xC3\xA9 &lt;menu&gt; - vrel</title>\n"
            "<meta name=\"description\" content=\"Status: open. Reporter: Jos\xC3\xA9. Component: "
            "list. Filed: 2027-01-04. 3 comments. It\xE2\x80\x99s wrong. See #3.\">\n"
            "<link rel=\"alternate\" type=\"application/atom+xml\" "
            "href=\"../cgi-bin/atomfeed?id=12\" title=\"Comments on bug #12\">\n");
  // Compares the whole stretch exactly, white space included, so a change to the page's template
  // must be made here too. The second comment shows what an unknown identity leaves out: neither
  // an id on the list item nor a time element.
  EXPECT_EQ(
      between(page, "<main", "\n    <section id=\"add-comment\""),
      "<main data-server=\"bug\">\n"
      "  <p id=\"status\" class=\"status\" role=\"status\" hidden></p>\n"
      "  \n"
      "\n"
      "  <article id=\"bug\">\n"
      "    <h1><span id=\"bug-id\" class=\"bug-id\">#12</span> <span id=\"bug-title\">"
      "Caf\xC3\xA9 &lt;menu&gt;</span></h1>\n"
      "    <p id=\"filed\" class=\"notice\" role=\"status\" hidden></p>\n"
      "    <dl id=\"bug-summary\" class=\"summary\">"
      "<div class=\"summary-item\"><dt>Status</dt><dd><span class=\"badge tone-open\">open</span>"
      "</dd></div><div class=\"summary-item\"><dt>Reporter</dt><dd>Jos\xC3\xA9</dd></div>"
      "<div class=\"summary-item\"><dt>Component</dt><dd>list</dd></div>"
      "<div class=\"summary-item\"><dt>Filed</dt><dd><time datetime=\"2027-01-04\">2027-01-04 "
      "UTC</time></dd></div></dl>\n"
      "    <p class=\"follow\"><a id=\"feed-link\" class=\"feed-link\" "
      "href=\"bugview.html?follow=12\">Follow\n"
      "      (Atom feed)</a></p>\n"
      "    <p id=\"bug-details\" class=\"details\">It\xE2\x80\x99s wrong.<br>See "
      "<a href=\"bugview.html?id=3\">#3</a>.</p>\n"
      "\n"
      "    <section class=\"comments\" aria-labelledby=\"comments-heading\">\n"
      "      <h2 id=\"comments-heading\">Comments</h2>\n"
      "      <ol id=\"comment-list\" class=\"comment-list\">\n"
      "<li class=\"comment\" id=\"c4\"><div class=\"comment-head\"><span class=\"name\">Ann"
      "</span> "
      "<span class=\"mark-chip\" role=\"img\" aria-label=\"mark\" title=\"The commenter's "
      "mark, made from their user id: ab&amp;c&lt;d\">"
      "<svg class=\"mark-shape\" width=\"16\" height=\"16\" viewBox=\"0 0 4 4\" "
      "aria-hidden=\"true\"><path fill=\"hsl(302,60%,35%)\" d=\"M0 0h1v1h-1zM3 0h1v1h-1zM0 "
      "1h1v1h-1zM3 1h1v1h-1zM1 1h1v1h-1zM2 1h1v1h-1zM1 2h1v1h-1zM2 2h1v1h-1zM0 3h1v1h-1zM3 "
      "3h1v1h-1zM1 3h1v1h-1zM2 3h1v1h-1z\"/></svg> "
      "<code class=\"mark\">ab&amp;c&lt;d</code></span> <time class=\"when\" "
      "datetime=\"2026-12-27T18:10:00Z\">2026-12-27 "
      "18:10 UTC</time></div><p class=\"comment-text\">First<br>&lt;script&gt;</p></li>\n"
      "<li class=\"comment\"><div class=\"comment-head\"><span class=\"name\">(no name)</span> "
      "<code class=\"mark none\" title=\"The commenter's mark, made from their user id\">"
      "(no mark)</code></div><p class=\"comment-text\">No mark</p></li>\n"
      "<li class=\"comment\" id=\"c7\"><div class=\"comment-head\"><span class=\"name\">Bo"
      "</span> "
      "<code class=\"mark none\" title=\"The commenter's mark, made from their user id\">"
      "(no user id)</code> <time class=\"when\" datetime=\"2026-12-27T19:10:00Z\">2026-12-27 "
      "19:10 UTC</time></div><p class=\"comment-text\">Empty user id</p></li>\n"
      "</ol>\n"
      "      <p id=\"no-comments\" class=\"status\" hidden></p>\n"
      "      <pre id=\"bug-rest\" class=\"rest\" hidden></pre>\n"
      "    </section>\n");
  EXPECT_NE(page.find("<h2 id=\"form-heading\">Add a comment</h2>\n      <noscript><p "
                      "class=\"status\">Adding a comment needs JavaScript"),
            std::string::npos);
  // The tag closes right after novalidate, so this also checks that the form is not hidden for a
  // bug that is still there. The removed bug in the next test expects the opposite.
  EXPECT_NE(page.find("<form id=\"comment-form\" method=\"post\" action=\"../cgi-bin/notepost\" "
                      "novalidate>"),
            std::string::npos);
  EXPECT_NE(page.find("<p id=\"bug-removed\" class=\"status\" hidden>"), std::string::npos);
}

// Checks what empty fields and the removed flag do to the page, then a bug file's remaining text.
TEST(BugpagePage, ABugWithoutCommentsOrDetailsAndARemovedOne) {
  BugView bug;
  bug.id = "5";
  bug.header = {"", "removed", "", "", "2027-02-30", ""};
  bug.removed = true;
  std::string page = bugPage(bug);
  EXPECT_NE(page.find("<title>Bug 5: (no title) - vrel</title>\n<meta name=\"description\" "
                      "content=\"Status: removed. Filed: 2027-02-30. 0 comments.\">"),
            std::string::npos);
  // Elements without content stay in the page, empty and hidden, rather than being left out.
  EXPECT_NE(page.find("<p id=\"bug-details\" class=\"details\" hidden></p>"), std::string::npos);
  EXPECT_NE(page.find("<ol id=\"comment-list\" class=\"comment-list\">\n</ol>\n      <p "
                      "id=\"no-comments\" class=\"status\">No comments yet.</p>"),
            std::string::npos);
  // For a removed bug the two hidden attributes swap: the comment form gets one, and the notice
  // that the bug is removed loses its own.
  EXPECT_NE(page.find("novalidate hidden>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"bug-removed\" class=\"status\">This bug"), std::string::npos);

  bug.removed = false;
  // Text in rest makes its element visible. Its line feeds are kept as they are, unlike those of
  // the details, and its angle brackets are escaped.
  bug.rest = "not a\n<record>\n";
  EXPECT_NE(bugPage(bug).find("<pre id=\"bug-rest\" class=\"rest\">not a\n&lt;record&gt;\n</pre>"),
            std::string::npos);
}

// First checks the reckoning of shownComments, then the links that bugPage makes from a place and
// a total. Of 450 comments the newest 200 are 251 to 450. With before 251 the last one shown is
// 250, giving 51 to 250; with before 51 just 1 to 50 are left. A before above the total, such as
// 451 or 9000, counts as none, and before 1 leaves nothing to show.
TEST(BugpagePage, ShowsTheNewestTwoHundredCommentsAndLinksTheOthers) {
  struct Case {
    std::size_t total;
    std::optional<std::int64_t> before;
    std::size_t first, count;
  } cases[] = {
      {0, std::nullopt, 1, 0},       {200, std::nullopt, 1, 200}, {201, std::nullopt, 2, 200},
      {450, std::nullopt, 251, 200}, {450, 251, 51, 200},         {450, 51, 1, 50},
      {450, 451, 251, 200},          {450, 9000, 251, 200},       {450, 1, 1, 0},
  };
  for (const Case& c : cases) {
    Shown shown = shownComments(c.total, c.before);
    EXPECT_EQ(shown.first, c.first) << c.total << " before " << c.before.value_or(0);
    EXPECT_EQ(shown.count, c.count) << c.total << " before " << c.before.value_or(0);
  }

  // The older link asks for the comments before the first one shown. The newer link asks for the
  // next 200: after 1 to 50 these are 51 to 250, so before is 251. After 51 to 250 they would
  // reach the newest, so the link carries no before at all.
  struct Pages {
    std::size_t first, count;
    std::string nav;
  } pages[] = {
      {1, 200, ""},
      {251, 200,
       "<nav class=\"pages\" aria-label=\"Older and newer comments\"><span>Comments 251 to 450 "
       "of 450</span> <a class=\"older\" href=\"bugview.html?id=9&amp;before=251\">&larr; Older "
       "comments</a></nav>"},
      {51, 200,
       "<nav class=\"pages\" aria-label=\"Older and newer comments\"><span>Comments 51 to 250 of "
       "450</span> <a class=\"newer\" href=\"bugview.html?id=9\">Newer comments &rarr;</a> "
       "<a class=\"older\" href=\"bugview.html?id=9&amp;before=51\">&larr; Older comments</a>"
       "</nav>"},
      {1, 50,
       "<nav class=\"pages\" aria-label=\"Older and newer comments\"><span>Comments 1 to 50 of "
       "450</span> <a class=\"newer\" href=\"bugview.html?id=9&amp;before=251\">Newer comments "
       "&rarr;</a></nav>"},
  };
  for (const Pages& p : pages) {
    BugView bug;
    bug.id = "9";
    // Only the first row is a bug whose comments all fit on one page. The last row also starts at
    // 1, so the count is needed to tell them apart.
    bug.total = p.first == 1 && p.count == 200 ? 200 : 450;
    bug.first = p.first;
    // Equal comments without time or identity will do, since the links depend only on the first
    // place, the number of comments and the total.
    bug.comments.assign(p.count, Comment{"n", "m", "c", std::nullopt, std::nullopt});
    std::string page = bugPage(bug);
    std::size_t nav = page.find("<nav class=\"pages\"");
    // The 6 is the length of the closing tag, which the expected text includes. A page without the
    // element gives an empty string, as the first row expects.
    std::string shown =
        nav == std::string::npos ? "" : page.substr(nav, page.find("</nav>", nav) + 6 - nav);
    EXPECT_EQ(shown, p.nav) << p.first;
  }
}

// Covers the three refusals: an id that names no bug, no id at all, and a bug that could not be
// read. The heading also serves as the title, so each row gives it once.
TEST(BugpagePage, AMissingBugHasAHeadingAndSaysWhy) {
  struct Case {
    std::string id;
    bool unreadable;
    std::string title, text;
  } cases[] = {
      {"999", false, "No bug #999",
       "There is no bug #999 in this tracker. It may have been given a wrong number: see <a "
       "href=\"index.html\">the list of all bugs</a>."},
      {"", false, "No bug named",
       "This address names no bug: open one from <a href=\"index.html\">the list of all "
       "bugs</a>."},
      {"4", true, "Bug #4 cannot be shown",
       "Bug #4 cannot be shown just now: the tracker could not read them. Please try again "
       "later."},
  };
  for (const Case& c : cases) {
    std::string page = missingPage(c.id, c.unreadable);
    EXPECT_NE(page.find("<title>" + c.title + " - vrel</title>"), std::string::npos) << c.id;
    EXPECT_NE(page.find("<main data-server=\"missing\">\n  <h1>" + c.title +
                        "</h1>\n  <p id=\"status\" class=\"status\" role=\"status\">" + c.text +
                        "</p>\n"),
              std::string::npos)
        << page;
    // The bug's article is still in the page but hidden, and the note for readers without scripts
    // is absent, as the message is complete without them.
    EXPECT_NE(page.find("<article id=\"bug\" hidden>"), std::string::npos);
    EXPECT_EQ(page.find("<noscript><p class=\"status\">This page"), std::string::npos);
  }
}

// The same marks and shapes as the script's test (tests/browser/common.test.mjs): one hash.
TEST(BugpagePage, AMarksShapeIsTheScriptsShape) {
  // The part that all shapes share; a row adds the hue and the cells. Each cell is a unit square
  // in a grid of 4 by 4, and the cells come in pairs mirrored left to right: column 0 with 3, and
  // 1 with 2.
  const std::string head =
      "<svg class=\"mark-shape\" width=\"16\" height=\"16\" viewBox=\"0 0 4 4\" "
      "aria-hidden=\"true\"><path fill=\"hsl(";
  struct Case {
    std::string stored, shape;
  } cases[] = {
      {"G2lL0IiVpjue*.-{-#?\\",
       "341,60%,35%)\" d=\"M0 0h1v1h-1zM3 0h1v1h-1zM1 0h1v1h-1zM2 0h1v1h-1zM0 2h1v1h-1zM3 "
       "2h1v1h-1z\"/></svg>"},
      {"{%_42\")(2nrz UIpcS'V",
       "171,60%,35%)\" d=\"M1 0h1v1h-1zM2 0h1v1h-1zM0 2h1v1h-1zM3 2h1v1h-1z\"/></svg>"},
      // Its bytes as stored, entities and ISO-8859-1 letters as they are.
      {"\xE9&amp;x",
       "43,60%,35%)\" d=\"M0 0h1v1h-1zM3 0h1v1h-1zM1 0h1v1h-1zM2 0h1v1h-1zM0 2h1v1h-1zM3 "
       "2h1v1h-1zM0 3h1v1h-1zM3 3h1v1h-1zM1 3h1v1h-1zM2 3h1v1h-1z\"/></svg>"},
  };
  for (const Case& c : cases) EXPECT_EQ(markShape(c.stored), head + c.shape) << c.stored;
}

TEST(BugpagePage, AFollowPageSaysWhatTheFeedIsAndGivesItsAddress) {
  struct Case {
    FollowView follow;
    std::string heading, h1, what, back;
  } cases[] = {
      {{"12", "Caf\xE9 &lt;menu&gt;", "https://bugs.example.org/cgi-bin/atomfeed?id=12"},
       "Follow bug #12",
       "<h1>Follow bug #12: Caf\xC3\xA9 &lt;menu&gt;</h1>",
       "This bug has a news feed of its comments: each new comment, with a link to it on the "
       "bug's page.",
       "<a href=\"bugview.html?id=12\">Back to bug #12</a>"},
      {{"3", "", "https://bugs.example.org/cgi-bin/atomfeed?id=3"},
       "Follow bug #3",
       "<h1>Follow bug #3: (no title)</h1>",
       "This bug has a news feed of its comments",
       "<a href=\"bugview.html?id=3\">Back to bug #3</a>"},
      {{"", "", "https://bugs.example.org/a&b/cgi-bin/atomfeed"},
       "Follow this tracker's new bugs",
       "<h1>Follow this tracker's new bugs</h1>",
       "This tracker has a news feed of its newest bugs: each new bug, with its status, "
       "component, reporter and filing date.",
       "<a href=\"index.html\">Back to the list of bugs</a>"},
  };
  for (const Case& c : cases) {
    std::string page = followPage(c.follow);
    std::string address = c.follow.feed;
    // The address is given plain and stands in an attribute, so its ampersand is expected escaped.
    // Replacing the first one is enough, as no sample has more than one.
    if (std::size_t amp = address.find('&'); amp != std::string::npos) {
      address.replace(amp, 1, "&amp;");
    }
    // A braced list in a range-based for needs elements of one type, so the plain literals are
    // wrapped in std::string to match the joined ones.
    for (const std::string& part : {
             "<title>" + c.heading + " - vrel</title>",
             "<main data-server=\"follow\">\n  " + c.h1,
             "<section class=\"follow-page\">\n  <p>" + c.what,
             c.back,
             "<p><label for=\"feed-address\">The feed's address</label>\n  <input "
             "id=\"feed-address\" class=\"feed-address\" type=\"url\" readonly value=\"" +
                 address + "\"></p>",
             std::string("in a feed reader, such as the one in your mail program or a browser "
                         "extension, choose to add or subscribe to a feed and paste it."),
             std::string("<article id=\"bug\" hidden>"),
         }) {
      EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page.find("<noscript><p class=\"status\">This page"), std::string::npos);
  }
}

// Checks one page with the three kinds of entry, then the links to newer and older pages, the
// dates and the empty list.
TEST(BugpageList, FillsTheListAndItsLinks) {
  ListView list;
  list.highest = 45;
  list.before = 41;
  ListEntry bug;
  bug.id = "40";
  // By position: title, status, reporter, component and filing day. The empty component leaves no
  // trace in the expected entry, not even its label.
  bug.summary = {"T &amp; U", "fixed", "Ann", "", "2027-01-04"};
  bug.comments = 1;
  bug.activity = 1798395000;
  ListEntry removed;
  removed.id = "39";
  removed.kind = ListEntry::Kind::kRemoved;
  ListEntry missing;
  missing.id = "38";
  missing.kind = ListEntry::Kind::kMissing;
  // Removed and missing bugs carry only an id and get no link, yet they hold their places in the
  // list. The older link therefore goes on below 38, the lowest id shown, although that bug could
  // not be opened.
  list.entries = {bug, removed, missing};
  std::string page = listPage(list);
  EXPECT_NE(page.find("<title>Bugs below #41 - vrel</title>\n<meta name=\"description\" "
                      "content=\"The bugs of this tracker below #41.\">"),
            std::string::npos);
  EXPECT_NE(page.find("<main data-server=\"list\">\n  <h1 id=\"list-heading\">Bugs below #41</h1>"),
            std::string::npos);
  EXPECT_EQ(
      between(page, "<p id=\"status\"", "\n  <noscript>"),
      "<p id=\"status\" class=\"status\" role=\"status\" hidden></p>\n"
      "  <ol id=\"bugs\" class=\"bugs\" aria-labelledby=\"list-heading\">\n"
      "<li class=\"bug\"><a href=\"bugview.html?id=40\"><span class=\"bug-id\">#40</span> "
      "<span class=\"title\">T &amp; U</span></a><span class=\"meta\"><span "
      "class=\"field-value\"><span class=\"badge tone-done\">fixed</span></span> <span "
      "class=\"field-value\">Reporter: Ann</span> <span class=\"field-value\">Filed: "
      "<time datetime=\"2027-01-04\">2027-01-04 UTC</time></span> <span class=\"field-value "
      "activity\">Last activity: <time datetime=\"2026-12-27T18:10:00Z\">2026-12-27 18:10 "
      "UTC</time></span> </span><span class=\"count\">1 comment</span></li>\n"
      "<li class=\"bug removed\"><span class=\"bug-id\">#39</span> This bug has been "
      "removed.</li>\n"
      "<li class=\"bug missing\">Bug #38 could not be opened.</li>\n"
      "</ol>\n"
      "  <nav id=\"pages\" class=\"pages\" aria-label=\"Older and newer bugs\">\n"
      "    <a id=\"newer\" class=\"newer\" href=\"index.html\" rel=\"prev\">&larr; Newer</a>\n"
      "    <a id=\"older\" class=\"older\" href=\"index.html?before=38\" rel=\"next\">Older "
      "&rarr;</a>\n"
      "  </nav>");

  // The newer page as the script finds it: below the newest, or the newest when they reach.
  struct Case {
    std::optional<std::int64_t> before;
    std::int64_t highest;
    // The ids shown, highest first. The two addresses after it are empty where the link must be
    // hidden.
    std::vector<std::string> ids;
    std::string newer, older;
  } cases[] = {
      {std::nullopt, 3, {"3", "2", "1"}, "", ""},
      {std::nullopt, 30, {"30", "11"}, "", "index.html?before=11"},
      {21, 60, {"20", "1"}, "index.html?before=41", ""},
      {41, 60, {"40", "21"}, "index.html", "index.html?before=21"},
      {100, 60, {"60", "41"}, "", "index.html?before=41"},
      {5, 60, {}, "index.html", ""},
  };
  // Pages are 20 bugs apart. Below 21 the newer page is below 41, which still lies under the
  // highest bug, 60; below 41 it would be below 61, past the highest, so the link is the plain
  // list. A before of 100 already shows the newest and has no newer page. The older link takes the
  // lowest id shown, and there is none once that is 1 or the page is empty.
  for (const Case& c : cases) {
    ListView shown;
    shown.before = c.before;
    shown.highest = c.highest;
    for (const std::string& id : c.ids) {
      ListEntry entry;
      entry.id = id;
      shown.entries.push_back(entry);
    }
    std::string nav = between(listPage(shown), "<nav id=\"pages\"", "</nav>");
    // A hidden link has no href. The other form stops after the address, because a rel attribute
    // follows it.
    std::string newer = c.newer.empty()
                            ? "<a id=\"newer\" class=\"newer\" hidden>"
                            : "<a id=\"newer\" class=\"newer\" href=\"" + c.newer + "\"";
    std::string older = c.older.empty()
                            ? "<a id=\"older\" class=\"older\" hidden>"
                            : "<a id=\"older\" class=\"older\" href=\"" + c.older + "\"";
    EXPECT_NE(nav.find(newer), std::string::npos) << nav;
    EXPECT_NE(nav.find(older), std::string::npos) << nav;
    // The line feed tells the nav element's own hidden attribute from that of a link, which is
    // followed by the link's text. The whole element is hidden only when both links are.
    EXPECT_EQ(nav.find("hidden>\n") != std::string::npos, c.newer.empty() && c.older.empty())
        << nav;
  }
  // A bug without comments: its last activity is its filing.
  ListView filed;
  ListEntry quiet;
  quiet.id = "2";
  quiet.summary = {"Q", "", "", "", "2027-01-02"};
  // Given apart from the day in summary, which alone feeds the Filed value: the first bug above
  // leaves this field unset and still shows its day. This one stands in for the last activity when
  // no comment gives a time.
  quiet.filed = "2027-01-02";
  filed.entries = {quiet};
  // The day in the one format of the list's dates, marked as UTC's until a script shows it.
  EXPECT_NE(listPage(filed).find("<span class=\"field-value\">Filed: <time datetime=\"2027-01-02\">"
                                 "2027-01-02 UTC</time></span> <span class=\"field-value "
                                 "activity\">Last activity: <time datetime=\"2027-01-02\">"
                                 "2027-01-02 UTC</time></span> </span><span "
                                 "class=\"count\">0 comments</span>"),
            std::string::npos);
  // filedDay takes the day from the start of the line and ignores what follows it. A day that is
  // not in the calendar, or one without two-digit month and day, gives an empty string.
  for (const auto& [line, day] :
       std::vector<std::pair<std::string, std::string>>{{"2027-01-02", "2027-01-02"},
                                                        {"2027-01-02 later", "2027-01-02"},
                                                        {"2027-02-30", ""},
                                                        {"2027-1-2", ""},
                                                        {"", ""}}) {
    EXPECT_EQ(filedDay(line), day) << line;
  }

  // With no entries the status line is shown with its message and the list is hidden, the reverse
  // of the filled page above.
  ListView empty;
  EXPECT_NE(listPage(empty).find("<p id=\"status\" class=\"status\" role=\"status\">No bugs "
                                 "yet.</p>\n  <ol id=\"bugs\" class=\"bugs\" "
                                 "aria-labelledby=\"list-heading\" hidden></ol>"),
            std::string::npos);
}

// The kind depends on which names are present, and the id on whether the value is good. So id=0 is
// still a request for a bug, only without an id, and does not fall back to the list. A follow wins
// over an id and supplies its own number, 12 rather than 3. Search names with empty values do not
// count, so two of them alone give the list.
TEST(BugpageQuery, TellsABugFromTheListAndASearch) {
  using Kind = Query::Kind;
  struct Case {
    std::string query;
    Kind kind;
    std::optional<std::int64_t> id, before;
  } cases[] = {
      {"", Kind::kList, std::nullopt, std::nullopt},
      {"before=21", Kind::kList, std::nullopt, 21},
      {"before=x", Kind::kList, std::nullopt, std::nullopt},
      {"id=12", Kind::kBug, 12, std::nullopt},
      {"id=12&before=201&id=3", Kind::kBug, 12, 201},
      {"before=5&id=0", Kind::kBug, std::nullopt, 5},
      {"id=", Kind::kBug, std::nullopt, std::nullopt},
      {"q=word&before=9", Kind::kSearch, std::nullopt, 9},
      {"q=&status=&component=list", Kind::kSearch, std::nullopt, std::nullopt},
      {"q=&status=", Kind::kList, std::nullopt, std::nullopt},
      {"id=3&follow=12", Kind::kFollow, 12, std::nullopt},
      {"follow=site", Kind::kFollow, std::nullopt, std::nullopt},
      {"follow=Site", Kind::kFollow, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Query query = parseQuery(c.query);
    EXPECT_EQ(query.kind, c.kind) << c.query;
    EXPECT_EQ(query.id, c.id) << c.query;
    EXPECT_EQ(query.before, c.before) << c.query;
    // Only this exact value sets site, so the expected result comes from the query itself. With a
    // capital S it is a follow page with neither a site nor an id.
    EXPECT_EQ(query.site, c.query == "follow=site") << c.query;
  }
}

}  // namespace
}  // namespace vrel::bugpage
