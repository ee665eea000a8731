// SPDX-License-Identifier: MIT
// The post pipeline's counts: every refusal after admission gives the post's charge back, in the
// window it was taken, so that a visitor refused for the form's or the server's reasons can post
// in the next window; a post held for any reason keeps its charge, so that posts a moderator
// has to read are limited as stored ones are.
#include "guard/post.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "guard/marks.h"
#include "testing/helpers.h"

namespace vrel::guard {
namespace {

constexpr std::int64_t kWindow = 600;

constexpr std::string_view kMark = "markmarkmarkmarkmark";
const std::string kBug = "Crash\nopen\nAnn\ncore\n2027-01-01\ndetails\n";
const std::string kHeld =
    "vrel held 1\nkind comment\nbug 1\nsent 100\naddress -\nmark -\nreason early\n"
    "bytes 30\n\nBo\nmarkmarkmarkmarkmark\nheld\n";

// A refusal after admission, and how the pipeline is to end it.
struct Refused {
  std::string name;
  std::string words;  // the answer given
  std::string bugId;
  bool honeypot = false;
  bool queueFull = false;  // one post waits already, and moderation.max_held is 1
  PostEnd end;
  std::string settings = "captcha.min_seconds = 0\n";  // besides the limits
  bool suspect = false;                                // the comment's mark is a suspect's
  bool counted = false;                                // the post keeps its charge
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class PostCounts : public ::testing::TestWithParam<Refused> {
 protected:
  void SetUp() override {
    const Refused& refused = GetParam();
    site_.put("vrel/settings",
              "captcha.five_field = on\nlimit.comments = 1/600\nlimit.wrong_answers = off\n"
              "moderation.max_held = 1\n" +
                  refused.settings);
    std::string error;
    if (refused.suspect) {
      ASSERT_TRUE(addKnownMark(site_.at("vrel/suspects"), kMark, error)) << error;
    }
    site_.put("vrel/bugs/1", kBug);
    site_.put("vrel/bugs/lastbug", "1\n");
    site_.put("cgi-bin/.keep", "");
    ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(::chdir(site_.at("cgi-bin").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  PostResult post(std::string_view words, std::string_view bugId, bool honeypot, std::int64_t now) {
    site_.put("vrel/captchas/red fox.txt", std::to_string(hash("red fox")));
    CgiRequest request;
    request.env.remoteAddr = "192.0.2.7";
    request.now = now;
    Post one;
    one.action = Action::kComment;
    one.mark = kMark;
    one.answer = {std::string(words), std::nullopt,
                  honeypot ? std::optional<std::string_view>("offer") : std::nullopt};
    one.bugId = bugId;
    one.bugIdValid = !bugId.empty() && bugId.find_first_not_of("0123456789") == bugId.npos;
    one.bytes = [] { return std::string("\nAnn\nmarkmarkmarkmarkmark\na comment\n"); };
    Fd err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return runPost("notepost", request, err.get(), one);
  }

  testing::TempDir site_;
  char cwd_[4096] = {};
};

TEST_P(PostCounts, EachRefusalGivesTheChargeBackInItsWindowAndAHeldPostKeepsIt) {
  const Refused& refused = GetParam();
  // The last second of this window: no answer file is younger, and the next post at + kWindow
  // falls in the next window.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t start = now / kWindow * kWindow + kWindow - 1;
  if (refused.queueFull) site_.put("vrel/held/100-1-1", kHeld);
  PostResult first = post(refused.words, refused.bugId, refused.honeypot, start);
  ASSERT_EQ(first.end, refused.end) << first.response;
  // One comment per window, counted over this window and the one before: the next window's
  // post passes only when the refusal gave its charge back, and in the window it was taken.
  if (refused.queueFull) std::filesystem::remove(site_.at("vrel/held/100-1-1"));
  PostResult next = post("red fox", "1", false, start + kWindow);
  if (refused.counted) {
    EXPECT_EQ(next.end, PostEnd::kRefused) << "a held post is counted";
    return;
  }
  // Stored, or held where the row's settings hold every post: either way let through.
  ASSERT_TRUE(next.end == PostEnd::kStored || next.end == PostEnd::kHeld) << next.response;
  PostResult over = post("red fox", "1", false, start + kWindow);
  EXPECT_EQ(over.end, PostEnd::kRefused) << "the limit itself still holds";
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, PostCounts,
    ::testing::Values(Refused{"wrong_answer", "blue fox", "1", false, false, PostEnd::kWrong},
                      Refused{"bad_bug_id", "red fox", "1x", false, false, PostEnd::kNoBug},
                      Refused{"no_such_bug", "red fox", "9", false, false, PostEnd::kNoBug},
                      Refused{"held_for_no_bug", "red fox", "9", true, false, PostEnd::kNoBug},
                      // The post waiting has no address to give way by.
                      Refused{"queue_full", "red fox", "1", false, true, PostEnd::kHeldFull,
                              "captcha.min_seconds = 0\nmoderation.first_posts = on\n"},
                      Refused{"held_for_honeypot", "red fox", "1", true, false, PostEnd::kHeld,
                              "captcha.min_seconds = 0\n", false, true},
                      Refused{"held_for_haste", "red fox", "1", false, false, PostEnd::kHeld,
                              "captcha.min_seconds = 3600\n", false, true},
                      Refused{"held_as_first_post", "red fox", "1", false, false, PostEnd::kHeld,
                              "captcha.min_seconds = 0\nmoderation.first_posts = on\n", false,
                              true},
                      Refused{"held_as_suspect", "red fox", "1", false, false, PostEnd::kHeld,
                              "captcha.min_seconds = 0\n", true, true}),
    [](const ::testing::TestParamInfo<Refused>& param) { return param.param.name; });

}  // namespace
}  // namespace vrel::guard
