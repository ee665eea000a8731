// SPDX-License-Identifier: MIT
#include "store/captcha.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/cgi.h"
#include "common/io.h"
#include "common/lines.h"
#include "common/text.h"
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

std::string tombstonePath(std::string_view dir, std::uint32_t number) {
  return numberedPath(dir, number, kTombstoneSuffix);
}

bool leaveTombstone(std::string_view dir, std::uint32_t number) {
  const std::string path = tombstonePath(dir, number);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool hasTombstone(std::string_view dir, std::uint32_t number, std::int64_t now,
                  std::optional<std::int64_t> maxAge) {
  struct stat st {};
  if (::stat(tombstonePath(dir, number).c_str(), &st) != 0) return false;
  return !maxAge || now - static_cast<std::int64_t>(st.st_mtime) <= *maxAge;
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
