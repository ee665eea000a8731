// SPDX-License-Identifier: MIT
// The tail of a bug file before an append: the whole length from the sidecar's last record, or
// from the whole file, and the torn piece set aside.
#include "store/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include "common/cgi.h"
#include "common/io.h"
#include "common/lines.h"
#include "store/archive.h"
#include "store/bugfile.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/scan.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Bytes read at a time from the file's start and from the sidecar's end, and of the records.
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kScanBlock = 64 * 1024;

// The last two whole lines of the sidecar at path as parsed lines: where the record bytes of
// its last record start and end, and that record's key. Nothing when the sidecar is missing,
// cannot be read, or its end holds no such lines.
struct LastRecord {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t key = 0;
};
std::optional<LastRecord> sidecarLast(const std::string& path) {
  Fd sidecar(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!sidecar.ok() || ::fstat(sidecar.get(), &st) != 0) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlock));
  std::string block;
  if (!readUpToAt(sidecar.get(), size - length, length, block)) return std::nullopt;
  bool fromStart = length == size;
  // A line cut short by a killed append is no line.
  block.resize(block.rfind('\n') == std::string::npos ? 0 : block.rfind('\n') + 1);
  std::vector<std::string_view> lines;
  forEachLine(block, [&lines](const TextLine& line) { lines.push_back(line.whole); });
  // Line 0 is the head line, or in a block that does not start the file maybe a line's end.
  if (lines.size() < 2) return std::nullopt;
  auto parse = [](std::string_view line) -> std::optional<IdentityLine> {
    ParsedSidecar parsed = parseSidecar(sidecarHead(0) + std::string(line));
    if (!parsed.error.empty() || parsed.sidecar.lines.size() != 1) return std::nullopt;
    return parsed.sidecar.lines[0];
  };
  std::optional<IdentityLine> last = parse(lines.back());
  if (!last) return std::nullopt;
  LastRecord record{0, last->end, last->key};
  if (lines.size() >= 3) {
    std::optional<IdentityLine> before = parse(lines[lines.size() - 2]);
    if (!before || before->end >= last->end) return std::nullopt;
    record.start = before->end;
  } else if (!fromStart) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

bool findTail(std::string_view dir, std::string_view id, int fd, Tail& tail, std::string& error) {
  std::string path = Paths(dir).bug(id);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = failureText(path, "cannot be read");
    return false;
  }
  tail = Tail();
  tail.size = static_cast<std::uint64_t>(st.st_size);
  std::array<char, kScanBlock> block;
  BugScan head(ScanDepth::kHeader);
  if (!scanFile(fd, 0, head, std::span(block).first(kBlock))) {
    error = failureText(path, "cannot be read");
    return false;
  }
  head.finish();
  tail.head = head.header();
  if (!head.headerWhole()) {
    tail.whole = tail.size;
    return true;
  }
  // The records are scanned from the end of the sidecar's last one when the file holds it, or
  // else from the header's end.
  std::uint64_t from = head.headerLength();
  if (std::optional<LastRecord> last = sidecarLast(sidecarPath(dir, id))) {
    std::uint64_t start = from + last->start;
    std::uint64_t end = from + last->end;
    std::string record;
    if (end <= tail.size && readUpToAt(fd, start, static_cast<std::size_t>(end - start), record) &&
        record.size() == end - start && recordHash(record) == last->key &&
        readRecord(record).whole && readRecord(record).length == record.size()) {
      from = end;
      tail.fromSidecar = true;
    }
  }
  BugScan rest(ScanDepth::kRecords);
  rest.startAtRecord(from);
  if (!scanFile(fd, from, rest, block)) {
    error = failureText(path, "cannot be read");
    return false;
  }
  rest.finish();
  tail.whole = rest.wholeLength();
  return true;
}

bool setTornAside(std::string_view dir, std::string_view id, int fd, const Tail& tail,
                  std::string& error) {
  std::string bugFile = Paths(dir).bug(id);
  std::string piece;
  if (!readUpToAt(fd, tail.whole, static_cast<std::size_t>(tail.size - tail.whole), piece) ||
      piece.size() != tail.size - tail.whole) {
    error = failureText(bugFile, "cannot be read");
    return false;
  }
  std::string folder = Paths(dir).archive();
  if (::mkdir(folder.c_str(), 0777) == 0) {
    if (!syncDirectoryOf(folder)) {
      error = failureText(folder, "made, but its folder cannot be synced");
      return false;
    }
  } else if (errno != EEXIST) {
    error = failureText(folder, "cannot be made");
    return false;
  }
  std::string path = tornPath(dir, id);
  Fd torn(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!torn.ok()) {
    error = failureText(path, "cannot be opened");
    return false;
  }
  if (!appendDurably(torn.get(), piece) || !torn.close()) {
    error = failureText(path, "cannot be written");
    return false;
  }
  if (!syncDirectoryOf(path)) {
    error = failureText(path, "written, but its folder cannot be synced");
    return false;
  }
  if (::ftruncate(fd, static_cast<off_t>(tail.whole)) != 0 || ::fdatasync(fd) != 0) {
    error = failureText(bugFile, "cannot be cut");
    return false;
  }
  return true;
}

}  // namespace vrel::store
