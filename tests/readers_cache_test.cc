// SPDX-License-Identifier: MIT
// Black-box tests of the readers' answers for a cache in front (the setting cache.max_age):
// their validators, 304 for a request that holds them, refusals no cache may keep, and the
// answers without the setting as they always were.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kCoreHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
const std::string kCacheControl = "Cache-Control: public, max-age=2, stale-while-revalidate=2\r\n";
const std::string kNoStore =
    "Cache-Control: no-store\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n";
// 2026-12-22T19:56:06Z, well in the past of any run.
constexpr std::time_t kPast = 1797969366;
const std::string kPastDate = "Tue, 22 Dec 2026 19:56:06 GMT";

// Sets the modification time of the file at path.
void touch(const std::string& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns the ETag of an answer's header lines, or "" when there is none.
std::string etagOf(const std::string& out) {
  std::smatch found;
  static const std::regex etag("\r\nETag: (\"[0-9a-f]{16}\")\r\n");
  return std::regex_search(out, found, etag) ? found[1].str() : "";
}

class ReadersCache : public ::testing::Test {
 protected:
  void SetUp() override {
    site.put("settings", "cache.max_age = 2\n");
    site.put("bugs/lastbug", "3\n");
    for (const char* id : {"1", "2", "3"}) {
      site.put(std::string("bugs/") + id,
               std::string("bug ") + id + "\nopen\nann\nlist\n" + "2024-05-01\n\n");
      touch(site.path(std::string("bugs/") + id), kPast);
    }
    touch(site.path("bugs/lastbug"), kPast);
  }
  Result run(std::string_view program, std::string query, std::vector<std::string> env = {}) {
    Call how;
    how.query = std::move(query);
    how.env = std::move(env);
    Result result = site.run(program, how);
    EXPECT_EQ(result.err, "") << program;
    return result;
  }
  Site site;
};

TEST_F(ReadersCache, TheBugPageCarriesValidatorsAndAnswers304) {
  Result page = run("ticketpage", "id=2");
  std::string etag = etagOf(page.out);
  ASSERT_NE(etag, "") << page.out;
  const std::string validators =
      kCacheControl + "ETag: " + etag + "\r\nLast-Modified: " + kPastDate + "\r\n";
  const std::string body = site.get("bugs/2").value();
  EXPECT_EQ(page.out, validators + "Content-Length: " + std::to_string(body.size()) +
                          "\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n" + body);
  EXPECT_EQ(page.status, 0);

  const std::string notModified = "Status: 304 Not Modified\r\n" + validators + "\r\n";
  struct Case {
    std::vector<std::string> env;
    bool holds;
  } cases[] = {
      {{"HTTP_IF_NONE_MATCH=" + etag}, true},
      {{"HTTP_IF_NONE_MATCH=\"0000000000000000\", " + etag}, true},
      {{"HTTP_IF_NONE_MATCH=\"0000000000000000\""}, false},
      {{"HTTP_IF_MODIFIED_SINCE=" + kPastDate}, true},
      {{"HTTP_IF_MODIFIED_SINCE=Tue, 22 Dec 2026 19:56:05 GMT"}, false},
      // If-None-Match wins: a tag that differs means a new answer, whatever the date.
      {{"HTTP_IF_NONE_MATCH=\"0000000000000000\"", "HTTP_IF_MODIFIED_SINCE=" + kPastDate}, false},
  };
  for (const Case& c : cases) {
    Result again = run("ticketpage", "id=2", c.env);
    EXPECT_EQ(again.out, c.holds ? notModified : page.out) << c.env[0];
  }

  // Anything that changes the bytes changes the tag: an append, a rewrite, a new highest id.
  site.put("bugs/2", body + "\nbob\nmark\nhi\n");
  touch(site.path("bugs/2"), kPast);
  Result appended = run("ticketpage", "id=2", {"HTTP_IF_NONE_MATCH=" + etag});
  EXPECT_NE(etagOf(appended.out), etag);
  EXPECT_TRUE(appended.out.ends_with("\nbob\nmark\nhi\n")) << appended.out;
  site.put("bugs/lastbug", "4\n");
  EXPECT_NE(etagOf(run("ticketpage", "id=2").out), etagOf(appended.out));
}

TEST_F(ReadersCache, AFileChangedThisSecondIsNotHeldByItsDate) {
  touch(site.path("bugs/1"), std::time(nullptr) + 5);
  Result page = run("ticketpage", "id=1", {"HTTP_IF_MODIFIED_SINCE=Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_TRUE(page.out.ends_with(site.get("bugs/1").value())) << page.out;
}

// The page declares the size the bug file had when it was opened and sends that much, by
// sendfile or in one write with its header; a file that fails to read after the header leaves
// an answer shorter than it says, and one line in the log.
TEST_F(ReadersCache, ThePageSendsExactlyItsDeclaredLength) {
  site.put("bugs/1", std::string(200 * 1024, 'x'));
  Result large = run("ticketpage", "id=1");
  EXPECT_NE(large.out.find("\r\nContent-Length: 204800\r\n"), std::string::npos);
  EXPECT_TRUE(large.out.ends_with("\r\n\r\n" + std::string(200 * 1024, 'x')));

  site.remove("bugs/3");
  site.put("bugs/3/inside", "x");
  struct stat info {};
  ASSERT_EQ(::stat(site.path("bugs/3").c_str(), &info), 0);
  Call how;
  how.query = "id=3";
  Result cut = site.run("ticketpage", how);
  EXPECT_NE(cut.out.find("\r\nContent-Length: " + std::to_string(info.st_size) + "\r\n"),
            std::string::npos)
      << cut.out;
  EXPECT_TRUE(cut.out.ends_with("\r\n\r\n")) << cut.out;
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "ticketpage: ../vrel/bugs/3: cannot be read: Is a directory\n");
}

TEST_F(ReadersCache, RefusalsAreKeptByNoCache) {
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"id=4", "Invalid!"},
      {"id=0", "Unable to open bug file!"},
  };
  for (const Case& c : cases) {
    Result refused = run("ticketpage", c.query);
    EXPECT_EQ(refused.out, kNoStore + c.body) << c.query;
    EXPECT_EQ(refused.status, 1) << c.query;
  }
  site.remove("bugs/lastbug");
  EXPECT_EQ(run("ticketpage", "id=1").out, kNoStore + "Error reteriveing bugs, contact the admin!");
  EXPECT_EQ(run("recentfeed", "").out, kNoStore + "Error reteriveing bugs, contact the admin!");
}

TEST_F(ReadersCache, TheListCarriesValidatorsOfTheFilesItLists) {
  Result list = run("recentfeed", "");
  std::string etag = etagOf(list.out);
  ASSERT_NE(etag, "") << list.out;
  const std::string validators =
      kCacheControl + "ETag: " + etag + "\r\nLast-Modified: " + kPastDate + "\r\n";
  std::string groups;
  for (int id = 3; id >= 1; --id) {
    std::string n = std::to_string(id);
    groups.append("bug ").append(n).append("\nopen\nann\nlist\n2024-05-01\n0\n").append(n);
    groups += '\n';
  }
  EXPECT_EQ(list.out, validators + "Content-Length: " + std::to_string(groups.size()) +
                          "\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n" + groups);
  EXPECT_EQ(run("recentfeed", "", {"HTTP_IF_NONE_MATCH=" + etag}).out,
            "Status: 304 Not Modified\r\n" + validators + "\r\n");
  // A page below the newest lists other files, and a comment on a listed bug changes the tag.
  EXPECT_NE(etagOf(run("recentfeed", "before=3").out), etag);
  site.put("bugs/1", site.get("bugs/1").value() + "\nbob\nmark\nhi\n");
  touch(site.path("bugs/1"), kPast);
  Result commented = run("recentfeed", "", {"HTTP_IF_NONE_MATCH=" + etag});
  EXPECT_NE(etagOf(commented.out), etag);
  EXPECT_NE(commented.out.find("list\n2024-05-01\n1\n1\n"), std::string::npos) << commented.out;
}

TEST_F(ReadersCache, TheFeedsSayHowLongACacheMayKeepThem) {
  for (std::string query : {"", "id=2"}) {
    Result feed = run("atomfeed", query);
    ASSERT_TRUE(feed.out.starts_with(kCacheControl + "ETag: ")) << feed.out;
    std::string etag = etagOf(feed.out);
    Result again = run("atomfeed", query, {"HTTP_IF_NONE_MATCH=" + etag});
    EXPECT_TRUE(again.out.starts_with("Status: 304 Not Modified\r\n" + kCacheControl)) << again.out;
  }
  site.put("settings", "cache.max_age = off\n");
  EXPECT_TRUE(run("atomfeed", "").out.starts_with("ETag: "));
}

TEST_F(ReadersCache, ASearchSaysHowLongACacheMayKeepIt) {
  // With its index, so that bugsearch has nothing to log.
  Call reindex;
  reindex.args = {"reindex", site.vrel()};
  ASSERT_EQ(site.run("vrelctl", reindex).status, 0);
  Result found = run("bugsearch", "q=bug");
  EXPECT_TRUE(found.out.starts_with(kCacheControl + "Content-Type: text/plain")) << found.out;
  site.put("settings", "cache.max_age = off\n");
  EXPECT_TRUE(run("bugsearch", "q=bug").out.starts_with("Content-Type: text/plain")) << found.out;
}

TEST_F(ReadersCache, WithoutTheSettingTheAnswersAreAsTheyWere) {
  for (std::string settings : {"cache.max_age = off\n", "limit.comments = 1/1\n"}) {
    site.put("settings", settings);
    EXPECT_EQ(run("ticketpage", "id=1", {"HTTP_IF_MODIFIED_SINCE=" + kPastDate}).out,
              kCoreHeader + site.get("bugs/1").value());
    EXPECT_EQ(run("recentfeed", "before=2", {"HTTP_IF_NONE_MATCH=*"}).out,
              kCoreHeader + "bug 1\nopen\nann\nlist\n2024-05-01\n0\n1\n");
  }
}

}  // namespace
}  // namespace vrel::testing
