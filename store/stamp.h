// SPDX-License-Identifier: MIT
// Validators of the readers' answers for a cache in front: what a bug file or bugs/lastbug is,
// read from its inode alone, and the strong entity tag of answers made from such files.
//
// A file's stamp is its inode number, size and modification time in nanoseconds: an append
// changes the size and the time, a rewrite (a new file renamed over the path) the inode, so an
// answer's bytes cannot change while the stamps of every file it is made from stay the same.
#ifndef VREL_STORE_STAMP_H_
#define VREL_STORE_STAMP_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::store {

struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

// Returns the stamp of what stat or fstat found.
FileStamp stampOf(const struct stat& info);

// Returns the stamp of the file at path; nothing when stat fails.
std::optional<FileStamp> stampAt(const std::string& path);

// Appends the stamp's text to material, the input of an entity tag.
void addStamp(std::string& material, const FileStamp& stamp);

// Returns the whole seconds of a stamp's modification time.
std::int64_t modifiedSeconds(const FileStamp& stamp);

// Returns the strong entity tag of material: 16 hexadecimal digits of its FNV-1a hash, quoted.
std::string strongEtag(std::string_view material);

}  // namespace vrel::store

#endif  // VREL_STORE_STAMP_H_
