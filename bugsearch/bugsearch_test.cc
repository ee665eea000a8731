// SPDX-License-Identifier: MIT
// Tests of the query's reading and of the scan of one bug file against the bug-file reader.
#include "bugsearch/bugsearch.h"

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/entities.h"
#include "gtest/gtest.h"
#include "store/bugfile.h"

namespace vrel::bugsearch {
namespace {

// A refused text is recorded as a failure and an empty Query is returned, so the caller's own
// checks still run. ASSERT_TRUE cannot stand here, as it needs a function that returns void.
Query queryOf(std::string_view text) {
  ParsedQuery parsed = parseQuery(text);
  EXPECT_TRUE(parsed.query) << text;
  return parsed.query.value_or(Query{});
}

TEST(BugsearchQuery, WordsAreTypedTextFoldedAndSplitAtWhiteSpace) {
  struct Case {
    std::string_view query;
    std::vector<std::u32string> words;
  } cases[] = {
      {"", {}},
      {"q=", {}},
      {"q=+%20%09", {}},
      {"q=Crash+ON%0Astart", {U"crash", U"on", U"start"}},
      {"q=%C9T%C9", {U"ete"}},                 // case and accents fold
      {"q=%DF%D7%FF", {U"\u00df\u00d7y"}},     // no lower case of their own
      {"q=in%ADvisible+%AD", {U"invisible"}},  // a soft hyphen is dropped
      {"q=%26%238217%3Bs", {U"\u2019s"}},      // as the page sends U+2019
      {"q=%26%2365%3B", {U"&#65;"}},           // not above 255: as typed
      {"q=a%26b+%3C%5C", {U"a&b", U"<\\"}},
      {"x=1&q=one&q=two", {U"one"}},
  };
  // Whole vectors are compared, so the number and the order of the words count too.
  for (const Case& c : cases) EXPECT_EQ(queryOf(c.query).words, c.words) << c.query;
}

TEST(BugsearchQuery, FiltersAndBefore) {
  Query q = queryOf("status=open&component=&before=21");
  EXPECT_EQ(q.status, U"open");
  EXPECT_FALSE(q.component);
  EXPECT_EQ(q.before, 21);
  // A filter is folded but not split at white space: the plus sign becomes a space inside the one
  // value, where in q= it would part two words.
  EXPECT_EQ(queryOf("component=Caf%E9+%26%238364%3B").component, U"cafe \u20ac");
}

TEST(BugsearchQuery, Refusals) {
  std::string many = "q=";
  // The bound is inclusive, so this makes 17 words, one more than kMostWords. The last plus sign
  // adds white space only, not an 18th word.
  for (std::size_t i = 0; i <= kMostWords; ++i) many += "w+";
  // The length bound covers the whole query string: "q=" and 2048 letters are 2050 bytes. An empty
  // before= is refused, unlike an empty filter, which counts as not sent.
  struct Case {
    std::string query;
    std::string_view refusal;
  } cases[] = {
      {"before=0", kBadBefore},
      {"before=-3", kBadBefore},
      {"before=", kBadBefore},
      {"before=12x", kBadBefore},
      {"q=" + std::string(kMostQueryBytes, 'a'), kQueryTooLong},
      {many, kTooManyWords},
  };
  for (const Case& c : cases) {
    ParsedQuery parsed = parseQuery(c.query);
    EXPECT_FALSE(parsed.query) << c.query;
    EXPECT_EQ(parsed.refusal, c.refusal) << c.query;
  }
}

// What the scan must find, by the bug-file reader: the texts of the title, the details and the
// comments that the page shows.
bool expected(std::string_view bytes, const Query& query) {
  store::BugFile bug = store::readBugFile(bytes);
  if (bug.headerLines < 6 || bug.removed) return false;
  // The stored line is compared unfolded, which holds only while the statuses, components and
  // filters of these tests are lower-case ASCII.
  if (query.status && shownText(bug.header[1]) != *query.status) return false;
  if (query.component && shownText(bug.header[3]) != *query.component) return false;
  std::vector<std::u32string> texts;
  if (bug.headerLines > 1) texts.push_back(foldedShown(bug.header[0]));
  if (bug.headerWhole) texts.push_back(foldedShown(bug.header[5]));
  for (const store::Record& record : bug.records) {
    // An odd opening line ends the search for its own record and all later ones, as File::sound
    // does in the scan.
    if (!record.opening.empty()) break;
    texts.push_back(foldedShown(record.comment));
  }
  // Each word may lie in a different text, but must lie whole within one; the texts are never
  // joined.
  for (const std::u32string& word : query.words) {
    bool any = false;
    for (const std::u32string& text : texts) any = any || text.find(word) != std::u32string::npos;
    if (!any) return false;
  }
  return true;
}

BugScan scanBytes(std::string_view bytes, const Query& query, std::size_t buffer) {
  FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  // The scanner reads the descriptor, not the stream: the bytes must leave the stream's buffer
  // first, and the shared offset must then go back to 0.
  std::fflush(file);
  std::rewind(file);
  Scanner scanner(query, buffer);
  BugScan scan = scanner.scan(fileno(file));
  std::fclose(file);
  return scan;
}

// A stored text of n pieces drawn from the forms that the shown text is made of.
std::string storedText(std::mt19937& random, int n) {
  // Some pieces are fragments that form something new when neighbours meet: "&amp;#" then "8217;"
  // gives a whole reference, and a lone backslash then "n" gives the line-feed marker. No piece
  // holds a real line feed, so the text stays one line of the file.
  static const std::vector<std::string> pieces = {
      "a",      "B",     "x",     "\xc9",          "\xe9", " ",         "\\n", "&amp;",
      "&lt;",   "&#39;", "&#92;", "&amp;#8217;",   "n",    "&amp;#65;", "&",   "\\",
      "&amp;#", "8217;", "Ab",    "&amp;#128512;", "\xff", "&quot;",    "ab"};
  std::string text;
  for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
  return text;
}

TEST(BugsearchScan, FindsWhatTheReaderShowsWhateverTheBuffer) {
  // The seed is fixed and the draws use % rather than a library distribution, so a failing round
  // comes back on every run.
  std::mt19937 random(2024);
  const std::vector<std::string> queries = {
      "q=ab",
      "q=%E9",
      "q=a%26b",
      "q=%26%238217%3B",
      "q=x+ab",
      "q=n%3C",
      "q=%5Cn",
      "q=b%0Ax",
      "q=%26%2365%3B",
      "q=%27%22",
      "q=%FF%F0%9F",
      "q=%26%23128512%3Bab",
      "status=open&q=a",
      "component=ui&q=x",
      "q=%C9%E9",
  };
  int matches = 0;
  for (int round = 0; round < 400; ++round) {
    std::string title = storedText(random, 1 + static_cast<int>(random() % 6));
    std::string status = random() % 5 == 0 ? "removed" : (random() % 2 ? "open" : "fixed");
    std::string component = random() % 2 ? "ui" : "core";
    std::string details = storedText(random, static_cast<int>(random() % 60));
    std::string bytes;
    for (const std::string& line :
         {title, status, std::string("ann"), component, std::string("2024-01-01"), details}) {
      bytes += line;
      bytes += '\n';
    }
    int records = static_cast<int>(random() % 4);
    for (int r = 0; r < records; ++r) {
      bytes += random() % 9 == 0 ? "odd\n" : "\n";
      // The record's second line holds "ab" and "x", which several queries ask for: a scan that
      // searched more than the comment line would find too much.
      bytes += "ab x\n12345678901234567890\n" + storedText(random, static_cast<int>(random() % 80));
      bytes += "\n";
    }
    // With no final line feed, the scan never moves this comment's finds from lineFound to found.
    if (random() % 4 == 0) bytes += "\nab\nmark\n" + storedText(random, 5);  // torn
    for (const std::string& text : queries) {
      Query query = queryOf(text);
      bool want = expected(bytes, query);
      matches += want;
      // The two small buffers cut long lines at different places. The full one takes the file in a
      // single read, where mayMatch may turn it away before any line is read.
      for (std::size_t buffer : {std::size_t{64}, std::size_t{97}, kBufferBytes}) {
        BugScan scan = scanBytes(bytes, query, buffer);
        ASSERT_FALSE(scan.readFailed);
        ASSERT_EQ(scan.found, want) << text << " buffer " << buffer << "\n" << bytes;
        if (want) {
          store::BugFile bug = store::readBugFile(bytes);
          std::string summary;
          // The fifth line goes without its line feed, as in Scanner::piece.
          for (int line = 0; line < 5; ++line) {
            summary +=
                std::string(bug.header[static_cast<std::size_t>(line)]) + (line < 4 ? "\n" : "");
          }
          EXPECT_EQ(scan.summary, summary);
          // Torn lines do not raise the count: two records and a torn one give 6 + 8 + 3 = 17 line
          // feeds, and (17 - 5 - 1) >> 2 is 2.
          EXPECT_EQ(scan.comments, bug.records.size());
        }
      }
    }
  }
  EXPECT_GT(matches, 200);  // the cases reach both answers
}

TEST(BugsearchScan, ReadsNoFurtherThanItMust) {
  std::string tail(10000, 'z');
  // The title holds the word, so only the status line can rule the file out. It lies within the
  // first 64 bytes, so one read is enough and the long tail stays unread.
  std::string removed = "t\nremoved\n\n\n\n\n\nn\nm\n" + tail + "\n";
  Query words = queryOf("q=t");
  BugScan scan = scanBytes(removed, words, 64);
  EXPECT_FALSE(scan.found);
  EXPECT_EQ(scan.bytes, 64u);
  // A file read whole in one go that lacks a word's letters is not read line by line, and its
  // bytes count all the same.
  scan = scanBytes("title\nopen\n\n\n\n\n", queryOf("q=absent"), kBufferBytes);
  EXPECT_FALSE(scan.found);
  EXPECT_EQ(scan.bytes, 15u);
}

}  // namespace
}  // namespace vrel::bugsearch
