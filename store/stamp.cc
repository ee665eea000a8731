// SPDX-License-Identifier: MIT
// File stamps and the entity tags made of them.
#include "store/stamp.h"

#include "common/number.h"
#include "store/postlog.h"

namespace vrel::store {

// Turns what stat reports about a file into a stamp, and stamps into an entity tag. A caller
// appends the stamp of each file behind an answer to one material string, in the same order each
// time, then hashes that string.
FileStamp stampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return stamp;
}

std::optional<FileStamp> stampAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stampOf(info);
}

void addStamp(std::string& material, const FileStamp& stamp) {
  // Without the separators, inode 1 with size 23 and inode 12 with size 3 would begin alike.
  material += decimal(stamp.inode);
  material += ' ';
  material += decimal(stamp.size);
  material += ' ';
  material += decimal(stamp.modifiedNs);
  material += ';';
}

std::int64_t modifiedSeconds(const FileStamp& stamp) {
  // Division truncates toward zero: -1 ns gives 0 with remainder -1, so the result becomes -1.
  std::int64_t seconds = stamp.modifiedNs / 1'000'000'000;
  // Times before 1970 round down too.
  if (stamp.modifiedNs % 1'000'000'000 < 0) --seconds;
  return seconds;
}

std::string strongEtag(std::string_view material) {
  std::string tag(1, '"');
  tag += recordKey(material);
  tag += '"';
  return tag;
}

}  // namespace vrel::store
