// SPDX-License-Identifier: MIT
#include "store/captcha.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/cgi.h"
#include "common/io.h"
#include "common/lines.h"
#include "common/text.h"
#include "store/address.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// The longest tie: two listed words, a space and the line feed, with room to spare.
constexpr std::size_t kTieMaxBytes = 256;
// The most of an index that is read: some 6,000 pictures of one pair of words.
constexpr std::size_t kIndexMaxBytes = 64 * 1024;

std::string numberedPath(std::string_view dir, std::uint32_t number, std::string_view suffix) {
  std::string path(dir);
  path += std::to_string(number);
  path += suffix;
  return path;
}

bool removeIfThere(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Reads the tie open at fd into tie. Returns false on a read error or an oversized file.
bool readTieFile(int fd, Tie& tie) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Read past what a tie may hold, so that a longer file is told from one that fits.
  std::string bytes;
  if (!readAll(fd, bytes, kTieMaxBytes)) return false;
  if (bytes.size() > kTieMaxBytes) {
    errno = EFBIG;
    return false;
  }
  std::string_view text(bytes);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  tie.words = std::string(text);
  tie.made = static_cast<std::int64_t>(st.st_mtime);
  return true;
}

std::optional<Tie> openAndRead(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  Tie tie;
  if (!readTieFile(fd.get(), tie)) return std::nullopt;
  return tie;
}

}  // namespace

std::string picturePath(std::string_view dir, std::uint32_t number) {
  return numberedPath(dir, number, kImageSuffix);
}

std::string tiePath(std::string_view dir, std::uint32_t number) {
  return numberedPath(dir, number, kTieSuffix);
}

std::string audioPath(std::string_view dir, std::uint32_t number) {
  return numberedPath(dir, number, kAudioSuffix);
}

bool writeTie(std::string_view dir, std::uint32_t number, std::string_view words,
              std::string& error) {
  std::string temporary(dir);
  temporary += kTieTempPrefix;
  temporary += std::to_string(number);
  std::string final = tiePath(dir, number);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  std::string text(words);
  text += '\n';
  bool written = writeAll(fd, text);
  int saved = errno;
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    error = temporary + ": write failed: " + std::strerror(written ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), final.c_str()) != 0) {
    error = final + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string tombstoneTablePath(std::string_view dir) {
  std::string path(dir);
  path += kTombstoneTable;
  return path;
}

namespace {

// One slot of the tombstone table; a time of 0 marks it free.
struct Tombstone {
  std::uint32_t number;
  std::uint32_t claimed;  // seconds since 1970, as unsigned 32 bits (good until 2106)
};
static_assert(sizeof(Tombstone) == kTombstoneSlotBytes);

std::uint64_t slotOffset(std::uint32_t number) {
  return mixBits(number) % kTombstoneSlots * kTombstoneSlotBytes;
}

// Opens the table, made at its size (sparse) when create and it is missing or short.
Fd openTombstones(std::string_view dir, bool create) {
  const std::string path = tombstoneTablePath(dir);
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(path.c_str(), flags, 0644));
  if (!fd.ok() || !create) return fd;
  constexpr auto kBytes = static_cast<off_t>(kTombstoneSlots * kTombstoneSlotBytes);
  struct stat st {};
  // Racing makers extend it to the same size; a longer file is cut back to it.
  if (::fstat(fd.get(), &st) != 0 || (st.st_size != kBytes && ::ftruncate(fd.get(), kBytes) != 0)) {
    fd.close();
  }
  return fd;
}

// Writes number's slot: its tombstone of claimed, or a free slot with claimed 0.
bool writeSlot(int fd, std::uint32_t number, std::uint32_t claimed) {
  const Tombstone slot{claimed == 0 ? 0 : number, claimed};
  return writeExactAt(fd, &slot, sizeof slot, slotOffset(number));
}

std::optional<Tombstone> readSlot(int fd, std::uint32_t number) {
  Tombstone slot{};
  if (!readExactAt(fd, &slot, sizeof slot, slotOffset(number))) {
    return std::nullopt;
  }
  return slot;
}

}  // namespace

bool leaveTombstone(std::string_view dir, std::uint32_t number) {
  Fd fd = openTombstones(dir, true);
  if (!fd.ok()) return false;
  const auto now = static_cast<std::uint32_t>(std::max<std::int64_t>(std::time(nullptr), 1));
  return writeSlot(fd.get(), number, now);
}

bool clearTombstone(std::string_view dir, std::uint32_t number) {
  Fd fd = openTombstones(dir, false);
  if (!fd.ok()) return errno == ENOENT;
  std::optional<Tombstone> slot = readSlot(fd.get(), number);
  if (!slot || slot->number != number || slot->claimed == 0) return true;
  fd = openTombstones(dir, true);
  return fd.ok() && writeSlot(fd.get(), number, 0);
}

bool hasTombstone(std::string_view dir, std::uint32_t number, std::int64_t now,
                  std::optional<std::int64_t> maxAge) {
  Fd fd = openTombstones(dir, false);
  if (!fd.ok()) return false;
  std::optional<Tombstone> slot = readSlot(fd.get(), number);
  if (!slot || slot->claimed == 0 || slot->number != number) return false;
  return !maxAge || now - static_cast<std::int64_t>(slot->claimed) <= *maxAge;
}

std::string indexPath(std::string_view dir, std::string_view words) {
  std::string path(dir);
  path += words;
  path += kIndexSuffix;
  return path;
}

bool addToIndex(std::string_view dir, std::string_view words, std::uint32_t number,
                std::string& error) {
  const std::string path = indexPath(dir, words);
  const std::string line = std::to_string(number) + "\n";
  // An index that a claim unlinks between the open and the write takes the line with it; one
  // more try writes it to the index made anew.
  for (int tries = 0; tries < 2; ++tries) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = path + ": cannot be opened: " + std::strerror(errno);
      return false;
    }
    bool written = writeAll(fd, line);
    int saved = errno;
    struct stat st {};
    bool linked = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
    ::close(fd);
    if (!written) {
      error = path + ": write failed: " + std::strerror(saved);
      return false;
    }
    if (linked) return true;
  }
  error = path + ": removed while it was written";
  return false;
}

bool dropIndexOfGone(std::string_view dir, std::string_view words) {
  for (std::uint32_t number : readIndex(dir, words)) {
    struct stat st {};
    if (::stat(tiePath(dir, number).c_str(), &st) == 0) return true;
  }
  return removeIfThere(indexPath(dir, words));
}

std::vector<std::uint32_t> readIndex(std::string_view dir, std::string_view words) {
  std::vector<std::uint32_t> numbers;
  const std::string path = indexPath(dir, words);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return numbers;
  // A read error keeps what came before it, as a cut-off file would.
  std::string text;
  (void)readAll(fd.get(), text, kIndexMaxBytes);
  fd.close();
  std::string_view rest(text);
  if (rest.size() > kIndexMaxBytes) rest = rest.substr(0, kIndexMaxBytes);
  forEachLine(rest, [&numbers](const TextLine& line) {
    if (!line.ended) return;  // a line still being written, or cut off
    if (std::optional<std::uint32_t> number = parsePictureNumber(line.text)) {
      numbers.push_back(*number);
    }
  });
  return numbers;
}

std::optional<Tie> readTie(std::string_view dir, std::uint32_t number) {
  return openAndRead(tiePath(dir, number));
}

std::optional<Tie> claimTie(std::string_view dir, std::uint32_t number) {
  std::string path = tiePath(dir, number);
  std::optional<Tie> tie = openAndRead(path);
  if (!tie) return std::nullopt;
  // Before the tie goes, so that an answer that finds no tie finds the tombstone. A tombstone
  // that cannot be written costs only the word "used".
  (void)leaveTombstone(dir, number);
  // Whoever removes the tie owns the answer; a racer that read it too finds it gone.
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  return tie;
}

bool removeCaptchaFiles(std::string_view dir, std::uint32_t number) {
  bool picture = removeIfThere(picturePath(dir, number));
  bool audio = removeIfThere(audioPath(dir, number));
  return picture && audio;
}

std::string normalizeAnswer(std::string_view answer) {
  std::string normal;
  normal.reserve(answer.size());
  bool pendingSpace = false;
  for (char c : answer) {
    if (c == ' ' || c == '\t') {
      pendingSpace = !normal.empty();
      continue;
    }
    if (pendingSpace) normal += ' ';
    pendingSpace = false;
    normal += toLower(c);
  }
  return normal;
}

std::optional<std::uint32_t> parsePictureNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> captchaFileNumber(std::string_view name) {
  for (std::string_view suffix : {kImageSuffix, kTieSuffix, kAudioSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return parsePictureNumber(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace vrel::store
