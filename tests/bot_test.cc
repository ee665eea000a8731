// SPDX-License-Identifier: MIT
// The captcha tried as a bot would, through lighttpd serving site/layout: what the picture gives
// away, a second answer to one picture, per-address limits told apart from site-wide ones by
// clients on different loopback addresses, and an oversized body.
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/record.h"
#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tests/webserver.h"

namespace vrel::testing {
namespace {

const std::string kBug = "Bug\nopen\nana\nlist\n2024-01-01\n\n";

// The chunk types of a PNG file, in order; empty when it is no PNG.
std::vector<std::string> pngChunks(const std::string& png) {
  std::vector<std::string> types;
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return types;
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    types.push_back(png.substr(at + 4, 4));
    at += 12 + static_cast<std::size_t>(length);
  }
  return types;
}

class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = Site::atBuildDataDir();
    if (!site) GTEST_SKIP() << "the build's data directory is not inside the build folder";
    site->put("bugs/lastbug", "1\n");
    site->put("bugs/1", kBug);
  }

  // A captcha fetched from the address source: its number, or the whole response.
  HttpResponse fetch(const WebServer& server, const std::string& source) const {
    HttpRequest request;
    request.target = "/cgi-bin/puzzlemint";
    request.source = source;
    return server.request(request);
  }
  HttpResponse post(const WebServer& server, const std::string& source,
                    const std::string& body) const {
    HttpRequest request;
    request.method = "POST";
    request.target = "/cgi-bin/notepost";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = body;
    request.source = source;
    return server.request(request);
  }
  // The words of a picture, as its tie holds them.
  std::string words(const std::string& number) const {
    std::string tie = site->get("captchas/" + number + ".words").value_or("");
    if (!tie.empty()) tie.pop_back();
    return tie;
  }
  static std::string answer(const std::string& captcha, const std::string& number) {
    return "name=bot&id=b&comment=spam&captcha=" +
           std::regex_replace(captcha, std::regex(" "), "+") + "&bugid=1&picture=" + number;
  }
  static void expectTooMany(const HttpResponse& response, const std::string& what) {
    EXPECT_EQ(response.status, 429) << what;
    std::string wait = response.header("Retry-After").value_or("");
    // Up to two windows of 600 s: the events of one count through the next.
    EXPECT_TRUE(std::regex_match(wait, std::regex("[1-9][0-9]{0,3}"))) << what << ": " << wait;
    EXPECT_EQ(response.body, "<p>Too many requests, try again later!") << what;
  }

  std::unique_ptr<Site> site;
};

// ImageMagick's own convert: the served picture carries neither the words nor a time.
TEST_F(BotTest, ThePictureHoldsNoAnswer) {
  if (!std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing";
  WebServer server(*site);
  HttpResponse captcha = fetch(server, "127.0.0.2");
  ASSERT_EQ(captcha.status, 200) << server.log();
  ASSERT_TRUE(std::regex_match(captcha.body, std::regex("[0-9]{1,10}"))) << captcha.body;
  const std::string tie = words(captcha.body);
  ASSERT_FALSE(tie.empty());
  HttpRequest get;
  get.target = "/vrel/captchas/" + captcha.body + ".png";
  get.source = "127.0.0.2";
  HttpResponse picture = server.request(get);
  ASSERT_EQ(picture.status, 200);
  std::vector<std::string> chunks = pngChunks(picture.body);
  ASSERT_FALSE(chunks.empty()) << "no PNG";
  EXPECT_EQ(chunks.back(), "IEND");
  for (const std::string& type : chunks) {
    EXPECT_TRUE(type != "tEXt" && type != "zTXt" && type != "iTXt" && type != "tIME")
        << "the picture holds a " << type << " chunk";
  }
  for (const std::string& word : {tie.substr(0, tie.find(' ')), tie.substr(tie.find(' ') + 1)}) {
    EXPECT_EQ(picture.body.find(word), std::string::npos) << "the picture holds \"" << word << '"';
  }
  // The tie is never served.
  get.target = "/vrel/captchas/" + captcha.body + ".words";
  EXPECT_EQ(server.request(get).status, 403);
}

TEST_F(BotTest, LimitsHoldPerAddressAndOneTryPerPicture) {
  site->put("settings",
            "limit.captchas = 3/600\nlimit.wrong_answers = 2/600\nlimit.comments = 5/3600\n"
            "captcha.min_seconds = 0\n");
  WebServer server(*site, WebServer::Options{.standInConvert = true});
  const std::string bot = "127.0.0.2", other = "127.0.0.3";
  std::vector<std::string> pictures;
  for (int i = 0; i < 3; ++i) {
    HttpResponse captcha = fetch(server, bot);
    ASSERT_EQ(captcha.status, 200) << server.log();
    pictures.push_back(captcha.body);
  }
  std::size_t pictureCount = pictures.size();
  expectTooMany(fetch(server, bot), "a fourth captcha");
  EXPECT_EQ(fetch(server, other).status, 200) << "another address is held back";

  // A wrong answer uses the picture up: the right one after it is refused.
  const std::string first = words(pictures[0]);
  HttpResponse wrong = post(server, bot, answer("blue moon", pictures[0]));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "<p>Captcha words did not match the picture!");
  HttpResponse late = post(server, bot, answer(first, pictures[0]));
  EXPECT_EQ(late.body, "<p>Captcha used already: each picture takes one answer!");
  // Two refused answers: the bot's next wrong answer gets the limit's refusal, its picture used
  // up all the same; a right one is still taken, so that a limit that others' cells filled
  // costs an address only answers that were wrong anyway.
  expectTooMany(post(server, bot, answer("blue moon", pictures[1])), "a third answer, wrong");
  EXPECT_EQ(words(pictures[1]), "");
  const std::string third = words(pictures[2]);
  HttpResponse stored = post(server, bot, answer(third, pictures[2]));
  EXPECT_EQ(stored.status, 302) << stored.body;
  EXPECT_EQ(site->get("bugs/1"), kBug + "\nbot\n" + recordMark(useridhash("b")) + "\nspam\n");
  EXPECT_EQ(pictureCount, 3u);
}

// Over notepost's limit its own refusal answers; over the server's, lighttpd refuses with the
// same text before any program runs, and nothing is spooled or stored.
TEST_F(BotTest, OversizedBodiesGetAWholeRefusal) {
  WebServer server(*site, WebServer::Options{.standInConvert = true});
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{9000, 200}, {16 * 1024 + 1, 413}, {1024 * 1024, 413}};
  for (const Case& c : cases) {
    std::string body = "name=a&id=b&comment=";
    body += std::string(c.size - body.size(), 'x');
    HttpResponse refused = post(server, "127.0.0.4", body);
    EXPECT_EQ(refused.status, c.status) << c.size;
    EXPECT_TRUE(refused.header("Content-Type").value_or("").starts_with("text/html;charset="))
        << c.size;
    EXPECT_EQ(refused.body, "<p>Request too large!") << c.size;
  }
  EXPECT_EQ(site->get("bugs/1"), kBug);
  EXPECT_EQ(server.get("/errors/413.html").status, 403);
}

}  // namespace
}  // namespace vrel::testing
