// SPDX-License-Identifier: MIT
// ustar headers and the archive's blocks.
#include "tools/tar.h"

#include <unistd.h>

#include <algorithm>

#include "common/cgi.h"
#include "tools/command.h"

namespace vrel::admin {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;
constexpr std::size_t kNameFieldsPrefixAt = 345;
constexpr std::uint64_t kMostSize = 077777777777ULL;  // 11 octal digits

// Writes value as octal digits, zero-padded, into the field of width bytes at at, with a NUL
// after them. Returns false when it does not fit.
bool octal(std::string& header, std::size_t at, std::size_t width, std::uint64_t value) {
  // The digits are filled from the right, three bits each: 0640 in a field of 8 becomes 0000640
  // and a NUL. What is left of value after the loop is the part that found no digit.
  std::size_t digits = width - 1;
  for (std::size_t i = digits; i-- > 0; value >>= 3)
    header[at + i] = static_cast<char>('0' + (value & 7));
  header[at + digits] = '\0';
  return value == 0;
}

// Copies at most width bytes over as many, so the header keeps its length and the later offsets
// hold. A shorter value is ended by the zeros already there; one that fills the field has no NUL.
void text(std::string& header, std::size_t at, std::size_t width, std::string_view value) {
  header.replace(at, std::min(value.size(), width), value.substr(0, width));
}

}  // namespace

std::optional<std::string> tarHeader(std::string_view name, char type, std::uint64_t size,
                                     const TarStat& stat) {
  std::string_view prefix;
  std::string_view rest = name;
  if (name.size() > kNameField) {
    // The first '/' that leaves at most 100 bytes after it; at most 155 may stand before it.
    std::size_t slash = name.find('/', name.size() - kNameField - 1);
    // A slash that is the last byte would leave an empty name, so it is refused too.
    if (slash == std::string_view::npos || slash > kPrefixField || slash + 1 >= name.size()) {
      return std::nullopt;
    }
    prefix = name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
  if (size > kMostSize) return std::nullopt;
  std::string header(kBlock, '\0');
  text(header, 0, kNameField, rest);
  // The mask drops the file type bits that st_mode carries; the type has its own byte.
  octal(header, 100, 8, stat.mode & 07777);
  octal(header, 108, 8, stat.uid);
  octal(header, 116, 8, stat.gid);
  octal(header, 124, 12, size);
  // A time before 1970 is written as 0, since a negative value would turn into a huge unsigned
  // one.
  octal(header, 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(stat.mtime, 0)));
  header.replace(148, 8, 8, ' ');  // the checksum is summed with its own field as spaces
  header[156] = type;
  // The literal is in two pieces because \0 followed by 00 would be read as one octal escape. The
  // length is given because the text holds a NUL.
  text(header, 257, 8,
       std::string_view("ustar\0"
                        "00",
                        8));
  text(header, 265, 32, stat.user);
  text(header, 297, 32, stat.group);
  octal(header, 329, 8, 0);
  octal(header, 337, 8, 0);
  text(header, kNameFieldsPrefixAt, kPrefixField, prefix);
  std::uint64_t sum = 0;
  // Every other field must be set by now. Bytes count as unsigned, so the sum is at most 512 * 255
  // = 130560, which fits the six digits.
  for (char c : header) sum += static_cast<unsigned char>(c);
  octal(header, 148, 7, sum);
  header[155] = ' ';
  return header;
}

bool TarWriter::put(std::string_view bytes) {
  if (writeAll(fd_, bytes)) return true;
  error_ = name_ + ": cannot be written: " + errnoText();
  return false;
}

bool TarWriter::directory(std::string_view name, const TarStat& stat) {
  std::string path(name);
  if (!path.ends_with('/')) path += '/';
  std::optional<std::string> header = tarHeader(path, '5', 0, stat);
  if (!header) {
    error_ = path + ": the name is too long for the archive";
    return false;
  }
  return put(*header);
}

// The header is made before anything is written, so a refused entry leaves no bytes behind and the
// archive can go on.
bool TarWriter::file(std::string_view name, std::string_view bytes, const TarStat& stat) {
  std::optional<std::string> header = tarHeader(name, '0', bytes.size(), stat);
  if (!header) {
    error_ = std::string(name) + ": the name is too long or the file too large for the archive";
    return false;
  }
  // 511 bytes get 1 byte of padding and 513 get 511; the outer remainder turns 512 into 0 for
  // sizes that fill their blocks.
  std::size_t padding = (kBlock - bytes.size() % kBlock) % kBlock;
  return put(*header) && put(bytes) && put(std::string(padding, '\0'));
}

bool TarWriter::finish() {
  if (!put(std::string(2 * kBlock, '\0'))) return false;
  if (::fsync(fd_) == 0) return true;
  error_ = name_ + ": cannot be synced: " + errnoText();
  return false;
}

}  // namespace vrel::admin
