// SPDX-License-Identifier: MIT
// The known marks' fixed table: one page read per lookup, one page read and written per addition.
#include "guard/marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/digest.h"
#include "common/io.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

constexpr std::size_t kSlots = kMarkPageBytes / sizeof(std::uint64_t);
using Page = std::array<std::uint64_t, kSlots>;

std::uint64_t markHash(std::string_view digest) {
  std::uint64_t hash = store::recordHash(digest);
  return hash == 0 ? 1 : hash;
}

off_t pageOffset(std::uint64_t hash) {
  return static_cast<off_t>((hash % kMarkPages) * kMarkPageBytes);
}

// Reads the page at offset of fd; a table shorter than it reads as empty there.
bool readPage(int fd, off_t offset, Page& page) {
  page.fill(0);
  std::string bytes;
  if (!readUpToAt(fd, static_cast<std::uint64_t>(offset), kMarkPageBytes, bytes)) return false;
  std::memcpy(page.data(), bytes.data(), bytes.size());
  return true;
}

bool isEmptyId(std::string_view digest) {
  static const std::string empty = useridhash("");
  return digest == empty;
}

}  // namespace

bool isKnownMark(const std::string& path, std::string_view digest, std::string& error) {
  if (isEmptyId(digest)) return false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno != ENOENT) error = store::failureText(path, "cannot be opened");
    return false;
  }
  const std::uint64_t hash = markHash(digest);
  Page page;
  if (!readPage(fd.get(), pageOffset(hash), page)) {
    error = store::failureText(path, "cannot be read");
    return false;
  }
  for (std::uint64_t slot : page) {
    if (slot == hash) return true;
  }
  return false;
}

namespace {

// Opens the table at path under its lock (made when create). Returns false with error set on a
// fault; a missing table without create is no fault, and leaves table unopened.
bool openTable(const std::string& path, bool create, store::LockedFile& table, std::string& error) {
  switch (store::LockedFile::Opened opened =
              table.open(path, O_RDWR | (create ? O_CREAT : 0), store::kLockWait)) {
    case store::LockedFile::Opened::kLocked:
      if (create) ::fchmod(table.fd(), 0600);
      return true;
    case store::LockedFile::Opened::kMissing:
      if (!create) return true;
      [[fallthrough]];
    case store::LockedFile::Opened::kBusy:
    case store::LockedFile::Opened::kFailed:
      error = store::lockFailureText(path, opened);
      return false;
  }
  return false;
}

bool writeSlot(const store::LockedFile& table, const std::string& path, off_t at,
               std::uint64_t value, std::string& error) {
  if (::pwrite(table.fd(), &value, sizeof value, at) != static_cast<ssize_t>(sizeof value)) {
    error = store::failureText(path, "cannot be written");
    return false;
  }
  return true;
}

}  // namespace

bool addKnownMark(const std::string& path, std::string_view digest, std::string& error) {
  if (isEmptyId(digest)) return true;
  store::LockedFile table;
  if (!openTable(path, true, table, error)) return false;
  const std::uint64_t hash = markHash(digest);
  const off_t offset = pageOffset(hash);
  Page page;
  if (!readPage(table.fd(), offset, page)) {
    error = store::failureText(path, "cannot be read");
    return false;
  }
  std::size_t slot = kSlots;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (page[i] == hash) return true;
    if (page[i] == 0 && slot == kSlots) slot = i;
  }
  // A full page forgets one mark: the one in the slot that the hash's next bits pick.
  if (slot == kSlots) slot = (hash / kMarkPages) % kSlots;
  return writeSlot(table, path, offset + static_cast<off_t>(slot * sizeof hash), hash, error);
}

bool forgetMark(const std::string& path, std::string_view digest, std::string& error) {
  if (isEmptyId(digest)) return true;
  store::LockedFile table;
  if (!openTable(path, false, table, error)) return false;
  if (table.fd() < 0) return true;
  const std::uint64_t hash = markHash(digest);
  const off_t offset = pageOffset(hash);
  Page page;
  if (!readPage(table.fd(), offset, page)) {
    error = store::failureText(path, "cannot be read");
    return false;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (page[i] != hash) continue;
    if (!writeSlot(table, path, offset + static_cast<off_t>(i * sizeof hash), 0, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace vrel::guard
