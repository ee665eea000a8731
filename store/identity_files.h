// SPDX-License-Identifier: MIT
// What the files of record identity on disk (identity_files.cc: the files' formats and their
// reading, and the readers' view; identity_rewrite.cc: the planned rewrite and its recovery;
// identity_append.cc: the append of identity lines; identity_check.cc: check) share. Only
// those files include it: store/identity.h is the interface.
#ifndef VREL_STORE_IDENTITY_FILES_H_
#define VREL_STORE_IDENTITY_FILES_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/identity.h"

namespace vrel::store {

// The suffix of a file that is written whole before it is renamed into place.
inline constexpr std::string_view kCreateSuffix = ".new";

// Returns the path of the file of bug id in the data directory dir.
std::string bugFilePath(std::string_view dir, std::string_view id);

// The files a plan may name.
enum class Part { kBug, kCopy, kSidecar, kArchive };

// Returns the path of the file part of bug id.
std::string partPath(std::string_view dir, std::string_view id, Part part);

struct Step {
  bool drop = false;
  Part part = Part::kBug;
  std::uint64_t length = 0;
  std::uint64_t key = 0;
  std::string bytes;  // the new bytes, while the rewrite that made the plan runs
};

struct Plan {
  std::uint64_t oldLength = 0;  // the bug file's record bytes as the rewrite read them
  std::uint64_t oldKey = 0;
  std::vector<Step> steps;
};

// Returns the text of the plan file of plan.
std::string planText(const Plan& plan);

// Returns the plan that text holds; nothing, with error set, when it holds none.
std::optional<Plan> parsePlan(std::string_view text, std::string& error);

// Returns true when there is a file (or a link) at path.
bool exists(const std::string& path);

// The whole records at the start of bytes (record bytes, after the header); rest gets how many
// bytes after them are not a whole record.
std::vector<std::string> wholeRecords(std::string_view bytes, std::size_t* rest = nullptr);

// Makes the folder name of dir unless it is there, syncing dir when it made it.
bool makeFolder(std::string_view dir, std::string_view name, std::string& error);

// Writes bytes to path (new or emptied) with the bug file's mode and, for root, its owner, and
// syncs it. Removes it again on failure.
bool writeSynced(const std::string& path, std::string_view bytes, const struct stat& like,
                 std::string& error);

// Renames from over to and syncs to's folder; renamed tells whether the rename was made.
bool renameSynced(const std::string& from, const std::string& to, std::string& error,
                  bool* renamed = nullptr);

// The files of a bug as read, by whoever reads them.
struct Read {
  std::string bugBytes;
  bool copyExisted = false;
  std::string copyBytes;
  bool sidecarExisted = false;
  std::string sidecarBytes;
  bool archiveExisted = false;
  std::string archiveBytes;
};

// Reads the copy (when removedHeader), the sidecar and the archive of bug id into read, each
// the .next that plan puts in place while that is there. Returns false with error set when one
// is there but cannot be read.
bool readRest(std::string_view dir, std::string_view id, bool removedHeader, Read& read,
              std::string& error, const Plan* plan = nullptr);

// Fills loaded from read. A bug file or copy that is not whole records is an error with strict,
// and has its whole records taken without. Returns the error, empty when there is none.
std::string interpret(std::string_view dir, std::string_view id, Read&& read, bool strict,
                      LoadedBug& loaded);

}  // namespace vrel::store

#endif  // VREL_STORE_IDENTITY_FILES_H_
