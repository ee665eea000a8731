// SPDX-License-Identifier: MIT
// The file layer: the one way each durable write of the data directory is made. A whole file is
// replaced (written beside it, synced, renamed over it, its folder synced), a line or record is
// appended (one write on O_APPEND, synced), and a file of lines is rewritten under its lock. A
// failure is named by failureText (store/files.h): the path, what was being done, errno's text.
#ifndef VREL_STORE_DURABLE_H_
#define VREL_STORE_DURABLE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/lines.h"

namespace vrel::store {

// What a replacement came to.
struct Replaced {
  bool done = false;     // the new bytes stand at the path, durably
  bool renamed = false;  // the rename was made (with done false: only the folder's sync failed)
  std::string error;     // with done false: one line naming the file and the reason
};

// Replaces the file at path with bytes: written to "<path>.new" beside it with the mode (and, run
// as root, the owner) of the file it replaces (like, an open descriptor of it, when given; else
// the file at path when there is one; a new file gets 0666 less the umask), synced, renamed over
// path, and the folder synced. On failure the temporary file is removed and, unless renamed is
// set, the file at path is as it was.
Replaced replaceDurably(const std::string& path, std::string_view bytes, int like = -1);

// Appends bytes to fd (open with O_APPEND) in one write and, with durable, syncs them
// (fdatasync). A short or failed write (or sync) is cut off again, so the file keeps its earlier
// bytes exactly (should even that fail, check finds the torn tail). Returns false with errno
// telling why.
bool appendWhole(int fd, std::string_view bytes, bool durable);
inline bool appendDurably(int fd, std::string_view bytes) { return appendWhole(fd, bytes, true); }

// What a rewrite of lines came to.
struct Rewritten {
  bool done = false;  // false: error tells why
  // The file was changed (with done false: only the folder's sync failed).
  bool replaced = false;
  std::uint64_t dropped = 0;  // the lines keep() refused
  std::string error;
};

// Lock, read, keep the lines that pass, replace: locks the file at path within wait (or, with a
// lockPath, the file there, made when missing, which stands for path's lock: for a file that
// readers open by name while it is replaced), reads it, keeps every line for which keep() is
// true (each ending in a line feed), adds added after them, and when a line was dropped or
// something added, replaces the file with replaceDurably. A missing file reads as empty; without
// a lockPath it is left missing.
Rewritten rewriteLines(const std::string& path, std::chrono::milliseconds wait,
                       const std::function<bool(const TextLine&)>& keep,
                       std::string_view added = {}, const std::string& lockPath = {});

}  // namespace vrel::store

#endif  // VREL_STORE_DURABLE_H_
