// SPDX-License-Identifier: MIT
// Tests of the held posts: the file's text read back exactly, texts of other forms refused, and
// the whole write under a fresh name.
#include "guard/held.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/files.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

const HeldPost kComment{
    HeldPost::Kind::kComment,       "12", 1700000000, "127.0.0.2", "mark&lt;", "honeypot",
    "\nAnn\nmark&lt;\nhi\\nthere\n"};
const HeldPost kBug{
    HeldPost::Kind::kBug, "", 5, "-", "-", "answered too soon", "Title\nopen\n\n\n2024-01-01\n\n"};

TEST(HeldTest, TextReadsBackExactly) {
  EXPECT_EQ(heldText(kComment),
            "vrel held 1\nkind comment\nbug 12\nsent 1700000000\naddress 127.0.0.2\nmark "
            "mark&lt;\nreason honeypot\nbytes 24\n\nAnn\nmark&lt;\nhi\\nthere\n");
  HeldPost filing = kBug;
  filing.filingAfter = 41;
  EXPECT_NE(heldText(filing).find("\nreason answered too soon\nfiling 41\nbytes 25\n"),
            std::string::npos)
      << heldText(filing);
  for (const HeldPost& post : {kComment, kBug, filing}) EXPECT_EQ(parseHeld(heldText(post)), post);
  const std::string marked = heldText(filing);
  for (const std::string& bad :
       {std::string(marked).replace(marked.find("filing 41"), 9, "filing -1"),
        std::string(marked).replace(marked.find("filing 41"), 9, "filing x")}) {
    EXPECT_FALSE(parseHeld(bad)) << bad;
  }
  const std::string good = heldText(kBug);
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
  HoldOutcome first = holdPost(held, kComment, 10);
  HoldOutcome second = holdPost(held, kComment, 10);
  ASSERT_EQ(first.kept, Kept::kKept) << first.error;
  ASSERT_EQ(second.kept, Kept::kKept) << second.error;
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(isHeldId(first.id)) << first.id;
  std::vector<std::string> names;
  ASSERT_TRUE(store::listDir(held, names));
  // The two posts, no temporary left beside them; the lock is beside the folder.
  EXPECT_EQ(names, (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(heldLockPath(held), dir.at("held.lock"));
  for (const std::string& name : {first.id, second.id}) {
    EXPECT_EQ(parseHeld(dir.get("held/" + name)), kComment) << name;
  }

  dir.put("blocked", "a file where the folder would be");
  HoldOutcome blocked = holdPost(dir.at("blocked/"), kBug, 10);
  EXPECT_EQ(blocked.kept, Kept::kFailed);
  EXPECT_NE(blocked.error.find("blocked"), std::string::npos) << blocked.error;
}

// The bound counts posts, not the lock or temporaries; past it, with no post to give way (none
// has an address), nothing is written. A doubtful post gives way by age in its own bin.
TEST(HeldTest, AFullQueueTakesNothingOrGivesWay) {
  TempDir dir;
  const std::string held = dir.at("held/");
  dir.put("held/.12-3-0", "a temporary left by a crash");
  HeldPost first = kBug;
  first.reason = "filter";
  ASSERT_EQ(holdPost(held, first, 2).kept, Kept::kKept);
  first.sent = 6;
  ASSERT_EQ(holdPost(held, first, 2).kept, Kept::kKept);
  HoldOutcome full = holdPost(held, first, 2);
  EXPECT_EQ(full.kept, Kept::kFull);
  EXPECT_TRUE(full.id.empty() && full.error.empty());
  std::vector<std::string> names;
  ASSERT_TRUE(store::listDir(held, names));
  EXPECT_EQ(names.size(), 3u);

  // kComment is held for the honeypot: its bin has room for 2 of its own.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    HeldPost doubtful = kComment;
    doubtful.sent = 100 + i;
    HoldOutcome kept = holdPost(held, doubtful, 2);
    ASSERT_EQ(kept.kept, Kept::kKept);
    EXPECT_EQ(kept.evicted, i < 2 ? std::vector<std::string>{} : std::vector<std::string>{ids[0]});
    ids.push_back(kept.id);
  }
  names.clear();
  ASSERT_TRUE(store::listDir(held, names));
  EXPECT_EQ(names.size(), 5u);  // the temporary, two of each bin
  EXPECT_NE(dir.get("held.counts"), "(unreadable)");
}

// The listing is oldest first by the id's numbers (not by their text), and names a stray file
// instead of taking it for a post; read and drop go by id.
TEST(HeldTest, ListedOldestFirstAndTakenOutById) {
  TempDir dir;
  const std::string held = dir.at("held/");
  HeldPost later = kComment;
  later.sent = 100;
  HeldPost earlier = kBug;
  earlier.sent = 99;
  dir.put("held/100-7-0", heldText(later));
  dir.put("held/99-7-0", heldText(earlier));
  dir.put("held/99-7-10", heldText(kBug));
  dir.put("held/notes", "an admin's file");
  dir.put("held/5-1-1", "torn");
  std::vector<HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  ASSERT_TRUE(listHeld(held, items, bad, error)) << error;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "99-7-0");
  EXPECT_EQ(items[0].post, earlier);
  EXPECT_EQ(items[1].id, "99-7-10");
  EXPECT_EQ(items[2].id, "100-7-0");
  EXPECT_EQ(bad, (std::vector<std::string>{held + "5-1-1", held + "notes"}));

  EXPECT_EQ(readHeld(held, "100-7-0", error), later);
  for (std::string_view id : {"100-7-1", "../settings", "100-07-0", "1-2"}) {
    EXPECT_FALSE(readHeld(held, id, error)) << id;
  }
  ASSERT_TRUE(dropHeld(held, "100-7-0", error)) << error;
  EXPECT_FALSE(dropHeld(held, "100-7-0", error));
  EXPECT_NE(::access(dir.at("held/100-7-0").c_str(), F_OK), 0);

  TempDir empty;
  items.clear();
  EXPECT_TRUE(listHeld(empty.at("held/"), items, bad, error));
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace vrel::guard
