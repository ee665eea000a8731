// SPDX-License-Identifier: MIT
// Black-box tests of ticketpage: exact responses, refusal order, untouched data directory.
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// The header line ends in CRLF but the blank line after it is a bare LF. Outputs are compared
// whole, so a change to either line end fails the tests here.
const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

class TicketpageRun : public ::testing::Test {
 protected:
  // Runs ticketpage and checks that it changed nothing and printed nothing to standard error.
  Result page(const std::optional<std::string>& query) {
    // Taken after the test has put its files in place, so a difference can come from the run
    // alone.
    auto before = site.snapshot();
    Call how;
    how.query = query;
    Result result = site.run("ticketpage", how);
    EXPECT_EQ(site.snapshot(), before) << "query " << query.value_or("(unset)");
    EXPECT_EQ(result.err, "") << "query " << query.value_or("(unset)");
    return result;
  }
  Site site;
};

TEST_F(TicketpageRun, SendsTheRequestedBugOrRefuses) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would stop after the six bytes of "seven\n".
  const std::string bug7 = std::string("seven\n\0\xFF\r\nbytes\n", 16);
  // Sets the highest id to 12. Id 13 is above it and gets "Invalid!", while -4 is below it, passes
  // that check and fails only when its file is opened.
  site.put("bugs/lastbug", "12\n");
  site.put("bugs/7", bug7);
  site.put("bugs/12", "twelve\n");
  site.put("bugs/-3", "minus three\n");
  // A decoy: id=007 must be read as the number 7 and served from bugs/7, so this text would show
  // that the query's digits went into the path unchanged.
  site.put("bugs/007", "never shown\n");
  struct Case {
    std::optional<std::string> query;
    std::string body;
    int status;
  } cases[] = {
      {"id=7", bug7, 0},
      {"id=007", bug7, 0},
      {"id=+7", bug7, 0},
      {"id=7&x=1", bug7, 0},
      {"id= 7", bug7, 0},
      {"id=12", "twelve\n", 0},
      {"id=13", "Invalid!", 1},
      {"id=99999999999999999999", "Invalid!", 1},
      {"id=-3", "minus three\n", 0},
      {"id=-4", "Unable to open bug file!", 1},
      {"x=1&id=7", "Unable to open bug file!", 1},
      {"id=x", "Unable to open bug file!", 1},
      {"", "Unable to open bug file!", 1},
      {std::nullopt, "Unable to open bug file!", 1},
      {"id=-9223372036854775808", "Unable to open bug file!", 1},
  };
  for (const Case& c : cases) {
    Result result = page(c.query);
    EXPECT_EQ(result.out, kHeader + c.body) << "query " << c.query.value_or("(unset)");
    EXPECT_EQ(result.status, c.status) << "query " << c.query.value_or("(unset)");
  }
}

TEST_F(TicketpageRun, HighestIdFile) {
  site.put("bugs/12", "twelve\n");
  // Named by the largest signed 64-bit number. The twenty-digit value in the last rows but one is
  // too big for that type, and serving this file shows that both lastbug and the id are held at
  // the maximum.
  site.put("bugs/9223372036854775807", "last\n");
  // With no lastbug, id=99999 gets the same error as id=12, so a missing file is reported before
  // any id is compared. Text without a leading number is a different error from a missing file.
  struct Case {
    std::optional<std::string> lastbug;  // nothing: no such file
    std::string query;
    std::string body;
    int status;
  } cases[] = {
      {std::nullopt, "id=12", "Error reteriveing bugs, contact the admin!", 1},
      {std::nullopt, "id=99999", "Error reteriveing bugs, contact the admin!", 1},
      {"", "id=12", "Error finding file id", 1},
      {"abc", "id=12", "Error finding file id", 1},
      {"\n\n", "id=99999", "Error finding file id", 1},
      {"-", "id=12", "Error finding file id", 1},
      {"12", "id=12", "twelve\n", 0},
      {"12\n", "id=12", "twelve\n", 0},
      {" \t\n12 and more", "id=12", "twelve\n", 0},
      {"+12", "id=12", "twelve\n", 0},
      {"11", "id=12", "Invalid!", 1},
      {"012", "id=12", "twelve\n", 0},
      {"99999999999999999999", "id=99999999999999999999", "last\n", 0},
      {"9223372036854775807", "id=9223372036854775807", "last\n", 0},
  };
  for (const Case& c : cases) {
    // The cases share one site, so the file of the case before must go first; otherwise a row
    // without a lastbug would still find one.
    site.remove("bugs/lastbug");
    if (c.lastbug) site.put("bugs/lastbug", *c.lastbug);
    Result result = page(c.query);
    EXPECT_EQ(result.out, kHeader + c.body) << "lastbug " << c.lastbug.value_or("(none)");
    EXPECT_EQ(result.status, c.status) << "lastbug " << c.lastbug.value_or("(none)");
  }
}

TEST_F(TicketpageRun, UnreadableHighestIdFileIsMissing) {
  site.put("bugs/lastbug", "12");
  site.put("bugs/12", "twelve\n");
  site.openToAll();
  // Set after openToAll so that mode 0 is what the run meets.
  chmod(site.path("bugs/lastbug").c_str(), 0);
  Call how;
  how.query = "id=12";
  // Root reads files whatever their mode, so the run needs an ordinary uid. page() takes only a
  // query, hence the direct call.
  how.uid = 65534;
  Result result = site.run("ticketpage", how);
  EXPECT_EQ(result.out, kHeader + "Error reteriveing bugs, contact the admin!");
  EXPECT_EQ(result.status, 1);
}

TEST_F(TicketpageRun, EmptyAndLargeBugFiles) {
  site.put("bugs/lastbug", "3");
  site.put("bugs/1", "");
  std::string large;
  // Numbered lines make a lost or repeated block visible. The NUL is added as a char, since the
  // literal "\0" would add nothing.
  for (int i = 0; large.size() < 3 * 1024 * 1024 + 7; ++i) {
    large += "line " + std::to_string(i) + '\0' + "\xFF\n";
  }
  site.put("bugs/2", large);
  Result empty = page("id=1");
  EXPECT_EQ(empty.out, kHeader);
  EXPECT_EQ(empty.status, 0);
  Result whole = page("id=2");
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out.size(), kHeader.size() + large.size());
  // A plain truth check keeps megabytes of bytes out of a failure message.
  EXPECT_TRUE(whole.out == kHeader + large);
}

TEST_F(TicketpageRun, BugFileThatIsADirectoryEndsAfterTheHeader) {
  site.put("bugs/lastbug", "3");
  // A file inside bugs/3 makes bugs/3 itself a directory.
  site.put("bugs/3/inside", "x");
  Result result = page("id=3");
  // Neither a missing file, which gets an error text, nor an empty one, which ends with status 0,
  // looks like this.
  EXPECT_EQ(result.out, kHeader);
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace vrel::testing
