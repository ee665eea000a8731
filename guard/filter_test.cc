// SPDX-License-Identifier: MIT
// Tests of the spam filter's module: the text it reads, the links it counts, the trainings that
// turn one state into another, the counts and the ledger, and the runs of the real bogofilter
// where it is installed.
#include "guard/filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "store/files.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

using vrel::testing::TempDir;

// Checks the filter module in three stages, one test each. The first gives inputs with their
// expected results to the functions for text, links, trainings, arguments and scores, with no
// folder on disk. The second writes and reads the counts and the ledger in a temporary folder. The
// third takes the installed program from an empty database through trainings to verdicts, then
// through a PATH where it is absent or cannot be run. In the last two tests each step builds on
// the state left by those before it, so their order matters.
TEST(FilterTest, TextLinksAndTrainings) {
  // The empty first line and the third line do not reach the text. An escaped newline becomes a
  // real one, while &#92; followed by n must stay a backslash and an n: if entities were undone
  // before newlines, it would turn into a line break.
  EXPECT_EQ(filterText(false, "\nAnn &amp; Bo\n(6m<$:)%0G_{[jE*B6jt\nhi\\nthere &#92;n\n"),
            "Ann & Bo\nhi\nthere \\n\n");
  EXPECT_EQ(filterText(true, "Title\nopen\nme\nparser\n2024-01-01\nmore &lt;b&gt;\n"),
            "Title\nme\nparser\nmore <b>\n");
  struct Links {
    std::string_view text;
    std::size_t links;
  } links[] = {{"", 0},
               {"see http://a and HTTPS://b", 2},
               {"www.a www.b", 2},
               {"https://www.a", 1},
               {"httpx://a wwwa", 0}};
  for (const Links& c : links) EXPECT_EQ(countLinks(c.text), c.links) << c.text;

  // The last two rows are not mirror images: a spam training is taken back with kUnspam, but going
  // from good to none trains nothing.
  struct Turn {
    Learnt before, after;
    Training training;
  } turns[] = {
      {Learnt::kNone, Learnt::kSpam, Training::kSpam},
      {Learnt::kGood, Learnt::kSpam, Training::kGoodToSpam},
      {Learnt::kSpam, Learnt::kSpam, Training::kNone},
      {Learnt::kNone, Learnt::kGood, Training::kGood},
      {Learnt::kSpam, Learnt::kGood, Training::kSpamToGood},
      {Learnt::kSpam, Learnt::kNone, Training::kUnspam},
      {Learnt::kGood, Learnt::kNone, Training::kNone},
  };
  for (const Turn& t : turns) EXPECT_EQ(trainingFor(t.before, t.after), t.training);

  EXPECT_EQ(classifyArgs("f", "0.9"),
            (std::vector<std::string>{"bogofilter", "-C", "-d", "f", "-T", "-o", "0.9,0.45"}));
  // A spam cutoff of 0.3 lies below the usual ham cutoff of 0.45, so the second number drops to
  // 0.3 too; otherwise a score of 0.4 would meet both bounds.
  EXPECT_EQ(classifyArgs("f", "0.3").back(), "0.3,0.3");

  // A printed 0.000000 must come back as a score of 0, which differs from no score. A missing
  // number, one outside 0 to 1 and one with trailing characters all yield none, while a missing
  // final newline is accepted.
  struct Score {
    std::string_view output;
    std::optional<double> score;
  } scores[] = {{"S 0.999876\n", 0.999876}, {"H 0.000000\n", 0.0},     {"U 0.5", 0.5},
                {"", std::nullopt},         {"S\n", std::nullopt},     {"S 1.5\n", std::nullopt},
                {"S -0.1\n", std::nullopt}, {"S 0.9x\n", std::nullopt}};
  for (const Score& c : scores) EXPECT_EQ(scoreOf(c.output), c.score) << c.output;
}

TEST(FilterTest, CountsAndLedger) {
  TempDir dir;
  // Starts from ones so that the zeros expected below prove that readCounts set them for the
  // absent file rather than left its argument alone.
  TrainedCounts counts{1, 1};
  std::string error;
  EXPECT_TRUE(readCounts(dir.at(""), counts, error));
  EXPECT_EQ(counts, (TrainedCounts{0, 0}));
  dir.put("counts", "spam 3\ngood 12\n");
  EXPECT_TRUE(readCounts(dir.at(""), counts, error));
  EXPECT_EQ(counts, (TrainedCounts{3, 12}));
  dir.put("counts", "spam x\n");
  EXPECT_FALSE(readCounts(dir.at(""), counts, error));
  EXPECT_NE(error.find("counts"), std::string::npos);

  EXPECT_EQ(learntOf(dir.at(""), "1", 0), Learnt::kNone);
  ASSERT_TRUE(noteLearnt(dir.at(""), "1", 0, Learnt::kGood, error)) << error;
  // Bug 12 and serial 10 begin with the digits of bug 1 and serial 1. A lookup by prefix would
  // answer for the wrong record: serial 1 of bug 1 would match the line "1 10 spam".
  ASSERT_TRUE(noteLearnt(dir.at(""), "12", 0, Learnt::kSpam, error)) << error;
  ASSERT_TRUE(noteLearnt(dir.at(""), "1", 10, Learnt::kSpam, error)) << error;
  EXPECT_EQ(learntOf(dir.at(""), "1", 0), Learnt::kGood);
  EXPECT_EQ(learntOf(dir.at(""), "1", 1), Learnt::kNone);
  ASSERT_TRUE(noteLearnt(dir.at(""), "1", 0, Learnt::kSpam, error)) << error;
  EXPECT_EQ(learntOf(dir.at(""), "1", 0), Learnt::kSpam);
  EXPECT_EQ(learntOf(dir.at(""), "12", 0), Learnt::kSpam);
}

// Untrained: nothing is run. Trained: the verdicts; without the program: a fault, one line.
TEST(FilterTest, VerdictsOfTheRealFilter) {
  if (::access("/usr/bin/bogofilter", X_OK) != 0 || ::access("/usr/bin/bogoutil", X_OK) != 0) {
    GTEST_SKIP() << "bogofilter-bdb is not installed";
  }
  TempDir dir;
  const std::string folder = dir.at("filter");
  std::string error;
  ASSERT_TRUE(makeFilter(folder, error)) << error;
  // makeFilter also returns true when bogoutil is missing and tells so only through error, so the
  // empty string is what shows that the database was made.
  EXPECT_EQ(error, "");
  store::Settings settings = store::defaultSettings();
  // Lowers the threshold to what the loop below teaches. It holds for each kind separately, so two
  // spam messages without two good ones would still give kUntrained.
  settings.filterMinTrained = 2;
  EXPECT_EQ(classify(folder, "cheap pills\n", settings).kind, FilterVerdict::Kind::kUntrained);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(train(folder, "cheap pills casino prize " + std::to_string(i), Training::kSpam,
                    std::chrono::seconds(20), error),
              Trained::kDone)
        << error;
    ASSERT_EQ(train(folder, "the parser fails on arm64 " + std::to_string(i), Training::kGood,
                    std::chrono::seconds(20), error),
              Trained::kDone)
        << error;
  }
  TrainedCounts counts;
  ASSERT_TRUE(readCounts(folder, counts, error));
  EXPECT_EQ(counts, (TrainedCounts{2, 2}));
  FilterVerdict spam = classify(folder, "cheap pills casino\n", settings);
  EXPECT_EQ(spam.kind, FilterVerdict::Kind::kSpam);
  // The score is optional, and dereferencing an empty one is undefined, so its presence is
  // asserted first.
  ASSERT_TRUE(spam.score);
  EXPECT_GT(*spam.score, 0.9);
  FilterVerdict good = classify(folder, "the parser fails\n", settings);
  EXPECT_EQ(good.kind, FilterVerdict::Kind::kGood);
  ASSERT_TRUE(good.score);
  EXPECT_LT(*good.score, 0.1);
  // Words it never saw score bogofilter's robx, 0.52: spam at the default cutoff of 0.5, unsure
  // at a higher one.
  EXPECT_EQ(classify(folder, "zebra quartz\n", settings).kind, FilterVerdict::Kind::kSpam);
  // The ham cutoff stays at 0.45, so a score of 0.52 now falls between the two cutoffs.
  settings.filterSpamCutoff = "0.99";
  EXPECT_EQ(classify(folder, "zebra quartz\n", settings).kind, FilterVerdict::Kind::kUnsure);

  // Not installed: no filter, which is no fault; one that cannot be run is.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.at("nowhere").c_str(), 1);
  // The outcomes under a changed PATH are kept in variables and compared once the old PATH is
  // back.
  FilterVerdict missing = classify(folder, "cheap pills casino\n", settings);
  error.clear();
  Trained missingTrained = train(folder, "x", Training::kSpam, std::chrono::seconds(20), error);
  // Copied because the next training reports its own fault through the same string.
  std::string missingError = error;
  ASSERT_TRUE(store::makeDirs(dir.at("bin")));
  // This file is found through PATH but loses its execute bits below, so starting it fails with a
  // permission error, even for root, instead of counting as not installed.
  ASSERT_TRUE(store::writeFile(dir.at("bin/bogofilter"), "not a program\n", false));
  ::chmod(dir.at("bin/bogofilter").c_str(), 0644);
  ::setenv("PATH", dir.at("bin").c_str(), 1);
  FilterVerdict broken = classify(folder, "cheap pills casino\n", settings);
  Trained brokenTrained = train(folder, "x", Training::kSpam, std::chrono::seconds(20), error);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.kind, FilterVerdict::Kind::kOff);
  EXPECT_EQ(missing.problem, "");
  EXPECT_EQ(missingTrained, Trained::kOff);
  EXPECT_EQ(missingError, "");
  EXPECT_EQ(broken.kind, FilterVerdict::Kind::kFailed);
  EXPECT_EQ(broken.problem,
            "bogofilter could not be started: Permission denied; the post was let through "
            "unjudged");
  EXPECT_EQ(brokenTrained, Trained::kFailed);
  EXPECT_EQ(error,
            "bogofilter could not be started: Permission denied while learning (" + folder + ")");
  ASSERT_TRUE(readCounts(folder, counts, error));
  EXPECT_EQ(counts, (TrainedCounts{2, 2})) << "a training that learnt nothing counts nothing";
}

}  // namespace
}  // namespace vrel::guard
