// SPDX-License-Identifier: MIT
// Record identity on disk: the append of the identity line of a comment just appended, and the
// sidecar made whole for a bug that has none. The protocol is described in identity.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/io.h"
#include "store/bugfile.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/identity_files.h"
#include "store/locked.h"
#include "store/scan.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Bytes of a sidecar's end that the appender reads for its last line.
constexpr std::size_t kTailBytes = 4096;

// pread of length bytes at offset; false on a read error or a file shorter than that.
bool readAt(int fd, std::uint64_t offset, std::size_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  return readExactAt(fd, bytes.data(), length, offset);
}

// The bug file's header length, read from its start through fd.
std::optional<std::size_t> headerLengthAt(int fd) {
  std::array<char, kTailBytes> block;
  BugScan scan(ScanDepth::kHeader);
  if (!scanFile(fd, 0, scan, block) || !scan.headerWhole()) return std::nullopt;
  return static_cast<std::size_t>(scan.headerLength());
}

// Writes a whole new sidecar for a bug that has none, with lines for every record of its file
// (serials by the reading rules, no times) and storedAt for the last, the one just appended.
AppendedIdentity createSidecar(std::string_view dir, std::string_view id, const LockedFile& bug,
                               std::int64_t storedAt) {
  AppendedIdentity result;
  result.kind = AppendedIdentity::Kind::kFailed;
  Read read;
  std::string error;
  if (!bug.readAll(read.bugBytes)) {
    result.problem = failureText(bug.path(), "cannot be read");
    return result;
  }
  LoadedBug loaded;
  if (!readRest(dir, id, false, read, error) ||
      !(error = interpret(dir, id, std::move(read), true, loaded)).empty()) {
    result.kind = AppendedIdentity::Kind::kSkipped;
    result.problem = error;
    return result;
  }
  History history = loaded.history;
  for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
    if (it->hidden) continue;
    it->stored = storedAt;
    result.serial = it->serial;
    break;
  }
  struct stat like {};
  std::string path = sidecarPath(dir, id);
  std::string temp = path + std::string(kCreateSuffix);
  if (::fstat(bug.fd(), &like) != 0) {
    result.problem = failureText(bug.path(), "cannot be read");
  } else if (makeFolder(dir, kRecordsName, error) &&
             writeSynced(temp, layoutFiles(history, "").sidecar, like, error) &&
             renameSynced(temp, path, error)) {
    result.kind = AppendedIdentity::Kind::kWritten;
  } else {
    ::unlink(temp.c_str());
    result.problem = error;
  }
  return result;
}

}  // namespace

AppendedIdentity appendIdentity(std::string_view dir, std::string_view id, const LockedFile& bug,
                                std::string_view record, std::int64_t storedAt) {
  AppendedIdentity result;
  auto skip = [&](std::string problem) {
    result.kind = AppendedIdentity::Kind::kSkipped;
    result.problem = std::move(problem);
    return result;
  };
  auto fail = [&](const std::string& path, std::string_view what) {
    result.kind = AppendedIdentity::Kind::kFailed;
    result.problem = failureText(path, what);
    return result;
  };
  std::string plan = planPath(dir, id);
  if (exists(plan)) return skip(plan + ": a killed rewrite's plan is left; no line written");
  std::string path = sidecarPath(dir, id);
  Fd sidecar(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!sidecar.ok() && errno == ENOENT) return createSidecar(dir, id, bug, storedAt);
  if (!sidecar.ok()) return fail(path, "cannot be opened");
  struct stat st {};
  if (::fstat(sidecar.get(), &st) != 0) return fail(path, "cannot be read");
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  std::string tail;
  std::size_t tailLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes));
  if (!readAt(sidecar.get(), 0, std::min<std::size_t>(tailLength, 64), head) ||
      !readAt(sidecar.get(), size - tailLength, tailLength, tail)) {
    return fail(path, "cannot be read");
  }
  ParsedSidecar first = parseSidecar(head.substr(0, head.find('\n') + 1));
  if (!first.error.empty() || head.find('\n') == std::string::npos) {
    return skip(path + ": " + first.error + "; no line written");
  }
  std::size_t lastLf = tail.rfind('\n');
  if (lastLf == std::string::npos)
    return skip(path + ": its last line is too long; no line written");
  if (lastLf + 1 != tail.size()) {
    // The line of an append killed mid-write: cut off, the record has the same serial without.
    size -= tail.size() - lastLf - 1;
    if (::ftruncate(sidecar.get(), static_cast<off_t>(size)) != 0)
      return fail(path, "cannot be cut");
    tail.resize(lastLf + 1);
  }
  std::uint64_t next = first.sidecar.next;
  std::uint64_t end = 0;
  std::size_t lineStart = tail.rfind('\n', lastLf == 0 ? 0 : lastLf - 1);
  lineStart = lineStart == std::string::npos || lastLf == 0 ? 0 : lineStart + 1;
  bool headOnly = size - tail.size() + lineStart == 0;
  if (!headOnly) {
    ParsedSidecar last = parseSidecar(sidecarHead(0) + tail.substr(lineStart));
    if (!last.error.empty() || last.sidecar.lines.size() != 1) {
      return skip(path + ": its last line is not a sidecar line; no line written");
    }
    next = std::max(next, last.sidecar.lines[0].serial + 1);
    end = last.sidecar.lines[0].end;
  }
  struct stat held {};
  std::optional<std::size_t> header = headerLengthAt(bug.fd());
  if (::fstat(bug.fd(), &held) != 0 || !header) return fail(bug.path(), "cannot be read");
  std::uint64_t records = static_cast<std::uint64_t>(held.st_size) - *header;
  if (records < record.size() || end > records - record.size()) {
    return skip(path + ": describes more comments than " + bug.path() + " holds; no line written");
  }
  // Records between the last line and this one (appends killed before their line) get theirs.
  std::string between;
  if (!readAt(bug.fd(), *header + end, static_cast<std::size_t>(records - record.size() - end),
              between)) {
    return fail(bug.path(), "cannot be read");
  }
  std::size_t rest = 0;
  std::vector<std::string> unlined = wholeRecords(between, &rest);
  if (rest != 0)
    return skip(bug.path() + ": not whole records before the new one; no line written");
  unlined.emplace_back(record);
  std::string lines;
  for (std::size_t i = 0; i < unlined.size(); ++i) {
    end += unlined[i].size();
    bool last = i + 1 == unlined.size();
    lines += identityLineText(
        {next, last ? std::optional(storedAt) : std::nullopt, end, recordHash(unlined[i])});
    result.serial = next++;
  }
  if (!appendDurably(sidecar.get(), lines)) return fail(path, "cannot be written");
  return result;
}

}  // namespace vrel::store
