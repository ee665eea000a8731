// SPDX-License-Identifier: MIT
// Tests of the data directory's path and record builders.
#include "store/store.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"
#include "store/paths.h"

namespace vrel::store {
namespace {

// Checks the exact texts that the path and record builders give, and how the bytes of bugs/lastbug
// are judged. Most tests compare with literal texts, so a change to a folder name or to the record
// layout fails here. The id cases include both ends of the 64-bit range.
TEST(StoreTest, BugPathIsCanonicalDecimal) {
  struct Case {
    std::int64_t id;
    const char* path;
  } cases[] = {
      {7, "../vrel/bugs/7"},
      {0, "../vrel/bugs/0"},
      {-3, "../vrel/bugs/-3"},
      {std::numeric_limits<std::int64_t>::max(), "../vrel/bugs/9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "../vrel/bugs/-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bugPath(c.id), c.path) << c.id;
  }
}

TEST(StoreTest, PathsOfNamedFiles) {
  // A text id is kept as given, so its leading zeros stay; only the numeric overload gives the
  // canonical form.
  EXPECT_EQ(bugPath(std::string_view("007")), "../vrel/bugs/007");
  EXPECT_EQ(bugName(12), "bugs/12");
  EXPECT_EQ(answerPath("/d/captchas/", "red fox"), "/d/captchas/red fox.txt");
  EXPECT_EQ(answerPath(Paths(kRelDir).captchasFolder(), "red fox"), "../vrel/captchas/red fox.txt");
}

TEST(StoreTest, RecordHoldsFourLineFeeds) {
  // The comment holds a backslash and the letter n, not a line feed, so the record still has four.
  EXPECT_EQ(commentRecord("ann", "12345678901234567890", "hi\\nthere"),
            "\nann\n12345678901234567890\nhi\\nthere\n");
  EXPECT_EQ(commentRecord("", "", ""), "\n\n\n\n");
}

TEST(StoreTest, AbsoluteDirectoryEndsInVrel) {
  // The suffix is six characters long; a shorter directory would wrap the offset and make substr
  // throw.
  EXPECT_EQ(kAbsDir.substr(kAbsDir.size() - 6), "/vrel/");
  EXPECT_EQ(Paths(kAbsDir).captchasFolder(), std::string(kAbsDir) + "captchas/");
}

TEST(StoreTest, LastBugIsReadLikeTheBugReaders) {
  struct Case {
    std::string bytes;
    std::int64_t id;
    std::string_view problem;
  } cases[] = {
      {"0", 0, ""},
      {"12\n", 12, ""},
      {"  12", 12, ""},
      {"12abc", 12, ""},
      {"+3", 3, ""},
      {"", 0, "holds no bug id"},
      {"abc", 0, "holds no bug id"},
      {"-1", 0, "holds a negative bug id"},
  };
  for (const Case& c : cases) {
    LastBugText last = parseLastBug(c.bytes);
    EXPECT_EQ(last.problem, c.problem) << c.bytes;
    // A refused file leaves the id at 0: the "-1" row must not pass -1 on beside its problem.
    EXPECT_EQ(last.id, c.id) << c.bytes;
  }
}

}  // namespace
}  // namespace vrel::store
