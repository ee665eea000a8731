// SPDX-License-Identifier: MIT
// The ustar writer against GNU tar: names split into prefix and name, sizes around a block, a
// name that fits nowhere refused.
#include "tools/tar.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::admin {
namespace {

// Returns what the command printed to stdout. A failed command adds "(failed)", so a comparison
// with the expected text fails as well.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not run)";
  char block[4096];
  // Appending by count keeps NUL bytes, which the contents of entry d need.
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  return ::pclose(pipe) == 0 ? out : out + "(failed)";
}

TEST(TarWriterTest, GnuTarListsAndExtractsEveryEntry) {
  if (run("tar --version >/dev/null 2>&1 && echo yes") != "yes\n") GTEST_SKIP() << "no tar";
  vrel::testing::TempDir temp;
  std::string folder = std::string(99, 'f') + "/" + std::string(30, 'g') + "/";
  // The sizes are 0, 511, 512 and 516 bytes around a block. Entry d starts with a whole block of
  // zeros, which tar must take as contents and not as the end. The last name has 230 bytes and
  // needs the prefix field.
  struct Entry {
    std::string name;
    std::string bytes;
  } files[] = {
      {"a", ""},
      {"b", std::string(511, 'b')},
      {"c", std::string(512, 'c')},
      {"d", std::string(513, '\0') + "end"},
      {folder + std::string(99, 'n'), "deep\n"},
  };
  std::string path = temp.at("out.tar");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  TarWriter tar(fd);
  TarStat st{0640, 33, 33, "www-data", "www-data", 1797969366};
  ASSERT_TRUE(tar.directory("./", st));
  // Given without its slash, which directory adds; the listing below expects it.
  ASSERT_TRUE(tar.directory(std::string(99, 'f'), st));
  ASSERT_TRUE(tar.directory(folder, st));
  for (const Entry& entry : files)
    ASSERT_TRUE(tar.file(entry.name, entry.bytes, st)) << tar.error();
  EXPECT_FALSE(tar.file(std::string(101, 'x'), "", st));
  // The only slash is at 160, beyond the 155 bytes a prefix can hold.
  EXPECT_FALSE(tar.file(std::string(160, 'p') + "/x", "", st));
  // The archive is finished after two refusals, so the listing also shows that they wrote nothing.
  ASSERT_TRUE(tar.finish());
  ::close(fd);
  std::string expected = "./\n" + std::string(99, 'f') + "/\n" + folder + "\n";
  for (const Entry& entry : files) expected += entry.name + "\n";
  EXPECT_EQ(run("tar -tf '" + path + "'"), expected);
  // The first 26 characters end inside the group name, before the size and the time, which tar
  // prints in the local time zone.
  EXPECT_EQ(run("tar -tvf '" + path + "' c").substr(0, 26), "-rw-r----- www-data/www-da");
  for (const Entry& entry : files) {
    EXPECT_EQ(run("tar -xOf '" + path + "' '" + entry.name + "'"), entry.bytes) << entry.name;
  }
}

}  // namespace
}  // namespace vrel::admin
