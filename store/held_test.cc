// SPDX-License-Identifier: MIT
// Tests of the held posts: the file's text read back exactly, texts of other forms refused, and
// the whole write under a fresh name.
#include "store/held.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/files.h"
#include "tests/helpers.h"

namespace vrel::store {
namespace {

using vrel::testing::TempDir;

// Checks the text form of a held post and its write to a real folder, using one comment and one
// bug as samples. The comment carries an escaped mark and a backslash followed by n, so any change
// of the bytes on the way would show.
const HeldPost kComment{
    HeldPost::Kind::kComment,       "12", 1700000000, "127.0.0.2", "mark&lt;", "honeypot",
    "\nAnn\nmark&lt;\nhi\\nthere\n"};
const HeldPost kBug{
    HeldPost::Kind::kBug, "", 5, "-", "-", "answered too soon", "Title\nopen\n\n\n2024-01-01\n\n"};

TEST(HeldTest, TextReadsBackExactly) {
  // The expected text is spelled out so that the form on disk cannot drift unseen. The 24 counts
  // "\\n" as two characters and each real line feed as one.
  EXPECT_EQ(heldText(kComment),
            "vrel held 1\nkind comment\nbug 12\nsent 1700000000\naddress 127.0.0.2\nmark "
            "mark&lt;\nreason honeypot\nbytes 24\n\nAnn\nmark&lt;\nhi\\nthere\n");
  for (const HeldPost& post : {kComment, kBug}) EXPECT_EQ(parseHeld(heldText(post)), post);
  const std::string good = heldText(kBug);
  // Each text breaks one rule: no first line, another version (the magic is 11 characters long),
  // one byte too few, one too many, an unknown kind, and a time that is no number.
  for (const std::string& bad : {
           std::string(""),
           "vrel held 2" + good.substr(11),
           good.substr(0, good.size() - 1),
           good + "x",
           std::string(good).replace(good.find("kind bug"), 8, "kind wiki"),
           std::string(good).replace(good.find("sent 5"), 6, "sent -x"),
       }) {
    EXPECT_FALSE(parseHeld(bad)) << bad;
  }
}

TEST(HeldTest, EachPostIsKeptWholeUnderItsOwnName) {
  TempDir dir;
  const std::string held = dir.at("held/");
  std::string error;
  std::optional<std::string> first = holdPost(held, kComment, error);
  // The same post again, from the same process: time and pid are equal, so only the counter at the
  // end of the name can differ.
  std::optional<std::string> second = holdPost(held, kComment, error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_NE(*first, *second);
  std::vector<std::string> names;
  ASSERT_TRUE(listDir(held, names));
  EXPECT_EQ(names.size(), 2u);  // no temporary left beside them
  for (const std::string& name : names) {
    EXPECT_EQ(parseHeld(dir.get("held/" + name)), kComment) << name;
  }

  dir.put("blocked", "a file where the folder would be");
  EXPECT_FALSE(holdPost(dir.at("blocked/"), kBug, error));
  EXPECT_NE(error.find("blocked"), std::string::npos) << error;
}

}  // namespace
}  // namespace vrel::store
