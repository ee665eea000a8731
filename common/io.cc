// SPDX-License-Identifier: MIT
// Reads and writes that go on after interrupted calls, and the closing descriptor.
#include "common/io.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace vrel {
namespace {

// The block that whole reads go through.
constexpr std::size_t kBlock = 65536;

}  // namespace

Fd::~Fd() {
  if (fd_ < 0) return;
  // A descriptor closed on the way out of a failure must not change the errno that tells why.
  int error = errno;
  ::close(fd_);
  errno = error;
}

// The self check keeps an assignment to itself from closing the descriptor it should go on
// holding. Setting other to -1 leaves one owner, so the descriptor is not closed twice.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Lets go of the number before closing, so the destructor cannot close it again when it may
// already belong to another file. Closing an empty Fd counts as success.
bool Fd::close() {
  int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

ssize_t readSome(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    // Only EINTR is tried again; other errors, EAGAIN included, go back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readSomeAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool readExactAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    // Asks only for what is missing: with 3 of 8 bytes in, it reads 5 at offset + 3.
    ssize_t n = readSomeAt(fd, bytes + got, size - got, offset + got);
    if (n <= 0) {
      // The end of the file is no error to pread, so errno has to be set by hand.
      if (n == 0) errno = EIO;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool readUpToAt(int fd, std::uint64_t offset, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = readSomeAt(fd, bytes.data() + got, size - got, offset + got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zeros that were not overwritten: 4 bytes asked at offset 7 of a ten-byte file
  // leave 3.
  bytes.resize(got);
  return true;
}

bool readAll(int fd, std::string& bytes, std::size_t most) {
  std::array<char, kBlock> block;
  // The bound counts what bytes held on entry. It is tested before each read, so the result can
  // pass it by up to one block.
  while (bytes.size() <= most) {
    ssize_t n = readSome(fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(n));
  }
  return true;
}

bool readAllAt(int fd, std::uint64_t offset, std::string& bytes) {
  std::array<char, kBlock> block;
  for (;;) {
    ssize_t n = readSomeAt(fd, block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(block.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

ssize_t writeOnce(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeExactAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  // A short write is not continued; it counts as a failure, though the bytes it wrote stay in the
  // file.
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0) errno = ENOSPC;
  return false;
}

}  // namespace vrel
