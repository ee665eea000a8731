// SPDX-License-Identifier: MIT
// Black-box fault test of notepost: a file system that runs full in the middle of the append.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/cgi.h"
#include "common/hash.h"
#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

const std::string kHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

// Mounts a small tmpfs over a directory in a mount namespace of this process's own, so nothing
// outside the test sees it; unmounts it again at the end.
class SmallFileSystem {
 public:
  // Returns false when the process may not make mounts (not root, or no namespaces).
  bool mount(const std::string& dir, std::size_t bytes) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    dir_ = dir;
    return true;
  }
  ~SmallFileSystem() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

// A whole comment record of length bytes (at least 11), to pad a bug file with: a bug file
// padded with a line alone would end in a torn record, which notepost sets aside.
std::string padding(std::size_t length) {
  const std::string start = "\npad\nmarkmarkmarkmarkmark\n";
  return start + std::string(length - start.size() - 1, 'x') + "\n";
}

// The bug file holds a header and is padded with records so that it ends kFree bytes short of a
// 4 KiB page; a filler file takes every other page. The record then fits only in part (a short
// write), or, with no room at all, not at all.
TEST(NotepostFaultTest, FileSystemFullDuringTheAppend) {
  for (std::size_t free : {0, 10}) {
    Site site;
    SmallFileSystem small;
    if (!small.mount(site.path("bugs"), 16 * 1024)) GTEST_SKIP() << "no mount namespace here";
    std::string bug = bugFile({"title", "status", "reporter", "component", "date", ""});
    bug += padding(4096 - free - bug.size());
    site.put("bugs/lastbug", "1");
    site.put("bugs/1", bug);
    // Fill the rest of the file system: writes stop with ENOSPC.
    std::string filler(64 * 1024, 'f');
    FILE* fill = fopen(site.path("bugs/filler").c_str(), "w");
    ASSERT_NE(fill, nullptr);
    fwrite(filler.data(), 1, filler.size(), fill);
    fclose(fill);
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
    auto before = site.snapshot();

    Call how;
    how.query = "name=Ann&id=abc&comment=a+comment+longer+than+ten+bytes&captcha=red+fox&bugid=1";
    Result result = site.run("notepost", how);
    EXPECT_EQ(result.out, kHeader + "<p>Unable to save comment!") << "free " << free;
    EXPECT_EQ(result.err,
              "notepost: ../vrel/bugs/1: the comment cannot be written: No space left on device\n")
        << "free " << free;
    EXPECT_EQ(result.status, 1) << "free " << free;
    // The bug file holds exactly what it held before: no part of the record is left.
    before.erase("captchas/red fox.txt");
    EXPECT_EQ(site.snapshot(), before) << "free " << free;
  }
}

// The whole data directory full, with the guards on: the counters cannot be grown, so the guard
// refuses the post for now and says so once, before the answer is used up; nothing changes.
TEST(NotepostFaultTest, DataDirectoryFullWithTheGuardsOn) {
  Site site;
  SmallFileSystem small;
  if (!small.mount(site.path(""), 64 * 1024)) GTEST_SKIP() << "no mount namespace here";
  std::string bug = bugFile({"title", "status", "reporter", "component", "date", ""});
  // Up to the end of its page, so that no byte of the record finds room.
  bug += padding(4096 - bug.size());
  site.put("settings", "limit.comments = 5/3600\ncaptcha.min_seconds = 0\n");
  site.put("bugs/lastbug", "1");
  site.put("bugs/1", bug);
  site.put("captchas/7.png", "picture");
  site.put("captchas/7.words", "red fox\n");
  // Second names keep the captcha's pages taken when notepost removes it.
  ASSERT_EQ(link(site.path("captchas/7.png").c_str(), site.path("kept.png").c_str()), 0);
  ASSERT_EQ(link(site.path("captchas/7.words").c_str(), site.path("kept.words").c_str()), 0);
  std::string filler(256 * 1024, 'f');
  FILE* fill = fopen(site.path("filler").c_str(), "w");
  ASSERT_NE(fill, nullptr);
  fwrite(filler.data(), 1, filler.size(), fill);
  fclose(fill);

  Call how;
  how.query =
      "name=Ann&id=abc&comment=a+comment+longer+than+ten+bytes&captcha=red+fox&bugid=1&picture=7";
  how.env = {"REMOTE_ADDR=127.0.0.2"};
  Result result = site.run("notepost", how);
  EXPECT_EQ(result.out, uncheckedResponse());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "notepost: ../vrel/counters: cannot be written: No space left on device\n");
  EXPECT_TRUE(site.get("bugs/1") == bug) << "the bug file changed";
  EXPECT_TRUE(site.exists("captchas/7.words"));
  EXPECT_FALSE(site.exists("postlog"));
}

}  // namespace
}  // namespace vrel::testing
