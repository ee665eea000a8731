// SPDX-License-Identifier: MIT
// Tests of the form value decoder: worked values, bounds on what it reads and writes, and the
// report of a failed allocation.
#include "common/decode.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel {
namespace {

// Shows a byte string with every byte outside 32..126 as \xNN.
std::string shown(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b < 127) {
      text += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      text += escape;
    }
  }
  return text;
}

TEST(DecodeTest, WorkedValues) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"100%25", "100%"},
      {"%25%32%35", "%25"},  // decoded once: the percent sign starts no new escape
      {"%41%42c", "ABc"},
      {"%4a", "J"},
      {"%41BC", "ABC"},
      {"line%0D%0Anext", "line\\nnext"},
      {"line%0d%0anext", "line\\nnext"},
      {"%0D", ""},
      {"%0A", "\\n"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\rb"},
      {"\n\n", "\\n\\n"},
      {"ab%zz", "ab"},
      {"ab%00cd", "ab"},
      {"ab%0", "ab"},
      {"ab%0g", "ab"},
      {"%4g", "\x04"},
      {"%4gh", "\x04h"},
      {"ab%4", "ab\x04"},
      {"ab%", "ab"},
      {"%E9t%E9", "\xE9t\xE9"},
      {"%ff%FF%80", "\xFF\xFF\x80"},
      {"%2F..%2F", "/../"},
      {"%26%3D", "&="},
      {"a\\nb", "a\\nb"},
      {"\xE9\xFF", "\xE9\xFF"},
      // Strict hexadecimal: neither a sign nor white space is a digit.
      {"x%-1y", "x"},
      {"x%+4y", "x"},
      {"x% 4y", "x"},
      {"x%\t4y", "x"},
      // A zero byte ends the value, also within an escape's span.
      {"ab\0cd"s, "ab"},
      {"ab%4\0cd"s, "ab\x04"},
      {"ab%\0"s, "ab"},
      {"+%20+", "   "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceHTML(c.value), c.decoded) << "value \"" << shown(c.value) << '"';
  }
}

// The decoding rules byte by byte, as a model to check the block-wise copy against.
std::string modelDecode(std::string_view value) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < value.size() && value[i] != '\0';) {
    char c = value[i];
    if (c != '%') {
      out += c == '+' ? " " : c == '\n' ? "\\n" : std::string(1, c);
      ++i;
      continue;
    }
    int code = 0;
    for (std::size_t d = i + 1; d < i + 3 && d < value.size() && hex(value[d]) >= 0; ++d) {
      code = code * 16 + hex(value[d]);
    }
    if (code == 0) break;
    if (code == 10) out += "\\n";
    if (code != 10 && code != 13) out += static_cast<char>(code);
    if (i + 1 >= value.size() || value[i + 1] == '\0') break;
    if (i + 2 >= value.size() || value[i + 2] == '\0') break;
    i += 3;
  }
  return out;
}

// Random values rich in the bytes that matter, each in a heap block of exactly its size, so that
// AddressSanitizer reports any read past its end.
TEST(DecodeTest, StaysWithinItsInputAndItsBound) {
  std::mt19937 random(20240611);
  const std::string alphabet = std::string("%%%++\n\r\0aF0945zZ-  \xE9\xFF", 21);
  for (int round = 0; round < 20000; ++round) {
    std::size_t size = random() % (round % 3 == 0 ? 80 : 12);
    if (round % 100 == 0) size = random() % 3000;
    std::unique_ptr<char[]> block(new char[size]);
    std::size_t lineFeeds = 0;
    for (std::size_t i = 0; i < size; ++i) {
      bool sparse = round % 5 == 0 && random() % 20 != 0;  // long plain runs
      block[i] = sparse           ? 'x'
                 : round % 7 == 0 ? static_cast<char>(random())
                                  : alphabet[random() % alphabet.size()];
      if (block[i] == '\n') ++lineFeeds;
    }
    std::string_view value(block.get(), size);
    std::string decoded = replaceHTML(value);
    EXPECT_LE(decoded.size(), size + lineFeeds) << shown(value);
    EXPECT_EQ(decoded.find('\n'), std::string::npos) << shown(value);
    EXPECT_EQ(decoded.find('\0'), std::string::npos) << shown(value);
    EXPECT_EQ(decoded, modelDecode(value)) << shown(value);
  }
}

// Runs replaceHTML("abc") after failNextDecodeAllocation in a child whose standard output is a
// file, and returns what the child printed and its exit status.
std::pair<std::string, int> decodeWithFailedAllocation() {
  testing::CapturedFile file;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(file.fd(), 1);
    failNextDecodeAllocation();
    std::string decoded = "returned " + replaceHTML("abc");
    ssize_t written = write(1, decoded.data(), decoded.size());
    _exit(written < 0 ? 3 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {file.text(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DecodeTest, FailedAllocationReportsAndEndsTheProgram) {
  auto [printed, status] = decodeWithFailedAllocation();
  EXPECT_EQ(printed, "Content-Type:text/html;charset=iso-8859-1\r\n\nFailed to allocate memory!\n");
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace vrel
