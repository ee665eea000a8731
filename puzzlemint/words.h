// SPDX-License-Identifier: MIT
// The word picker: the two captcha words, an adjective and a noun, drawn from the word lists.
//
// Each list is drawn from without counting its lines: a draw d seeks to byte kDrawStride * d,
// skips to the byte after the first line feed at or after it, and takes the line that begins
// there, without its line feed, as the word. So the first line of a list is never picked, and a
// word's chance grows with the length of the line before it. The captcha words are the
// adjective, one space and the noun, held zero-terminated in a 30-byte buffer that the caller
// owns.
//
// The draws come from a Generator passed in: production seeds one from the kernel's entropy,
// tests and fuzz targets seed one with a fixed value or script the draws. The lists are read
// through a ListReader: the files by their paths relative to the working directory, or bytes in
// memory. Lists that break the picker's bounds are reported, never read without end or copied
// past the buffer.
#ifndef VREL_PUZZLEMINT_WORDS_H_
#define VREL_PUZZLEMINT_WORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "store/store.h"

namespace vrel::puzzlemint {

// The buffer that holds the captcha words and their zero byte.
using Words = std::array<char, store::kWordsBuffer>;

// A source of random values, one per draw.
class Generator {
 public:
  virtual ~Generator() = default;
  // Returns the next value, spread evenly over the 32-bit range.
  virtual std::uint32_t next() = 0;
};

// A Mersenne twister. The same seed gives the same values.
class SeededGenerator final : public Generator {
 public:
  explicit SeededGenerator(std::uint32_t seed) : engine_(seed) {}
  explicit SeededGenerator(std::seed_seq& seeds) : engine_(seeds) {}
  std::uint32_t next() override { return static_cast<std::uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

// Fills the size bytes at data from the kernel's entropy (getrandom). Returns false when the
// kernel gives none; the bytes are then unspecified.
bool fillFromEntropy(void* data, std::size_t size);

// Returns a generator seeded with 256 bits of the kernel's entropy, so that no one can foretell
// its values from the time or from another run's; nothing when the kernel gives no entropy.
std::optional<SeededGenerator> entropyGenerator();

// A word list as the picker reads it: bytes by their offset from the start.
class ListReader {
 public:
  virtual ~ListReader() = default;
  // Copies up to size bytes from offset on into data. Returns the count copied, 0 at or past the
  // list's end; nothing when the list cannot be read.
  virtual std::optional<std::size_t> read(std::uint64_t offset, char* data, std::size_t size) = 0;
};

// A list in an open file, read with pread. The caller keeps and closes fd.
class FileList final : public ListReader {
 public:
  explicit FileList(int fd) : fd_(fd) {}
  std::optional<std::size_t> read(std::uint64_t offset, char* data, std::size_t size) override;

 private:
  int fd_;
};

// A list held in memory, which the caller keeps alive while the reader is used.
class MemoryList final : public ListReader {
 public:
  explicit MemoryList(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::size_t> read(std::uint64_t offset, char* data, std::size_t size) override;

 private:
  std::string_view bytes_;
};

// How a pick ended.
enum class Pick {
  kPicked,     // the buffer holds the captcha words
  kNoList,     // a list could not be opened
  kReadError,  // a list could not be read
  kListEnds,   // a list ended before the line feed that ends the skip or the word
  kTooLong,    // the two words and the space and zero byte would not fit the buffer
  kSlash,      // a picked word holds a slash, which would move the answer file elsewhere
};

// Picks the line after the one holding byte kDrawStride * adjectiveDraw of adjectives, and the
// same in nouns for nounDraw, into words as adjective, space, noun and a zero byte. Any draw
// value is taken. The first byte of each word is taken whatever it is, so a picked empty line
// makes a word of its line feed and the next line. Returns kPicked when words holds the result;
// otherwise words holds an empty text, and nothing was written past its 30 bytes.
Pick pickWords(std::uint32_t adjectiveDraw, std::uint32_t nounDraw, ListReader& adjectives,
               ListReader& nouns, Words& words);

// Takes two draws from draws, the adjective draw (modulo store::kAdjectiveDraws) and then the
// noun draw (modulo store::kNounDraws), then opens the data directory's adj.txt and nouns.txt
// relative to the working directory (../vrel/), both before either is looked at, and picks as
// pickWords does. Returns kNoList when either list cannot be opened. Opens nothing else and keeps
// no file open.
Pick createRandomWords(Words& words, Generator& draws);

// The same over two lists in memory: the same two draws, then pickWords. Never fails to open.
Pick createRandomWords(Words& words, Generator& draws, std::string_view adjectives,
                       std::string_view nouns);

// Returns the captcha words: the text in words up to its first zero byte (all 30 bytes if there
// is none). The view points into words.
std::string_view captchaWords(const Words& words);

}  // namespace vrel::puzzlemint

#endif  // VREL_PUZZLEMINT_WORDS_H_
