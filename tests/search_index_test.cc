// SPDX-License-Identifier: MIT
// The search index against the scan of the bug files: the same bugs for the same queries over a
// varied set, query texts that mean something in FTS5's syntax, the catch-up with what the
// writers queued, check and reindex, and writers and searches killed at random points.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bugsearch/bugsearch.h"
#include "common/io.h"
#include "gtest/gtest.h"
#include "store/append.h"
#include "store/newbug.h"
#include "store/searchindex.h"
#include "store/store.h"
#include "testing/helpers.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

using store::SearchResult;

constexpr std::string_view kMark = "12345678901234567890";

class SearchIndex : public ::testing::Test {
 protected:
  std::string dir() const { return temp.path() + "/"; }
  void put(std::int64_t id, std::string_view bytes) const {
    temp.put("bugs/" + std::to_string(id), bytes);
  }
  void reindex() const { ASSERT_EQ(store::reindex(dir()), ""); }
  bugsearch::Query query(std::string_view text) const {
    bugsearch::ParsedQuery parsed = bugsearch::parseQuery(text);
    EXPECT_TRUE(parsed.query) << text;
    return parsed.query.value_or(bugsearch::Query{});
  }
  std::int64_t highest() const { return std::stoll(temp.get("bugs/lastbug")); }
  // Every bug the index finds, highest first.
  std::vector<std::int64_t> indexed(const bugsearch::Query& q, SearchResult* kept = nullptr) const {
    SearchResult result = store::searchBugs(dir(), q, 100000, highest());
    EXPECT_EQ(result.kind, SearchResult::Kind::kAnswered) << result.problem;
    std::vector<std::int64_t> ids;
    for (const store::SearchHit& hit : result.hits) ids.push_back(hit.id);
    if (kept != nullptr) *kept = std::move(result);
    return ids;
  }
  // Every bug the scan finds, highest first.
  std::vector<std::int64_t> scanned(const bugsearch::Query& q) const {
    bugsearch::Scanner scanner(q);
    std::vector<std::int64_t> ids;
    std::int64_t from = q.before ? std::min(highest(), *q.before - 1) : highest();
    for (std::int64_t id = from; id >= 1; --id) {
      Fd fd(::open(temp.at("bugs/" + std::to_string(id)).c_str(), O_RDONLY));
      if (fd.ok() && scanner.scan(fd.get()).found) ids.push_back(id);
    }
    return ids;
  }
  TempDir temp;
};

// What a bug of the varied set is made of: stored texts as the writers store them.
const std::vector<std::string> kWords = {"crash",
                                         "Caf\xe9",
                                         "cafe",
                                         "CAF\xc9",
                                         "na\xefve",
                                         "Stra\337e",
                                         "ab",
                                         "x",
                                         "zip*",
                                         "NEAR(a",
                                         "title:foo",
                                         "&quot;quoted&quot;",
                                         "it&amp;#8217;s",
                                         "&lt;tag&gt;",
                                         "soft\xadhyphen",
                                         "&amp;#321;&#243;d&amp;#378;",
                                         "e&amp;#769;te",
                                         "&amp;#913;&amp;#937;",
                                         "trigram",
                                         "rig",
                                         "line\\nbreak",
                                         "&amp;#8203;hidden",
                                         "ABC",
                                         "abcabc"};

std::string words(std::mt19937& random, int most) {
  std::string text;
  int count = static_cast<int>(random() % static_cast<unsigned>(most)) + 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += random() % 5 == 0 ? "" : " ";
    text += kWords[random() % kWords.size()];
  }
  return text;
}

// Files count bugs of varied words, filters, records, torn and unsound tails, removed bugs.
void fileVaried(const TempDir& temp, int count) {
  std::mt19937 random(32);
  const std::vector<std::string> statuses = {"open", "Open", "fixed", "Fix\xe9", "closed"};
  const std::vector<std::string> components = {"ui", "UI", "core", "Core lib", ""};
  for (int id = 1; id <= count; ++id) {
    std::string bytes;
    if (random() % 17 == 0) {
      bytes = "(removed)\nremoved\n\n\n2026-01-01\n\n";
    } else {
      bytes = words(random, 3) + "\n" + statuses[random() % statuses.size()] + "\n" +
              words(random, 1) + "\n" + components[random() % components.size()] +
              "\n2026-01-01\n" + words(random, 4) + "\n";
      for (unsigned r = random() % 4; r > 0; --r) {
        bytes += store::commentRecord(words(random, 1), kMark, words(random, 3));
      }
      if (random() % 9 == 0)
        bytes += "\nname\n" + std::string(kMark) + "\ntorn " + words(random, 1);
      if (random() % 11 == 0) bytes += "odd\nname\nmark\n" + words(random, 2) + "\n";
    }
    temp.put("bugs/" + std::to_string(id), bytes);
  }
  temp.put("bugs/lastbug", std::to_string(count + 3) + "\n");  // ids never filed at the top
}

TEST_F(SearchIndex, FindsWhatTheScanFinds) {
  fileVaried(temp, 400);
  reindex();
  const std::vector<std::string> queries = {"q=cafe",
                                            "q=CAF%C9",
                                            "q=caf",
                                            "q=ab",
                                            "q=x",
                                            "q=rig",
                                            "q=ri",
                                            "q=rig+cafe",
                                            "q=zip*",
                                            "q=*",
                                            "q=NEAR(a",
                                            "q=title%3Afoo",
                                            "q=%22quoted%22",
                                            "q=%22",
                                            "q=%26%238217%3Bs",
                                            "q=%3Ctag%3E",
                                            "q=softhyphen",
                                            "q=lodz",
                                            "q=ete",
                                            "q=%26%23945%3B%26%23969%3B",
                                            "q=breaknaive",
                                            "q=line",
                                            "q=hidden",
                                            "q=abcabc+c",
                                            "q=strasse",
                                            "q=stra%DFe",
                                            "status=open",
                                            "status=OPEN&q=crash",
                                            "status=fixe",
                                            "component=core+LIB",
                                            "component=ui&status=closed&q=a",
                                            "q=torn",
                                            "q=name",
                                            "q=removed",
                                            "",
                                            "before=100&q=cafe",
                                            "q=absentword"};
  for (const std::string& text : queries) {
    bugsearch::Query q = query(text);
    SearchResult result;
    std::vector<std::int64_t> ids = indexed(q, &result);
    EXPECT_EQ(ids, scanned(q)) << text;
    // The count is of the whole query, before= aside.
    q.before.reset();
    EXPECT_EQ(result.found, static_cast<std::int64_t>(scanned(q).size())) << text;
  }
}

// Query texts that mean something in FTS5's syntax are matched as the characters they are.
TEST_F(SearchIndex, QueryTextsAreCharactersNeverSyntax) {
  const std::vector<std::string> texts = {"say &quot;hello&quot; now",
                                          "zip* and zap",
                                          "NEAR(crash start)",
                                          "title:crash",
                                          "{title details}:x",
                                          "a OR b",
                                          "NOT this",
                                          "^start here",
                                          "-minus +plus",
                                          "(paren)",
                                          "AND",
                                          "crash start"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    put(static_cast<std::int64_t>(i) + 1,
        bugFile({texts[i], "open", "r", "c", "2026-01-01", "details"}));
  }
  temp.put("bugs/lastbug", std::to_string(texts.size()));
  reindex();
  const std::vector<std::string> queries = {
      "q=%22hello%22", "q=%22",    "q=%22%22",     "q=zip*",         "q=*",
      "q=zi*",         "q=NEAR",   "q=NEAR(crash", "q=NEAR%2Fcrash", "q=title%3Acrash",
      "q=title%3A",    "q=%3A",    "q={title",     "q=details}%3Ax", "q=OR",
      "q=a+OR+b",      "q=NOT",    "q=%5Estart",   "q=-minus",       "q=%2Bplus",
      "q=(paren)",     "q=paren)", "q=AND",        "q=crash+AND",    "q=%27",
      "q=%5C"};
  for (const std::string& text : queries) {
    bugsearch::Query q = query(text);
    EXPECT_EQ(indexed(q), scanned(q)) << text;
  }
  // A thousand words: refused as sent, and harmless given straight to the index.
  std::string thousand = "q=";
  bugsearch::Query many;
  for (int i = 0; i < 1000; ++i) {
    thousand += "w+";
    many.words.push_back(U"w\"" + std::u32string(1, static_cast<char32_t>(U'a' + i % 26)));
  }
  EXPECT_EQ(bugsearch::parseQuery(thousand).refusal, bugsearch::kTooManyWords);
  EXPECT_EQ(indexed(many), std::vector<std::int64_t>{});
}

TEST_F(SearchIndex, WritersChangesAreSearchedAtOnceAndCheckSeesTheRest) {
  temp.put("bugs/lastbug", "0\n");
  ASSERT_TRUE(store::fileBug(dir(), "one\nopen\nr\nc\n2026-01-01\nd\n").id);
  reindex();
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
  // A comment appended, a bug filed: queued and applied before the next answer.
  ASSERT_EQ(store::appendRecord(dir(), "1", store::commentRecord("n", kMark, "added"), 0).kind,
            store::Appended::kWhole);
  ASSERT_TRUE(store::fileBug(dir(), "two added\nopen\nr\nc\n2026-01-01\nd\n").id);
  std::vector<std::string> waiting = {"note: " + dir() +
                                      "index/search.db: 2 changed bugs wait for the next search "
                                      "to apply"};
  EXPECT_EQ(store::checkIndex(dir()).lines, waiting);
  EXPECT_EQ(indexed(query("q=added")), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
  // A change that no writer queued (an edit by hand) is what check names.
  put(1, bugFile({"one", "closed", "r", "c", "2026-01-01", "d"}));
  store::IndexCheck checked = store::checkIndex(dir());
  EXPECT_TRUE(checked.damaged);
  EXPECT_EQ(checked.lines, std::vector<std::string>{dir() +
                                                    "index/search.db: behind the files of 1 bug "
                                                    "(1) (vrelctl reindex " +
                                                    dir() + " mends it)"});
  reindex();
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
  EXPECT_EQ(indexed(query("status=closed")), std::vector<std::int64_t>{1});
  // Without an index, and with a damaged one, the search says why.
  temp.put("index/search.db", "not a database");
  SearchResult damaged = store::searchBugs(dir(), query("q=one"), 20, 2);
  EXPECT_EQ(damaged.kind, SearchResult::Kind::kFailed);
  EXPECT_TRUE(store::checkIndex(dir()).damaged);
  ::unlink(temp.at("index/search.db").c_str());
  EXPECT_EQ(store::searchBugs(dir(), query("q=one"), 20, 2).kind, SearchResult::Kind::kNoIndex);
}

// Past its bound the queue is emptied into the index: an id a writer appends between the
// catch-up's read and the truncation is kept, as pending, and applied by the next search; a
// queue whose lock a writer holds is left for a later search; check counts pending bugs as
// waiting, and the sweep's catch-up applies them as a search would.
TEST_F(SearchIndex, TheQueuePastItsBoundIsEmptiedAndKeepsEveryId) {
  temp.put("bugs/lastbug", "0\n");
  for (std::string_view title : {"one", "two", "three"}) {
    ASSERT_TRUE(store::fileBug(dir(), std::string(title) + "\nopen\nr\nc\n2026-01-01\nd\n").id);
  }
  EXPECT_EQ(store::catchUpIndex(dir()), "");  // no index: nothing to apply
  reindex();
  auto comment = [&](std::string_view id, std::string_view text) {
    ASSERT_EQ(store::appendRecord(dir(), id, store::commentRecord("n", kMark, text), 0).kind,
              store::Appended::kWhole);
  };
  auto search = [&](std::string_view text, const store::QueueBound& bound) {
    SearchResult result = store::searchBugs(dir(), query(text), 20, highest(), bound);
    EXPECT_EQ(result.kind, SearchResult::Kind::kAnswered) << result.problem;
    std::vector<std::int64_t> ids;
    for (const store::SearchHit& hit : result.hits) ids.push_back(hit.id);
    return ids;
  };
  const store::QueueBound small{.most = 3, .beforeCompacting = {}};
  // Under the bound, or with the lock held by a writer mid-append: read, and left as it is.
  comment("1", "early");
  EXPECT_EQ(search("q=early", store::QueueBound{}), std::vector<std::int64_t>{1});
  EXPECT_EQ(temp.get("index/queue"), "1\n");
  comment("2", "early");
  {
    Fd held(::open(temp.at("index/queue").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
    EXPECT_EQ(search("q=early", small), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(temp.get("index/queue"), "1\n2\n");
  }
  EXPECT_EQ(search("q=early", small), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(temp.get("index/queue"), "");

  // A writer between the read and the truncation: its bug is pending, not lost.
  comment("1", "late");
  comment("2", "late");
  store::QueueBound racing = small;
  racing.beforeCompacting = [&] { comment("3", "late"); };
  EXPECT_EQ(search("q=late", racing), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(temp.get("index/queue"), "");
  EXPECT_EQ(store::checkIndex(dir()).lines,
            std::vector<std::string>{"note: " + dir() +
                                     "index/search.db: 1 changed bug waits for the next search "
                                     "to apply"});
  EXPECT_EQ(store::catchUpIndex(dir()), "");
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
  EXPECT_EQ(search("q=late", small), (std::vector<std::int64_t>{3, 2, 1}));
  bugsearch::Query q = query("q=late");
  EXPECT_EQ(indexed(q), scanned(q));
}

// Runs work in a child process and kills it after a random pause of up to most microseconds.
void killedAtRandom(std::mt19937& random, unsigned most, const std::function<void()>& work) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  ::usleep(static_cast<useconds_t>(random() % most));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Writers (queue, append, file) and searches (the index's catch-up, in its write transaction,
// and its compaction of the queue, past a bound of a few ids) killed anywhere: the next search
// finds the index right, and check then has nothing to say; a rebuild killed anywhere leaves what
// searches pass over and check names, and a rebuild mends it.
TEST_F(SearchIndex, KilledAtRandomPointsTheIndexIsRightOrNamed) {
  fileVaried(temp, 60);
  temp.put("bugs/lastbug", "60\n");
  reindex();
  const store::QueueBound small{.most = 16, .beforeCompacting = {}};
  // The kill times vary from run to run anyway; bench/search_crash.sh repeats with new seeds.
  std::mt19937 random(
      static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  for (int round = 0; round < 40; ++round) {
    auto seed = static_cast<std::uint32_t>(random());
    killedAtRandom(random, 20000, [&] {
      std::mt19937 mine(seed);
      for (int i = 0;; ++i) {
        std::string id = std::to_string(mine() % 60 + 1);
        store::appendRecord(dir(), id, store::commentRecord("n", kMark, "round word"), 0);
        if (i % 3 == 0) store::fileBug(dir(), "filed round\nopen\nr\nc\n2026-01-01\nd\n");
        store::searchBugs(dir(), query("q=round"), 20, highest(), small);
      }
    });
  }
  bugsearch::Query q = query("q=round");
  EXPECT_EQ(store::checkIndex(dir()).damaged, false);
  EXPECT_EQ(indexed(q), scanned(q));
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
  EXPECT_EQ(store::searchBugs(dir(), q, 20, highest(), small).kind, SearchResult::Kind::kAnswered);
  EXPECT_LE(temp.get("index/queue").size(), 16U);

  for (int round = 0; round < 10; ++round) {
    killedAtRandom(random, 30000, [&] { store::reindex(dir()); });
    store::IndexCheck checked = store::checkIndex(dir());
    SearchResult result = store::searchBugs(dir(), q, 20, highest());
    if (result.kind != SearchResult::Kind::kAnswered) {
      EXPECT_FALSE(checked.lines.empty()) << round;
    }
  }
  reindex();
  EXPECT_EQ(indexed(q), scanned(q));
  EXPECT_EQ(store::checkIndex(dir()).lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace vrel::testing
