// SPDX-License-Identifier: MIT
// Tests of the digest's probe variants: the comparison variant prints the main form's digest, and
// the trace variant changes its text as it reads it.
#include "digestprobe/variants.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/digest.h"
#include "gtest/gtest.h"

namespace vrel::digestprobe {
namespace {

// Runs print with an Output to a temporary file and returns what it printed.
template <typename Print>
std::string printed(Print print) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return "(no temporary file)";
  {
    Output out(fileno(file));
    print(out);
  }
  std::string all;
  std::rewind(file);
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) all.append(block, n);
  std::fclose(file);
  return all;
}

TEST(VariantsTest, ComparisonPrintsTheMainForm) {
  for (std::string text : {"", "a", "abc", "Test", "This+is+a+test", "\x7F\x01\x02", "\x80x"}) {
    EXPECT_EQ(printed([&](Output& out) { compareDigest(text, out); }),
              "Resulting hash was:" + useridhash(text) + "\n")
        << "text \"" << text << '"';
  }
}

TEST(VariantsTest, TraceRaisesEachByteItReads) {
  std::string text = "Test";
  std::string digest;
  std::string lines = printed([&](Output& out) { digest = traceDigest(text, out); });
  EXPECT_EQ(digest, "G2lL0IiVpjue*.-{-#?\\");
  EXPECT_NE(digest, useridhash("Test"));
  // 1,680 steps raised the four bytes 1,680 times in all, modulo 256 each.
  unsigned raised = 0;
  const std::string original = "Test";
  for (std::size_t i = 0; i < 4; ++i) {
    raised += static_cast<unsigned char>(text[i] - original[i]);
  }
  EXPECT_EQ(raised % 256, 1680u % 256);
  EXPECT_TRUE(lines.ends_with("Resulting hash was:G2lL0IiVpjue*.-{-#?\\\n"));

  // No step: nothing changes and the slots print as an empty text.
  std::string quiet = "\x80zz";
  EXPECT_EQ(printed([&](Output& out) { traceDigest(quiet, out); }),
            "Before characterizeing the hash, it was: \nResulting hash was:" +
                std::string(20, ' ') + "\n");
  EXPECT_EQ(quiet, "\x80zz");
}

}  // namespace
}  // namespace vrel::digestprobe
