// SPDX-License-Identifier: MIT
// The word picker: entropy, list readers, and the skip-and-copy walk over the two lists.
#include "puzzlemint/words.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "store/paths.h"

namespace vrel::puzzlemint {
namespace {

// Bytes taken from a list per read. A draw's skip and word together are a few bytes in a good
// list, so one read nearly always covers both.
constexpr std::size_t kBlock = 256;

// Reads one list byte after another from a starting offset.
class Cursor {
 public:
  Cursor(ListReader& list, std::uint64_t offset) : list_(list), offset_(offset) {}

  // The next byte as 0 to 255; kEnd at the list's end, kError when the list cannot be read.
  static constexpr int kEnd = -1;
  static constexpr int kError = -2;
  int get() {
    if (pos_ == end_) {
      std::optional<std::size_t> n = list_.read(offset_, block_.data(), block_.size());
      if (!n) return kError;
      if (*n == 0) return kEnd;
      offset_ += *n;
      pos_ = 0;
      end_ = *n;
    }
    return static_cast<unsigned char>(block_[pos_++]);
  }

 private:
  ListReader& list_;
  std::uint64_t offset_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::array<char, kBlock> block_{};
};

Pick failure(int c) { return c == Cursor::kError ? Pick::kReadError : Pick::kListEnds; }

// Reads up to and including the first line feed.
Pick skipLine(Cursor& cursor) {
  for (;;) {
    int c = cursor.get();
    if (c < 0) return failure(c);
    if (c == '\n') return Pick::kPicked;
  }
}

// Copies one word to out: its first byte whatever it is, then bytes up to the next line feed,
// which is not stored. At most room bytes are stored; length receives the count.
Pick copyWord(Cursor& cursor, char* out, std::size_t room, std::size_t& length) {
  length = 0;
  for (bool first = true;; first = false) {
    int c = cursor.get();
    if (c < 0) return failure(c);
    if (c == '\n' && !first) return Pick::kPicked;
    if (length == room) return Pick::kTooLong;
    out[length++] = static_cast<char>(c);
  }
}

std::uint64_t offsetOf(std::uint32_t draw) {
  return static_cast<std::uint64_t>(store::kDrawStride) * draw;
}

// Opens a list read-only; -1 when it cannot be opened.
int openList(std::string_view path) {
  return ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool fillFromEntropy(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<SeededGenerator> entropyGenerator() {
  std::array<std::uint32_t, 8> seed{};
  if (!fillFromEntropy(seed.data(), sizeof seed)) return std::nullopt;
  std::seed_seq seeds(seed.begin(), seed.end());
  return SeededGenerator(seeds);
}

std::optional<std::size_t> FileList::read(std::uint64_t offset, char* data, std::size_t size) {
  ssize_t n = readSomeAt(fd_, data, size, offset);
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> MemoryList::read(std::uint64_t offset, char* data, std::size_t size) {
  if (offset >= bytes_.size()) return 0;
  std::size_t n = std::min(size, bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(data, bytes_.data() + offset, n);
  return n;
}

Pick pickWords(std::uint32_t adjectiveDraw, std::uint32_t nounDraw, ListReader& adjectives,
               ListReader& nouns, Words& words) {
  words[0] = '\0';
  Cursor adjective(adjectives, offsetOf(adjectiveDraw));
  Cursor noun(nouns, offsetOf(nounDraw));
  Pick pick = skipLine(adjective);
  if (pick == Pick::kPicked) pick = skipLine(noun);
  if (pick != Pick::kPicked) return pick;

  // The adjective leaves room for the space, at least one noun byte and the zero byte.
  std::size_t adjectiveLength = 0;
  pick = copyWord(adjective, words.data(), words.size() - 3, adjectiveLength);
  std::size_t nounLength = 0;
  char* nounStart = words.data() + adjectiveLength + 1;
  if (pick == Pick::kPicked) {
    pick = copyWord(noun, nounStart, words.size() - adjectiveLength - 2, nounLength);
  }
  if (pick == Pick::kPicked && (std::memchr(words.data(), '/', adjectiveLength) != nullptr ||
                                std::memchr(nounStart, '/', nounLength) != nullptr)) {
    pick = Pick::kSlash;
  }
  if (pick != Pick::kPicked) {
    words[0] = '\0';
    return pick;
  }
  words[adjectiveLength] = ' ';
  nounStart[nounLength] = '\0';
  return Pick::kPicked;
}

Pick createRandomWords(Words& words, Generator& draws) {
  std::uint32_t adjectiveDraw = draws.next() % store::kAdjectiveDraws;
  std::uint32_t nounDraw = draws.next() % store::kNounDraws;
  const store::Paths paths(store::kRelDir);
  int adjectiveFd = openList(paths.adjectives());
  int nounFd = openList(paths.nouns());
  Pick pick = Pick::kNoList;
  if (adjectiveFd >= 0 && nounFd >= 0) {
    FileList adjectives(adjectiveFd);
    FileList nouns(nounFd);
    pick = pickWords(adjectiveDraw, nounDraw, adjectives, nouns, words);
  } else {
    words[0] = '\0';
  }
  if (adjectiveFd >= 0) ::close(adjectiveFd);
  if (nounFd >= 0) ::close(nounFd);
  return pick;
}

Pick createRandomWords(Words& words, Generator& draws, std::string_view adjectives,
                       std::string_view nouns) {
  std::uint32_t adjectiveDraw = draws.next() % store::kAdjectiveDraws;
  std::uint32_t nounDraw = draws.next() % store::kNounDraws;
  MemoryList adjectiveList(adjectives);
  MemoryList nounList(nouns);
  return pickWords(adjectiveDraw, nounDraw, adjectiveList, nounList, words);
}

std::string_view captchaWords(const Words& words) {
  const char* end = static_cast<const char*>(std::memchr(words.data(), '\0', words.size()));
  return std::string_view(words.data(), end != nullptr ? end - words.data() : words.size());
}

}  // namespace vrel::puzzlemint
