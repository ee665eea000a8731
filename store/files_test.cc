// SPDX-License-Identifier: MIT
// Tests of the data directory's file helpers: durable writes that leave nothing behind when
// they fail, paths and listings.
#include "store/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

using vrel::testing::TempDir;

// The tests call the file helpers on a temporary directory and check the result, the errno left
// behind and the files on disk. Joining paths needs no files and is checked from a table.
TEST(FilesTest, InDirJoinsWithOneSlash) {
  struct Case {
    std::string_view dir, name, path;
  } cases[] = {
      {"vrel", "bugs/1", "vrel/bugs/1"}, {"vrel/", "bugs/1", "vrel/bugs/1"},
      {"", "bugs/1", "bugs/1"},          {"/", "x", "/x"},
      {"../vrel/", "", "../vrel/"},
  };
  for (const Case& c : cases) EXPECT_EQ(inDir(c.dir, c.name), c.path) << c.dir;
}

TEST(FilesTest, ReadFileReportsWhatIsMissing) {
  TempDir dir;
  dir.put("f", "bytes\n");
  // The old content shows that a read replaces what the string held and does not add to it.
  std::string bytes = "old";
  EXPECT_TRUE(readFile(dir.at("f"), bytes));
  EXPECT_EQ(bytes, "bytes\n");
  EXPECT_FALSE(readFile(dir.at("none"), bytes));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(failureText("p", "cannot be read"), "p: cannot be read: No such file or directory");
}

TEST(FilesTest, WriteFileExclusiveKeepsWhatIsThere) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.at("f"), "first\n", true));
  EXPECT_FALSE(writeFile(dir.at("f"), "second\n", true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir.get("f"), "first\n");
  ASSERT_TRUE(writeFile(dir.at("f"), "third\n", false));
  EXPECT_EQ(dir.get("f"), "third\n");
}

// A file size limit gives a real short write and then EFBIG: the file is not left half written.
TEST(FilesTest, WriteFileLeavesNothingWhenTheWriteIsCut) {
  TempDir dir;
  // The limit set below holds for the whole process, and a lowered hard limit cannot be raised
  // again by an ordinary user, so a child takes it and the test program stays as it was.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal's default action would end the child at the limit; ignored, it lets the write
    // fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The text has 20 bytes, so 10 fit and the rest is refused.
    rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool written = writeFile(dir.at("f"), "more than ten bytes\n", false);
    _exit(!written && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  EXPECT_NE(stat(dir.at("f").c_str(), &st), 0) << "a cut file was left behind";
}

TEST(FilesTest, MakeDirsAndListDir) {
  TempDir dir;
  EXPECT_TRUE(makeDirs(dir.at("a/b/c/")));
  // The whole path exists by now, so this shows that a second call succeeds, and that the last
  // part is handled without a closing slash.
  EXPECT_TRUE(makeDirs(dir.at("a/b/c")));
  dir.put("a/z", "");
  dir.put("a/m", "");
  std::vector<std::string> names;
  EXPECT_TRUE(listDir(dir.at("a"), names));
  // z was made before m, so the order comes from sorting, and c is absent because a listing does
  // not go down into b.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "m", "z"}));
  // Here mkdir on a/z says EEXIST, and only the look at its type shows a file where a directory is
  // needed.
  EXPECT_FALSE(makeDirs(dir.at("a/z/y")));
  EXPECT_EQ(errno, ENOTDIR);
  names.clear();
  EXPECT_FALSE(listDir(dir.at("none"), names));
}

}  // namespace
}  // namespace vrel::store
