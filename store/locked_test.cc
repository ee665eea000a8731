// SPDX-License-Identifier: MIT
// Tests of locked files: the wait bound, the identity check that sends a waiting appender to
// the file that replaced the one it opened, whole appends, and replacements that fail.
#include "store/locked.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

using std::chrono::milliseconds;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Waits until process pid has the inode open (so that it is past its open and waits for the
// lock, which it asks for by polling and so never shows in /proc/locks). Returns false after ten
// seconds.
bool holdsOpen(pid_t pid, const struct stat& file) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 10000; ++i) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino) {
        return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

class LockedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/7";
    std::ofstream(path_, std::ios::binary) << "header\n";
  }

  testing::TempDir temp_;
  std::string dir_, path_;
};

TEST_F(LockedFileTest, OpensLocksAndReports) {
  LockedFile missing;
  EXPECT_EQ(missing.open(dir_ + "/8", O_RDWR | O_APPEND, milliseconds(10)),
            LockedFile::Opened::kMissing);
  LockedFile held;
  ASSERT_EQ(held.open(path_, O_RDWR | O_APPEND, milliseconds(10)), LockedFile::Opened::kLocked);
  std::string bytes;
  ASSERT_TRUE(held.readAll(bytes));
  EXPECT_EQ(bytes, "header\n");
  // A second holder waits no longer than it was told.
  auto start = std::chrono::steady_clock::now();
  LockedFile second;
  EXPECT_EQ(second.open(path_, O_RDWR | O_APPEND, milliseconds(200)), LockedFile::Opened::kBusy);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(LockedFileTest, AnAppenderThatWaitedThroughAReplacementAppendsToTheNewFile) {
  LockedFile rewriter;
  ASSERT_EQ(rewriter.open(path_, O_RDWR, milliseconds(10)), LockedFile::Opened::kLocked);
  struct stat old {};
  ASSERT_EQ(stat(path_.c_str(), &old), 0);
  pid_t appender = fork();
  ASSERT_GE(appender, 0);
  if (appender == 0) {
    // The inherited descriptor shares the rewriter's lock: only the parent's may hold it.
    close(rewriter.fd());
    LockedFile file;
    if (file.open(path_, O_RDWR | O_APPEND, milliseconds(10000)) != LockedFile::Opened::kLocked) {
      _exit(2);
    }
    _exit(file.append("comment\n", true) ? 0 : 1);
  }
  ASSERT_TRUE(holdsOpen(appender, old));
  std::string error;
  ASSERT_TRUE(rewriter.replace("new header\n", error)) << error;
  rewriter = LockedFile();  // releases the old file's lock
  int status = 0;
  ASSERT_EQ(waitpid(appender, &status, 0), appender);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path_), "new header\ncomment\n");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(LockedFileTest, AShortAppendIsCutOffAndAFailedReplacementChangesNothing) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for 10 bytes in any file: the append gets a short write, the replacement EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    LockedFile file;
    if (file.open(path_, O_RDWR | O_APPEND, milliseconds(10)) != LockedFile::Opened::kLocked) {
      _exit(2);
    }
    if (file.append("a record that does not fit\n", false)) _exit(3);
    std::string error;
    if (file.replace("a new file that does not fit\n", error)) _exit(4);
    if (error.find(path_ + ".new: cannot be written: ") != 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path_), "header\n");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(LockedFileTest, AReplacementKeepsTheFilesMode) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  LockedFile file;
  ASSERT_EQ(file.open(path_, O_RDWR, milliseconds(10)), LockedFile::Opened::kLocked);
  std::string error;
  ASSERT_TRUE(file.replace("x\n", error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace vrel::store
