// SPDX-License-Identifier: MIT
// The tail of a bug file, looked at under its lock before an append: whether the file ends in
// whole records, found without reading a large file whole, and a torn tail set aside.
//
// A torn tail is what a crash before an append's sync can leave: the start of a record that was
// never acknowledged (the answer follows the sync). An appender that built on it would scramble
// every later comment (store/bugfile.h), so it is first appended whole to archive/<id>.torn
// (store/archive.h), synced with its folder, and only then cut off the bug file.
//
// The whole length is found from the last record that the bug's sidecar (store/identity.h)
// describes: when the bytes that the sidecar's last line names are that record (its end and its
// key), only the bytes after it are read; otherwise, and for a bug without a sidecar, the whole
// file is read. So an append to a bug of 100 MB reads a few kilobytes.
#ifndef VREL_STORE_TAIL_H_
#define VREL_STORE_TAIL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::store {

struct Tail {
  std::string head;         // the file's first bytes, its first two lines at least when it has them
  std::uint64_t size = 0;   // the file's length
  std::uint64_t whole = 0;  // bytes of the header and the whole records (size when the header is
                            // not whole: that is no torn record)
  bool fromSidecar = false;  // the scan started at the sidecar's last record
  bool torn() const { return whole < size; }
};

// Finds the tail of bug id's file in the data directory dir, open for reading at fd and held
// under its lock. Returns false with error (the file and the reason) when it cannot be read.
bool findTail(std::string_view dir, std::string_view id, int fd, Tail& tail, std::string& error);

// Appends the torn bytes of tail (from tail.whole on) to archive/<id>.torn, making the folder
// when it is missing, syncs it and its folder, then cuts the bug file at fd to tail.whole and
// syncs it. Returns false with error set when a step failed: the bug file is cut only once the
// piece is durable.
bool setTornAside(std::string_view dir, std::string_view id, int fd, const Tail& tail,
                  std::string& error);

}  // namespace vrel::store

#endif  // VREL_STORE_TAIL_H_
