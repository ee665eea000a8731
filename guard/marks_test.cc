// SPDX-License-Identifier: MIT
// Tests of the known marks' table: added marks are known, the empty user id never is, the table
// never grows past its size, and a full page forgets one mark, never many.
#include "guard/marks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/digest.h"
#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

TEST(MarksTest, AddedMarksAreKnownAndTheTableStaysBounded) {
  TempDir dir;
  const std::string path = dir.at("marks");
  std::string error;
  EXPECT_FALSE(isKnownMark(path, useridhash("ann"), error));
  EXPECT_EQ(error, "");  // a missing table knows nothing, and is no fault
  ASSERT_TRUE(addKnownMark(path, useridhash("ann"), error)) << error;
  ASSERT_TRUE(addKnownMark(path, useridhash("ann"), error)) << error;
  EXPECT_TRUE(isKnownMark(path, useridhash("ann"), error));
  EXPECT_FALSE(isKnownMark(path, useridhash("bob"), error));
  ASSERT_TRUE(addKnownMark(path, useridhash(""), error));
  EXPECT_FALSE(isKnownMark(path, useridhash(""), error));

  // Twice the table's slots: it stays at its size and still knows most marks.
  constexpr int kMarks = 2 * static_cast<int>(kMarksBytes / 8);
  for (int i = 0; i < kMarks; ++i) ASSERT_TRUE(addKnownMark(path, std::to_string(i), error));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(static_cast<std::size_t>(st.st_size), kMarksBytes);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int known = 0;
  for (int i = 0; i < kMarks; ++i) known += isKnownMark(path, std::to_string(i), error) ? 1 : 0;
  EXPECT_GE(known, static_cast<int>(kMarksBytes / 8) / 2);
  EXPECT_TRUE(isKnownMark(path, std::to_string(kMarks - 1), error)) << "the newest is kept";

  // Forgetting takes a mark out and leaves its page's others; a missing table is no fault.
  ASSERT_TRUE(forgetMark(path, std::to_string(kMarks - 1), error)) << error;
  EXPECT_FALSE(isKnownMark(path, std::to_string(kMarks - 1), error));
  ASSERT_TRUE(addKnownMark(path, useridhash("cy"), error));
  ASSERT_TRUE(forgetMark(path, useridhash("cy"), error));
  ASSERT_TRUE(forgetMark(path, useridhash("cy"), error));
  EXPECT_FALSE(isKnownMark(path, useridhash("cy"), error));
  EXPECT_TRUE(forgetMark(dir.at("none"), "m", error));
  EXPECT_NE(::access(dir.at("none").c_str(), F_OK), 0) << "nothing is made";
  EXPECT_EQ(error, "");

  dir.put("blocked", "x");
  EXPECT_FALSE(addKnownMark(dir.at("blocked/marks"), "m", error));
  EXPECT_NE(error.find("blocked/marks"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(forgetMark(dir.at("blocked/marks"), "m", error));
  EXPECT_NE(error.find("blocked/marks"), std::string::npos) << error;
}

}  // namespace
}  // namespace vrel::guard
