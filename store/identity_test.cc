// SPDX-License-Identifier: MIT
// Tests of record identity: the texts, the reading rules, hide and restore of identical
// records, the planned rewrite at every crash point with appends after it, the sidecar's
// append, and check.
#include "store/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/store.h"
#include "testing/helpers.h"

namespace vrel::store {

std::string shapeOf(const History& history);
// Failures show histories by their shape.
void PrintTo(const History& history, std::ostream* out) {
  *out << shapeOf(history) << "next " << history.next;
}

namespace {

const std::string kHeader = "title\nopen\nme\npart\n2026-12-22\ndetails\n";
const std::string kMark = "abcdefghijklmnopqrst";
const std::string kOther = "ABCDEFGHIJKLMNOPQRST";

std::string rec(const std::string& text, const std::string& mark = kMark) {
  return commentRecord("n", mark, text);
}

// The texts of a history, hidden ones in brackets, each with its serial.
std::string shape(const History& history) {
  std::string text;
  for (const Entry& entry : history.entries) {
    std::string item =
        std::to_string(entry.serial) + ":" + std::string(readRecord(entry.bytes).comment);
    text += (entry.hidden ? "[" + item + "]" : item) + " ";
  }
  return text;
}

}  // namespace

std::string shapeOf(const History& history) { return shape(history); }

namespace {

// The history that the files of layoutFiles give when read again.
History reread(const History& history) {
  BugFilesText files = layoutFiles(history, kHeader);
  std::optional<BugText> bug = splitBug(files.records);
  EXPECT_TRUE(bug);
  ParsedSidecar sidecar = parseSidecar(files.sidecar);
  ParsedHidden archive = parseAnyArchive(files.archive);
  EXPECT_EQ(sidecar.error, "");
  EXPECT_EQ(archive.error, "");
  MergeNotes notes;
  History again = mergeHistory(bug->records, sidecar.sidecar, archive, &notes);
  EXPECT_EQ(notes.strayLines + notes.unlined + notes.doubles, 0u);
  return again;
}

TEST(IdentityText, SidecarAndArchiveRoundTripAndRefuseWhatIsNotTheirs) {
  Sidecar sidecar{7, {{0, 1700000000, 20, 0xfeedULL}, {5, std::nullopt, 44, ~0ULL}}};
  std::string text = sidecarText(sidecar);
  EXPECT_EQ(text, "vrel-records 1 7\n0 1700000000 20 000000000000feed\n5 - 44 ffffffffffffffff\n");
  ParsedSidecar parsed = parseSidecar(text);
  EXPECT_EQ(parsed.sidecar, sidecar);
  EXPECT_EQ(parsed.error, "");
  EXPECT_FALSE(parsed.tornTail);

  struct Case {
    std::string text;
    std::size_t lines;
    bool torn;
    std::string error;
  } cases[] = {
      {"vrel-records 1 7\n0 - 20 000000000000feed\n5 - 4", 1, true, ""},
      {"vrel-records 1 x\n", 0, false, "line 1: not a sidecar (no \"vrel-records 1 NEXT\" line)"},
      {"vrel-records 1 7\n0 - 20 000000000000FEED\n", 0, false,
       "line 2: expected \"SERIAL STORED END KEY\""},
      {"vrel-records 1 7\n0 -5 20 000000000000feed\n", 0, false,
       "line 2: expected \"SERIAL STORED END KEY\""},
      {"vrel-records 1 7\n3 - 20 000000000000feed\n2 - 30 000000000000feed\n", 1, false,
       "line 3: serial or end not above the line before"},
      {"vrel-records 1 7\n3 - 20 000000000000feed\n4 - 20 000000000000feed\n", 1, false,
       "line 3: serial or end not above the line before"},
  };
  for (const Case& c : cases) {
    ParsedSidecar p = parseSidecar(c.text);
    EXPECT_EQ(p.sidecar.lines.size(), c.lines) << c.text;
    EXPECT_EQ(p.tornTail, c.torn) << c.text;
    EXPECT_EQ(p.error, c.error) << c.text;
  }

  std::vector<HiddenRecord> hidden = {{2, 1700000000, 1700000100, rec("a")},
                                      {9, std::nullopt, 1700000200, rec("a")}};
  ParsedHidden archive = parseAnyArchive(archiveTextV2(hidden));
  EXPECT_EQ(archive.error, "");
  EXPECT_EQ(archive.version, 2);
  EXPECT_EQ(archive.records, hidden);
  // Version 1 is read: its position is the serial, with no stored time.
  ParsedHidden old = parseAnyArchive(archiveText({{3, 1700000100, rec("b")}}));
  EXPECT_EQ(old.version, 1);
  EXPECT_EQ(old.records, (std::vector<HiddenRecord>{{3, std::nullopt, 1700000100, rec("b")}}));
  for (const std::string& bad :
       std::vector<std::string>{"vrel-archive 3\n", archiveTextV2({hidden[1], hidden[0]}),
                                "vrel-archive 2\n1 - 2026-12-22T19:56:06Z 3\nabc",
                                "vrel-archive 2\n1 - 2026-12-22T19:56:06Z 99\n" + rec("a")}) {
    EXPECT_NE(parseAnyArchive(bad).error, "") << bad;
  }
}

TEST(IdentityMerge, ReadingRulesGiveEveryRecordOneSerial) {
  std::vector<std::string> live = {rec("a"), rec("a"), rec("b")};
  auto lines = [&](std::size_t n, std::uint64_t next) {
    Sidecar sidecar{next, {}};
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < n; ++i) {
      end += live[i].size();
      sidecar.lines.push_back(
          {10 + i, 100 + static_cast<std::int64_t>(i), end, recordHash(live[i])});
    }
    return sidecar;
  };
  ParsedHidden none;
  ParsedHidden v1 = parseAnyArchive(archiveText({{1, 5, rec("x")}}));
  struct Case {
    std::string what;
    std::optional<Sidecar> sidecar;
    const ParsedHidden* archive;
    std::string shape;
    MergeNotes notes;
  } cases[] = {
      {"no sidecar: 0..n-1", std::nullopt, &none, "0:a 1:a 2:b ", {}},
      {"no sidecar, version 1: the old places", std::nullopt, &v1, "0:a [1:x] 2:a 3:b ", {}},
      {"all lines", lines(3, 0), &none, "10:a 11:a 12:b ", {3, 0, 0, 0, 0}},
      {"an append killed before its line", lines(2, 0), &none, "10:a 11:a 12:b ", {2, 0, 1, 0, 0}},
      {"next above the lines (the last was forgotten)",
       lines(2, 40),
       &none,
       "10:a 11:a 40:b ",
       {2, 0, 1, 0, 0}},
      {"no lines yet", lines(0, 3), &none, "3:a 4:a 5:b ", {0, 0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    MergeNotes notes;
    History history = mergeHistory(live, c.sidecar, *c.archive, &notes);
    EXPECT_EQ(shape(history), c.shape) << c.what;
    EXPECT_EQ(notes.matchedLines, c.notes.matchedLines) << c.what;
    EXPECT_EQ(notes.unlined, c.notes.unlined) << c.what;
  }

  // A line whose record is not the one it describes stops the match: the records from there on
  // take serials above every one seen, and no time.
  Sidecar wrong = lines(3, 0);
  wrong.lines[1].key ^= 1;
  MergeNotes notes;
  History history = mergeHistory(live, wrong, none, &notes);
  EXPECT_EQ(shape(history), "10:a 13:a 14:b ");
  EXPECT_EQ(notes.strayLines, 2u);
  EXPECT_FALSE(history.entries[1].stored);
  EXPECT_EQ(history.next, 15u);

  // An archived serial that a live record holds is a copy; equal bytes alone are not.
  ParsedHidden copies;
  copies.records = {{10, 100, 7, rec("a")}, {15, 1, 7, rec("a")}};
  history = mergeHistory(live, lines(3, 0), copies, &notes);
  EXPECT_EQ(shape(history), "10:a 11:a 12:b [15:a] ");
  EXPECT_EQ(notes.doubles, 1u);
  // A version-1 archive whose record the next live record equals: both are kept, and noted.
  ParsedHidden same = parseAnyArchive(archiveText({{0, 5, rec("a")}}));
  history = mergeHistory(live, std::nullopt, same, &notes);
  EXPECT_EQ(shape(history), "[0:a] 1:a 2:a 3:b ");
  EXPECT_EQ(notes.sameBytesAt, 1u);
}

// The reproduction of the fault: "plus one" twice by one sender, hide the first, restore it.
TEST(IdentityMoves, IdenticalRecordsStayTwoRecordsThroughHideRestoreAndPurge) {
  std::vector<std::string> live = {rec("plus one"), rec("plus one"), rec("other", kOther)};
  History original = mergeHistory(live, std::nullopt, {});
  History history = reread(original);
  EXPECT_EQ(history, original);
  EXPECT_EQ(hideSerials(history, {0}, 50), 1u);
  history = reread(history);
  EXPECT_EQ(shape(history), "[0:plus one] 1:plus one 2:other ");
  EXPECT_EQ(serialsByNumber(history, true, {1}), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(serialsByNumber(history, false, {1, 2}), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(serialsByNumber(history, false, {3}));
  EXPECT_EQ(hideSerials(history, {1}, 60), 1u);
  history = reread(history);
  EXPECT_EQ(shape(history), "[0:plus one] [1:plus one] 2:other ");
  EXPECT_EQ(restoreSerials(history, {0, 1}), 2u);
  EXPECT_EQ(reread(history), original);

  // purge without forget hides every live record of the mark; restore puts them back.
  EXPECT_EQ(purgeMark(history, kMark, 70, false), 2u);
  history = reread(history);
  EXPECT_EQ(shape(history), "[0:plus one] [1:plus one] 2:other ");
  EXPECT_EQ(restoreSerials(history, {0, 1}), 2u);
  EXPECT_EQ(reread(history), original);
  // forget drops them, and their serials are never given again.
  EXPECT_EQ(purgeMark(history, kMark, 70, true), 2u);
  history = reread(history);
  EXPECT_EQ(shape(history), "2:other ");
  EXPECT_EQ(history.next, 3u);
}

TEST(IdentityMoves, HidingThenRestoringAnySubsetGivesTheSameHistory) {
  // Many identical records, some with times and some without, after an earlier hide.
  std::vector<std::string> texts = {"x", "x", "y", "x", "x", "y", "x"};
  History original;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    original.entries.push_back({i * 2, i % 2 ? std::optional<std::int64_t>(1000 + i) : std::nullopt,
                                i == 4, i == 4 ? 900 : 0, rec(texts[i])});
  }
  original.next = 20;
  for (unsigned subset = 0; subset < (1u << texts.size()); ++subset) {
    std::vector<std::uint64_t> serials;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (subset & (1u << i) && !original.entries[i].hidden) serials.push_back(i * 2);
    }
    History history = original;
    hideSerials(history, serials, 5000);
    history = reread(history);
    restoreSerials(history, serials);
    ASSERT_EQ(reread(history), original) << subset;
  }
}

// A bug in a data directory of its own, opened for a rewrite.
class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_.put("bugs/1", kHeader + rec("a") + rec("a") + rec("b")); }

  LockedFile lock() {
    LockedFile bug;
    EXPECT_EQ(bug.open(dir_.at("bugs/1"), O_RDWR | O_APPEND, std::chrono::milliseconds(100)),
              LockedFile::Opened::kLocked);
    return bug;
  }

  LoadedBug load() {
    LockedFile bug = lock();
    std::string path = bug.path();
    Durable recovered = recoverBug(dir_.path(), "1", bug);
    EXPECT_EQ(bug.path(), path);
    EXPECT_TRUE(recovered.ok()) << recovered.error;
    LoadedBug loaded;
    EXPECT_EQ(loadBug(dir_.path(), "1", bug, loaded), "");
    return loaded;
  }

  // Appends a record as notepost does (the line after it), under the lock.
  AppendedIdentity append(const std::string& record, std::int64_t now, bool withLine = true) {
    LockedFile bug = lock();
    EXPECT_TRUE(bug.append(record, true));
    if (!withLine) return {};
    return appendIdentity(dir_.path(), "1", bug, record, now);
  }

  std::string checked() {
    std::string out;
    checkRecords(dir_.path(), out);
    return out;
  }

  // The bug file as the pages read it.
  std::string paged() {
    int fd = openBugForReaders(dir_.path(), "1");
    std::string bytes;
    EXPECT_TRUE(fd >= 0 && readAll(fd, bytes)) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    // The list, which looks for plans once, reads the same: a plan stands with its marker,
    // which goes with the last plan.
    LeftPlans plans = LeftPlans::look(dir_.path());
    EXPECT_EQ(plans.mayHave("1"), ::access(dir_.at("records/1.plan").c_str(), F_OK) == 0);
    fd = openBugForReaders(dir_.path(), "1", plans);
    std::string listed;
    EXPECT_TRUE(fd >= 0 && readAll(fd, listed)) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(listed, bytes);
    return bytes;
  }

  testing::TempDir dir_;
};

// One look for the list: no marker, no plan; with it, every bug may have one.
TEST(LeftPlansTest, TheMarkerSaysWhetherToLook) {
  testing::TempDir dir;
  EXPECT_TRUE(LeftPlans::look(dir.path()).none());
  dir.put("records/1", "sidecar");
  dir.put("bugs/1", "bytes");
  LeftPlans none = LeftPlans::look(dir.path());
  EXPECT_TRUE(none.none());
  EXPECT_FALSE(none.mayHave("1"));
  // A bug with no plan is opened as it is; a missing one says so.
  int fd = openBugForReaders(dir.path(), "1", none);
  std::string bytes;
  EXPECT_TRUE(fd >= 0 && readAll(fd, bytes));
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(bytes, "bytes");
  errno = 0;
  EXPECT_LT(openBugForReaders(dir.path(), "2", none), 0);
  EXPECT_EQ(errno, ENOENT);
  dir.put("records/planned", "");
  EXPECT_TRUE(LeftPlans::look(dir.path()).mayHave("1"));
  // vrelctl check takes the marker for no stray name.
  std::string out;
  checkRecords(dir.path(), out);
  EXPECT_EQ(out.find("planned"), std::string::npos) << out;
}

TEST_F(IdentityFiles, AppendsGiveTheSerialsThatTheReadingRulesGive) {
  // The first append to an old bug writes its sidecar whole.
  AppendedIdentity first = append(rec("c"), 100);
  EXPECT_EQ(first.kind, AppendedIdentity::Kind::kWritten) << first.problem;
  EXPECT_EQ(first.serial, 3u);
  // A record whose line was never written, then one appended normally: both get lines.
  append(rec("c"), 0, false);
  AppendedIdentity third = append(rec("c"), 300);
  EXPECT_EQ(third.kind, AppendedIdentity::Kind::kWritten) << third.problem;
  EXPECT_EQ(third.serial, 5u);
  // A line cut short by a killed append is cut off; its record keeps the same serial.
  LockedFile bug = lock();
  ASSERT_TRUE(bug.append(rec("d"), true));
  {
    int fd = ::open(dir_.at("records/1").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "6 40", 4), 4);
    ::close(fd);
  }
  History history;
  std::string error;
  ASSERT_TRUE(readHistory(dir_.path(), "1", history, error)) << error;
  EXPECT_EQ(history.entries.back().serial, 6u);
  AppendedIdentity mended = appendIdentity(dir_.path(), "1", bug, rec("d"), 400);
  EXPECT_EQ(mended.serial, 6u);
  EXPECT_EQ(checked(), "");
  ASSERT_TRUE(readHistory(dir_.path(), "1", history, error)) << error;
  EXPECT_EQ(shape(history), "0:a 1:a 2:b 3:c 4:c 5:c 6:d ");
  std::vector<std::optional<std::int64_t>> times;
  for (const Entry& entry : history.entries) times.push_back(entry.stored);
  EXPECT_EQ(times, (std::vector<std::optional<std::int64_t>>{
                       std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt, 300, 400}));
}

TEST_F(IdentityFiles, ARewriteKilledAtAnyStepIsCompletedWithTheAppendsMadeSince) {
  append(rec("c"), 100);
  const History original = load().history;
  auto put = [&](const History& history) {
    LoadedBug now = load();
    LockedFile bug = lock();
    Durable done = rewriteBug(dir_.path(), now, bug, history, now.header, false);
    ASSERT_TRUE(done.ok()) << done.error;
  };
  // Hide two of the identical records and one other, then restore them: killed after each step,
  // with a comment posted after the kill, then completed by the next rewriter.
  const std::vector<std::uint64_t> moved = {0, 3};
  for (bool hiding : {true, false}) {
    for (std::size_t steps = 0; steps < 3; ++steps) {
      SCOPED_TRACE(std::string(hiding ? "hide" : "restore") + " killed after step " +
                   std::to_string(steps));
      History start = original;
      if (!hiding) hideSerials(start, moved, 500);
      put(start);
      LoadedBug before = load();
      ASSERT_EQ(before.history.entries, start.entries);
      History after = before.history;
      if (hiding) {
        hideSerials(after, moved, 500);
      } else {
        restoreSerials(after, moved);
      }
      {
        LockedFile bug = lock();
        Durable partial = rewriteBug(dir_.path(), before, bug, after, before.header, false, steps);
        ASSERT_TRUE(partial.ok()) << partial.error;
      }
      History seen;
      std::string error;
      ASSERT_TRUE(readHistory(dir_.path(), "1", seen, error)) << error;
      EXPECT_EQ(seen, after);
      AppendedIdentity late = append(rec("late"), 900);
      EXPECT_EQ(late.kind, AppendedIdentity::Kind::kSkipped);
      EXPECT_NE(checked().find(dir_.at("records/1.plan") + ": left by a rewrite killed half-way"),
                std::string::npos);
      ASSERT_TRUE(readHistory(dir_.path(), "1", seen, error)) << error;
      // The pages read the bug file that recovery will leave, as the history does: a restored
      // record shows before the bug file is renamed, while the listing has it live already.
      const std::string page = paged();
      {
        // A recovery killed in its turn: the next one starts over and gives the same.
        LockedFile bug = lock();
        ASSERT_TRUE(recoverBug(dir_.path(), "1", bug, steps + 1).ok());
      }
      LoadedBug done = load();
      EXPECT_EQ(checked(), "");
      EXPECT_EQ(seen, done.history);
      EXPECT_EQ(page, dir_.get("bugs/1"));
      EXPECT_EQ(paged(), dir_.get("bugs/1"));
      // The late comment stands after the others with a serial of its own and no time.
      ASSERT_EQ(done.history.entries.size(), after.entries.size() + 1);
      Entry last = done.history.entries.back();
      EXPECT_EQ(readRecord(last.bytes).comment, "late");
      EXPECT_FALSE(last.stored);
      EXPECT_GE(last.serial, after.next);
      done.history.entries.pop_back();
      EXPECT_EQ(done.history.entries, after.entries);
    }
  }
}

TEST_F(IdentityFiles, HideBugAndSetKeepEveryIdentity) {
  append(rec("c"), 100);
  LoadedBug before = load();
  LockedFile bug = lock();
  Durable hidden = rewriteBug(dir_.path(), before, bug, before.history, before.header, true);
  ASSERT_TRUE(hidden.ok()) << hidden.error;
  EXPECT_EQ(hidden.changed,
            (std::vector<std::string>{dir_.at("archive/1.bug"), dir_.at("bugs/1")}));
  EXPECT_TRUE(isRemoved(dir_.get("bugs/1")));
  LoadedBug removed = load();
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.history, before.history);
  std::string header = "new title\n" + kHeader.substr(kHeader.find('\n') + 1);
  LockedFile again = lock();
  Durable back = rewriteBug(dir_.path(), removed, again, removed.history, header, false);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.changed, (std::vector<std::string>{dir_.at("bugs/1"), dir_.at("archive/1.bug")}));
  LoadedBug restored = load();
  EXPECT_FALSE(restored.removed);
  EXPECT_EQ(restored.header, header);
  EXPECT_EQ(restored.history, before.history);
  EXPECT_EQ(checked(), "");
}

TEST_F(IdentityFiles, FailuresNameTheFileAndWhatIsInPlace) {
  LoadedBug before = load();
  History after = before.history;
  hideSerials(after, {1}, 500);
  // The archive folder cannot hold files: nothing is changed.
  dir_.put("archive", "not a folder");
  {
    LockedFile bug = lock();
    Durable failed = rewriteBug(dir_.path(), before, bug, after, before.header, false);
    EXPECT_EQ(failed.error,
              dir_.at("archive/1.next") + ": cannot be made: Not a directory; nothing was changed");
    EXPECT_TRUE(failed.changed.empty());
  }
  EXPECT_EQ(dir_.get("bugs/1"), kHeader + rec("a") + rec("a") + rec("b"));
  ASSERT_EQ(::unlink(dir_.at("archive").c_str()), 0);
  // The sidecar's place is taken by a folder: the archive and the bug file are in place, the
  // plan says the rest.
  ::mkdir(dir_.at("records").c_str(), 0777);
  ASSERT_EQ(::mkdir(dir_.at("records/1").c_str(), 0777), 0);
  dir_.put("records/1/x", "");
  {
    LockedFile bug = lock();
    Durable failed = rewriteBug(dir_.path(), before, bug, after, before.header, false);
    EXPECT_EQ(failed.changed, (std::vector<std::string>{dir_.at("archive/1"), dir_.at("bugs/1")}));
    EXPECT_EQ(failed.error.substr(0, failed.error.find(';')),
              dir_.at("records/1") + ": cannot be replaced: Is a directory");
    EXPECT_NE(failed.error.find("the next rewrite of bug 1 completes it"), std::string::npos);
  }
  ASSERT_EQ(::unlink(dir_.at("records/1/x").c_str()), 0);
  ASSERT_EQ(::rmdir(dir_.at("records/1").c_str()), 0);
  LoadedBug done = load();
  EXPECT_EQ(done.history, after);
}

TEST_F(IdentityFiles, CheckSaysWhatIsWrongAndWhatToDo) {
  append(rec("c"), 100);
  EXPECT_EQ(checked(), "");
  dir_.put("records/1", dir_.get("records/1") + "9 - 999 0000000000000000\n");
  dir_.put("records/7", "vrel-records 1 0\n");
  dir_.put("records/notes", "");
  dir_.put("bugs/1.next", "");
  std::string bug = dir_.at("bugs/1");
  EXPECT_EQ(checked(),
            dir_.at("records/notes") + ": not a sidecar's name (a bug id, with .plan or .next)\n" +
                dir_.at("bugs/1.next") +
                ": left by a rewrite that ended before it changed anything; it may be removed\n" +
                dir_.at("records/1") + ":6: 1 line names no comment record of " + bug +
                " as it is; the next hide, restore, purge or set of bug 1 writes it afresh\n" +
                dir_.at("records/7") + ": bug 7 has no file; its records/ files may be removed\n");
}

}  // namespace
}  // namespace vrel::store
