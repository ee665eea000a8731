// SPDX-License-Identifier: MIT
// Tests of the tail check before an append: the whole length from the sidecar's last record or
// from the whole file, a sidecar that does not describe the file, and the torn piece set aside.
#include "store/tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "store/archive.h"
#include "store/identity.h"
#include "store/store.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

// Joins these pieces, a header of 38 bytes, records of 32 and 33 and a cut record of 28, into bug
// files and checks where their whole part ends. The table test puts a bug file, and a sidecar
// where the case has one, into a fresh folder and compares what findTail reports. The second test
// hands the Tail that findTail filled to setTornAside, then reads back both the bug file and the
// archived piece.
const std::string kHeader = "title\nopen\nme\npart\n2026-12-22\ndetails\n";
const std::string kA = "\nAnn\nabcdefghijklmnopqrst\nfirst\n";
const std::string kB = "\nBob\nabcdefghijklmnopqrst\nsecond\n";
const std::string kTorn = "\nCy\nabcdefghijklmnopqrst\nhal";

// A sidecar whose lines describe records, from serial 0.
std::string sidecarOf(const std::vector<std::string>& records, std::uint64_t keyFlip = 0) {
  Sidecar sidecar{records.size(), {}};
  // Ends count from the first record and leave the header out: kA and kB give 32 and 65, not 70
  // and 103.
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    end += records[i].size();
    // A keyFlip other than 0 spoils the key but leaves the end right, so only a comparison with
    // the record's own hash can reveal it.
    sidecar.lines.push_back({i, 1700000000, end, recordHash(records[i]) ^ keyFlip});
  }
  return sidecarText(sidecar);
}

// In the case beyond the file, the sidecar puts the end at 38 + 65 = 103 while the file has 98
// bytes, so the length must come from the file: 38 + 32 = 70.
TEST(TailTest, FindsTheWholeLengthFromTheSidecarOrTheFile) {
  struct Case {
    std::string what;
    std::string bug;
    std::optional<std::string> sidecar;
    std::size_t whole;
    // The length alone cannot show which way was taken: both give 103 for the same file with a
    // good and a spoilt key.
    bool fromSidecar;
  } cases[] = {
      {"whole, no sidecar", kHeader + kA + kB, std::nullopt, (kHeader + kA + kB).size(), false},
      {"torn, no sidecar", kHeader + kA + kTorn, std::nullopt, (kHeader + kA).size(), false},
      {"torn after the sidecar's last", kHeader + kA + kB + kTorn, sidecarOf({kA, kB}),
       (kHeader + kA + kB).size(), true},
      {"a record after the sidecar's last, then torn", kHeader + kA + kB + kTorn, sidecarOf({kA}),
       (kHeader + kA + kB).size(), true},
      {"a key that names another record", kHeader + kA + kB + kTorn, sidecarOf({kA, kB}, 1),
       (kHeader + kA + kB).size(), false},
      {"a sidecar beyond the file", kHeader + kA + kTorn, sidecarOf({kA, kB}),
       (kHeader + kA).size(), false},
      {"a sidecar's last line cut short", kHeader + kA + kB, sidecarOf({kA, kB}) + "2 17",
       (kHeader + kA + kB).size(), true},
      {"no whole header", "title\nopen\n", std::nullopt, 11, false},
      {"only a header", kHeader, sidecarOf({}), kHeader.size(), false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.put("bugs/1", c.bug);
    if (c.sidecar) dir.put("records/1", *c.sidecar);
    int fd = ::open(dir.at("bugs/1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Tail tail;
    std::string error;
    EXPECT_TRUE(findTail(dir.path(), "1", fd, tail, error)) << c.what << ": " << error;
    ::close(fd);
    EXPECT_EQ(tail.size, c.bug.size()) << c.what;
    EXPECT_EQ(tail.whole, c.whole) << c.what;
    EXPECT_EQ(tail.fromSidecar, c.fromSidecar) << c.what;
    // 11 bytes is the length of the shortest bug file among the cases.
    EXPECT_TRUE(tail.head.starts_with(c.bug.substr(0, std::min<std::size_t>(c.bug.size(), 11))))
        << c.what;
  }
}

TEST(TailTest, ATornPieceIsKeptWholeBeforeItIsCut) {
  testing::TempDir dir;
  dir.put("bugs/1", kHeader + kA + kTorn);
  // A piece from before is already there, so the test can tell adding to the archive from
  // overwriting it.
  dir.put("archive/1.torn", "earlier piece");
  // Open for writing too, since the torn piece is cut from the bug file.
  int fd = ::open(dir.at("bugs/1").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Tail tail;
  std::string error;
  ASSERT_TRUE(findTail(dir.path(), "1", fd, tail, error)) << error;
  ASSERT_TRUE(tail.torn());
  EXPECT_TRUE(setTornAside(dir.path(), "1", fd, tail, error)) << error;
  ::close(fd);
  EXPECT_EQ(dir.get("bugs/1"), kHeader + kA);
  EXPECT_EQ(dir.get("archive/1.torn"), "earlier piece" + kTorn);
}

}  // namespace
}  // namespace vrel::store
