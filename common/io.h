// SPDX-License-Identifier: MIT
// Reads and writes of file descriptors, the one place that goes on after interrupted calls
// (EINTR), and the owner of a descriptor that closes it.
//
// The calls that can fail return -1 or false and leave errno telling why.
#ifndef VREL_COMMON_IO_H_
#define VREL_COMMON_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vrel {

// Closes a file descriptor when it goes out of scope, keeping errno as it was.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Closes the descriptor held, then takes other's.
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; returns false if the close reported an error.
  bool close();

 private:
  int fd_;
};

// One read of up to size bytes from fd, tried again when interrupted. Returns the count read
// (0 at the end), or -1.
ssize_t readSome(int fd, void* data, std::size_t size);

// The same as a pread at offset.
ssize_t readSomeAt(int fd, void* data, std::size_t size, std::uint64_t offset);

// Reads size bytes at offset, as many reads as it takes. Returns false when the file ends
// first (errno is EIO then) or a read fails.
bool readExactAt(int fd, void* data, std::size_t size, std::uint64_t offset);

// Reads size bytes at offset, fewer only where the file ends, into bytes. Returns false on a
// read error.
bool readUpToAt(int fd, std::uint64_t offset, std::size_t size, std::string& bytes);

// Appends fd from where it stands to its end to bytes, or until bytes holds more than most
// bytes. Returns false on a read error; bytes then holds what was read before it.
bool readAll(int fd, std::string& bytes,
             std::size_t most = std::numeric_limits<std::size_t>::max());

// Appends fd from offset to its end to bytes, by pread, leaving fd's position as it is.
// Returns false on a read error.
bool readAllAt(int fd, std::uint64_t offset, std::string& bytes);

// One write of data (a whole append on an O_APPEND descriptor), tried again when
// interrupted. Returns the count written, or -1.
ssize_t writeOnce(int fd, std::string_view data);

// One pwrite of size bytes at offset, tried again when interrupted. Returns false when it
// fails or writes fewer (errno is ENOSPC then).
bool writeExactAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace vrel

#endif  // VREL_COMMON_IO_H_
