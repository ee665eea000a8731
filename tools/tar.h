// SPDX-License-Identifier: MIT
// A writer of tar archives in the ustar format (POSIX.1-1988), which GNU tar, BSD tar and busybox
// list and extract: 512-byte headers with octal fields, the bytes of each file padded to whole
// blocks, two zero blocks at the end. vrelctl backup writes its archive with it.
#ifndef VREL_TOOLS_TAR_H_
#define VREL_TOOLS_TAR_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vrel::admin {

// The owner, mode and time an entry carries.
struct TarStat {
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;   // names, so that tar -x as root gives the files to the same account
  std::string group;  // on another machine; may be empty
  std::int64_t mtime = 0;
};

// Returns the 512-byte ustar header of an entry: type '0' for a file of size bytes, '5' for a
// directory (name then ends in '/'). Nothing when the name does not fit (at most 100 bytes, or
// a prefix of at most 155 and a rest of at most 100 split at a '/') or the size is 8 GiB or
// more.
std::optional<std::string> tarHeader(std::string_view name, char type, std::uint64_t size,
                                     const TarStat& stat);

// Writes the entries of an archive to a file descriptor, in order.
class TarWriter {
 public:
  // name is what its errors call the archive (its path).
  explicit TarWriter(int fd, std::string name = "the archive") : fd_(fd), name_(std::move(name)) {}

  // Each returns false, with error() set to one line, when the entry cannot be written.
  bool directory(std::string_view name, const TarStat& stat);
  bool file(std::string_view name, std::string_view bytes, const TarStat& stat);
  // Writes the two zero blocks that end the archive and syncs it.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  bool put(std::string_view bytes);
  int fd_;
  std::string name_;
  std::string error_;
};

}  // namespace vrel::admin

#endif  // VREL_TOOLS_TAR_H_
