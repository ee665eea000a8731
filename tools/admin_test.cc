// SPDX-License-Identifier: MIT
// Tests of the admin commands on throw-away data directories.
#include "tools/admin.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"
#include "tools/shipped_lists.h"

namespace vrel::admin {
namespace {
namespace fs = std::filesystem;

// Runs the admin commands on real files in a temporary directory and compares status, output and
// the files left behind exactly. Each test gets its own fixture, builds a data directory with
// init, then edits or damages it through helpers that take paths relative to that directory.
// Messages are matched in full, so a changed wording in a command fails here. The sample bug is
// six header lines and one comment record of four lines, the first of them empty, which check
// accepts.
const std::string kGoodBug = "t\ns\nr\nc\n2024-01-01\nd\n\nana\nG2lL0IiVpjue*.-{-#?\\\nhi\n";

class AdminTest : public ::testing::Test {
 protected:
  // The data directory is a subdirectory that does not exist yet, so init has to make the root as
  // well as its contents.
  AdminTest() : root_(temp_.path()), dir_(root_ + "/vrel") {}

  // Makes missing parent folders first and replaces a file that is already there. The bytes go in
  // as given, with no line feed added.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so a test that must tell missing from
  // empty needs exists.
  std::string get(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Looks at the entry itself without following links, so a symbolic link counts even when its
  // target is gone.
  bool exists(const std::string& rel) { return fs::exists(fs::symlink_status(dir_ + "/" + rel)); }
  std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_ + "/" + rel)) {
      found.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order, so the names are sorted to compare equal to a fixed
    // list.
    std::sort(found.begin(), found.end());
    return found;
  }
  // A failed assertion here returns from this helper only; the calling test goes on, already
  // marked as failed.
  void age(const std::string& rel, std::int64_t mtime) {
    utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(utime((dir_ + "/" + rel).c_str(), &times), 0) << rel;
  }

  // Must stay first: members are initialised in the order declared, root_ from temp_ and dir_ from
  // root_.
  testing::TempDir temp_;
  std::string root_;
  std::string dir_;
};

TEST_F(AdminTest, InitMakesTheTreeAndKeepsWhatIsThere) {
  Outcome made = init(dir_, "adj\nred\n", "noun\nfox\n");
  EXPECT_EQ(made.status, kOk) << made.err;
  EXPECT_EQ(made.out + made.err, "");
  EXPECT_EQ(get("bugs/lastbug"), "0\n");
  EXPECT_EQ(get("adj.txt"), "adj\nred\n");
  EXPECT_EQ(get("nouns.txt"), "noun\nfox\n");
  EXPECT_TRUE(fs::is_directory(dir_ + "/captchas"));

  // Every value now differs from what init would write, so an overwrite would show. The second run
  // also passes the directory with a trailing slash, which must name the same tree.
  put("bugs/lastbug", "7\n");
  put("adj.txt", "mine\n");
  put("captchas/1.png", "png");
  made = init(dir_ + "/", "other\n", "other\n");
  EXPECT_EQ(made.status, kOk) << made.err;
  EXPECT_EQ(get("bugs/lastbug"), "7\n");
  EXPECT_EQ(get("adj.txt"), "mine\n");
  EXPECT_EQ(get("nouns.txt"), "noun\nfox\n");
  EXPECT_EQ(get("captchas/1.png"), "png");

  // A plain file in the folder's place makes init fail at the directory step, before it gets to
  // the word lists.
  fs::remove_all(dir_ + "/captchas");
  put("captchas", "a file");
  made = init(dir_, "a\n", "n\n");
  EXPECT_EQ(made.status, kFailed);
  EXPECT_EQ(made.err, dir_ + "/captchas: cannot make the directory: Not a directory\n");
}

TEST_F(AdminTest, NewRaisesLastBugAndLeavesNoTemporaryFile) {
  ASSERT_EQ(init(dir_, "a\n", "n\n").status, kOk);
  Outcome first = newBug(dir_, kGoodBug);
  EXPECT_EQ(first.status, kOk) << first.err;
  EXPECT_EQ(first.out, "1\n");
  // Six line feeds make a complete header even though five of the lines are empty.
  Outcome second = newBug(dir_, "two\n\n\n\n\n\n");
  EXPECT_EQ(second.out, "2\n");
  EXPECT_EQ(get("bugs/1"), kGoodBug);
  EXPECT_EQ(get("bugs/2"), "two\n\n\n\n\n\n");
  EXPECT_EQ(get("bugs/lastbug"), "2\n");
  // The lock file stays after filing, while a temporary file left behind would show up as an extra
  // name.
  EXPECT_EQ(names("bugs"), (std::vector<std::string>{"1", "2", "lastbug", "lastbug.lock"}));
}

TEST_F(AdminTest, NewRefusesWithoutChangingAnything) {
  ASSERT_EQ(init(dir_, "a\n", "n\n").status, kOk);
  // The last case is the largest 64-bit number, after which there is no next id to give out.
  struct Case {
    std::string lastbug;  // "(none)" removes it
    std::string err;
  } cases[] = {
      {"(none)",
       dir_ + "/bugs/lastbug: cannot be read (vrelctl init makes it): No such file or directory\n"},
      {"many", dir_ + "/bugs/lastbug:1: holds no bug id\n"},
      {"-2", dir_ + "/bugs/lastbug:1: holds a negative bug id\n"},
      {"9223372036854775807", dir_ + "/bugs/lastbug: holds the highest id there can be\n"},
  };
  put("bugs/5", "made by hand\n");
  put("bugs/lastbug.lock", "");  // stays once made
  for (const Case& c : cases) {
    if (c.lastbug == "(none)") {
      fs::remove(dir_ + "/bugs/lastbug");
    } else {
      put("bugs/lastbug", c.lastbug);
    }
    // Taken once lastbug is set up for the case, so a difference afterwards comes from newBug
    // alone. The lock file already exists for the same reason: one made during the call would
    // count as a change.
    auto before = names("bugs");
    Outcome outcome = newBug(dir_, kGoodBug);
    EXPECT_EQ(outcome.status, kFailed) << c.lastbug;
    EXPECT_EQ(outcome.out, "") << c.lastbug;
    EXPECT_EQ(outcome.err, c.err) << c.lastbug;
    EXPECT_EQ(names("bugs"), before) << c.lastbug;
    if (c.lastbug != "(none)") {
      EXPECT_EQ(get("bugs/lastbug"), c.lastbug);
    }
    EXPECT_EQ(get("bugs/5"), "made by hand\n");
  }
}

TEST_F(AdminTest, SweepRemovesOnlyOldCaptchaFiles) {
  ASSERT_EQ(init(dir_, "a\n", "n\n").status, kOk);
  // A fixed time instead of the clock makes the ages exact to the second.
  const std::int64_t now = 1700000000;
  // With a limit of 3600 seconds, a picture aged 3601 goes and one aged exactly 3600 stays, as the
  // age must exceed the limit. A time in the future gives a negative age and stays. The files
  // notes and old.jpg are old enough but do not have a captcha file's name.
  struct Entry {
    std::string name;
    std::int64_t mtime;
    bool kept;
  } entries[] = {
      {"1038914061.png", now - 3601, false}, {"red fox.txt", now - 7200, false},
      {"55.png", now - 3600, true},          {"blue cat.txt", now - 10, true},
      {"notes", now - 99999, true},          {"old.jpg", now - 99999, true},
      {"future.png", now + 500, true},       {".answer-77", now - 7200, false},
      {".answer-78", now - 60, true},        {"red fox.numbers", now - 3601, false},
      {"blue cat.numbers", now - 60, true},  {"12.used", now - 3601, false},
      {"13.used", now - 60, true},
  };
  for (const Entry& e : entries) {
    put("captchas/" + e.name, "x");
    age("captchas/" + e.name, e.mtime);
  }
  // The directory and the link both have names that sweep looks for, so only its check for a
  // regular file spares them. It uses lstat, which sees the link and not the word list behind it.
  fs::create_directory(dir_ + "/captchas/dir.png");
  age("captchas/dir.png", now - 99999);
  fs::create_symlink(dir_ + "/adj.txt", dir_ + "/captchas/link.txt");

  Outcome swept = sweep(dir_, 3600, now);
  EXPECT_EQ(swept.status, kOk) << swept.err;
  EXPECT_EQ(swept.out + swept.err, "");
  for (const Entry& e : entries) EXPECT_EQ(exists("captchas/" + e.name), e.kept) << e.name;
  EXPECT_TRUE(exists("captchas/dir.png"));
  EXPECT_TRUE(exists("captchas/link.txt"));
  EXPECT_EQ(get("adj.txt"), "a\n");

  // A missing captchas folder is a failure, not an empty sweep.
  fs::remove_all(dir_ + "/captchas");
  swept = sweep(dir_, 3600, now);
  EXPECT_EQ(swept.status, kFailed);
  EXPECT_EQ(swept.err, dir_ + "/captchas/: cannot be listed: No such file or directory\n");
}

TEST_F(AdminTest, CheckNamesEveryProblemFile) {
  ASSERT_EQ(init(dir_, kShippedAdjectives, kShippedNouns).status, kOk);
  EXPECT_EQ(check(dir_).status, kOk);
  EXPECT_EQ(check(dir_).out, "");

  // With 6 as the highest id, bugs 1 and 4 are good, 2 is too short, 3 is absent, 5 is a directory
  // and 9 lies beyond the end.
  put("bugs/lastbug", "6\n");
  put("bugs/1", kGoodBug);
  put("bugs/2", "only\ntwo lines\n");
  put("bugs/4", kGoodBug);
  fs::create_directory(dir_ + "/bugs/5");
  put("bugs/6", kGoodBug + "\nbob\n");
  put("bugs/9", kGoodBug);
  put("bugs/007", kGoodBug);
  put("bugs/0", kGoodBug);
  put("bugs/lastbug.tmp", "leftover");
  const std::string bugs = dir_ + "/bugs/";
  Outcome checked = check(dir_);
  EXPECT_EQ(checked.status, kFailed);
  // Problems of the numbered bugs come first in id order, then the stray names in text order: 0,
  // 007, 9. The leftover lastbug.tmp gets no line.
  EXPECT_EQ(checked.out,
            bugs + "2:2: the header has 2 of its six lines\n" + bugs +
                "3: missing, although bugs/lastbug holds 6\n" + bugs + "5: not a regular file\n" +
                bugs + "6:11: the last comment record has 2 of its four lines\n" + bugs +
                "0: not a bug file's name (an id from 1 up, without sign or leading "
                "zero), so no list shows it\n" +
                bugs +
                "007: not a bug file's name (an id from 1 up, without sign or leading "
                "zero), so no list shows it\n" +
                bugs + "9: above the highest bug id in bugs/lastbug (6), so it is never shown\n");
}

TEST_F(AdminTest, CheckSumsUpManyMissingBugs) {
  ASSERT_EQ(init(dir_, kShippedAdjectives, kShippedNouns).status, kOk);
  // The highest possible id shows that the report stays bounded, where one line per missing bug
  // would practically never end.
  put("bugs/lastbug", "9223372036854775807");
  put("bugs/3", kGoodBug);
  Outcome checked = check(dir_);
  std::string expected;
  for (int id : {1, 2}) {
    expected += dir_ + "/bugs/" + std::to_string(id) +
                ": missing, although bugs/lastbug holds 9223372036854775807\n";
  }
  // Bug 3 exists, so ids 1, 2 and 4 to 21 make twenty named lines. The summary counts the rest:
  // 9223372036854775807 - 21 = 9223372036854775786.
  for (int id = 4; id <= 21; ++id) {
    expected += dir_ + "/bugs/" + std::to_string(id) +
                ": missing, although bugs/lastbug holds 9223372036854775807\n";
  }
  expected += dir_ +
              "/bugs/: 9223372036854775786 more bug files up to 9223372036854775807 "
              "are missing\n";
  EXPECT_EQ(checked.out, expected);
}

TEST_F(AdminTest, CheckHoldsTheWordListsToTheirRules) {
  ASSERT_EQ(init(dir_, kShippedAdjectives, kShippedNouns).status, kOk);
  std::string adjectives(kShippedAdjectives);
  std::size_t third = adjectives.find('\n', adjectives.find('\n') + 1) + 1;
  adjectives.insert(third, "a/");
  put("adj.txt", adjectives);
  Outcome checked = check(dir_);
  EXPECT_EQ(checked.status, kFailed);
  EXPECT_EQ(checked.out, dir_ + "/adj.txt:3: holds a slash\n");

  // The slash is still in adj.txt, yet the unreadable list is the only problem expected in the
  // output.
  fs::remove(dir_ + "/nouns.txt");
  checked = check(dir_);
  EXPECT_EQ(checked.out, dir_ + "/nouns.txt: cannot be read: No such file or directory\n");
}

TEST_F(AdminTest, CheckOfABrokenDirectory) {
  struct Case {
    std::string what;
    std::string out;
  } cases[] = {
      {"no directory", dir_ + "/: not a data directory: No such file or directory\n"},
      {"no lastbug", dir_ + "/bugs/lastbug: cannot be read: No such file or directory\n"},
      {"bad lastbug", dir_ + "/bugs/lastbug:1: holds no bug id\n"},
      {"no captchas", dir_ + "/captchas/: cannot be used: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new tree, so damage from the one before cannot add lines. Removing a
    // directory that does not exist is no error, which the first pass relies on.
    fs::remove_all(dir_);
    if (c.what != "no directory") {
      ASSERT_EQ(init(dir_, kShippedAdjectives, kShippedNouns).status, kOk);
    }
    if (c.what == "no lastbug") fs::remove(dir_ + "/bugs/lastbug");
    if (c.what == "bad lastbug") put("bugs/lastbug", "x");
    // Plain remove is enough because init leaves this folder empty; it would throw on a folder
    // with files in it.
    if (c.what == "no captchas") fs::remove(dir_ + "/captchas");
    Outcome checked = check(dir_);
    EXPECT_EQ(checked.status, kFailed) << c.what;
    EXPECT_EQ(checked.out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace vrel::admin
