// SPDX-License-Identifier: MIT
// The shipped Varnish configuration in front of the test site (site/varnish-vrel.vcl, a private
// varnishd on a free loopback port): the readers' answers reach the web server about once per
// max-age whatever the reads, a new comment shows within max-age and a second, and a page's own
// fetch after a post, every writer and every refusal pass the cache, and an answer cut short is
// not kept.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tests/webserver.h"

namespace vrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVarnishd = "/usr/sbin/varnishd";
constexpr const char* kVarnishstat = "/usr/bin/varnishstat";
// The max-age of the test's site, in seconds.
constexpr int kMaxAge = 2;

// Returns the text of the file at path, "" when it cannot be read.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs argv and returns what it printed on standard output.
std::string capture(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) command += "'" + arg + "' ";
  std::string out;
  if (FILE* pipe = ::popen((command + "2>/dev/null").c_str(), "r")) {
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
    ::pclose(pipe);
  }
  return out;
}

class VarnishCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kVarnishd, X_OK) != 0)
      GTEST_SKIP() << "needs varnish (scripts/packages/varnish.txt)";
    server_ = std::make_unique<WebServer>(site_);
    site_.set("cache.max_age", std::to_string(kMaxAge));
    site_.set("proxies", "127.0.0.1");
    site_.put("bugs/lastbug", "1\n");
    site_.put("bugs/1", kBug);
    work_ = site_.root() + ".varnish";
    std::filesystem::create_directories(work_);
    // The shipped configuration with the test server's port in place of 8080.
    std::string vcl = fileText(std::string(VREL_SOURCE_DIR) + "site/varnish-vrel.vcl");
    vcl = std::regex_replace(vcl, std::regex("\\.port = \"8080\""),
                             ".port = \"" + std::to_string(server_->port()) + "\"");
    std::ofstream(work_ + "/vrel.vcl") << vcl;
    port_ = freeLoopbackPort();
    // A fetch cut short is given up after 2 s without a byte, not the web server's keep-alive.
    std::vector<std::string> args = {kVarnishd, "-F",
                                     "-n",      work_,
                                     "-a",      "127.0.0.1:" + std::to_string(port_),
                                     "-f",      work_ + "/vrel.vcl",
                                     "-s",      "malloc,32m",
                                     "-p",      "thread_pools=1",
                                     "-p",      "thread_pool_min=10",
                                     "-p",      "between_bytes_timeout=2"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its messages go to a log of its own, shown when it does not come up.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string log = work_ + "/varnishd.log";
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = ::posix_spawn(&pid_, kVarnishd, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
      try {
        if (get("/vrel/").status == 200) return;
      } catch (const std::runtime_error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "varnishd did not come up:\n" << fileText(log);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }

  HttpResponse get(const std::string& target, const std::string& source = "") {
    HttpRequest request;
    request.target = target;
    request.source = source;
    return httpExchange(port_, request);
  }
  // The requests that varnishd has sent to the web server so far.
  long backendRequests() {
    std::string out = capture({kVarnishstat, "-n", work_, "-1", "-f", "MAIN.backend_req"});
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("MAIN\\.backend_req\\s+([0-9]+)"))) return -1;
    return std::stol(found[1].str());
  }
  // Appends a comment record to bug 1, as a stored comment is.
  void comment(const std::string& text) {
    site_.put("bugs/1", site_.get("bugs/1").value() + "\nann\nmark\n" + text + "\n");
  }

  const std::string kBug = "Crash\nopen\nann\nlist\n2024-05-01\n\n";
  Site site_;
  std::unique_ptr<WebServer> server_;
  std::string work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(VarnishCache, ReadsReachTheServerOncePerMaxAgeAndANewCommentShowsSoon) {
  const long before = backendRequests();
  ASSERT_GE(before, 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(10);
  std::optional<Clock::time_point> posted;
  std::optional<Clock::time_point> shown;
  int reads = 0;
  int stale = 0;  // answers without the comment later than max-age after it was stored
  while (Clock::now() < end) {
    if (!posted && Clock::now() - start > std::chrono::seconds(4)) {
      comment("the new one");
      posted = Clock::now();
    }
    HttpResponse page = get("/cgi-bin/ticketpage?id=1", "127.0.0.2");
    ASSERT_EQ(page.status, 200);
    ++reads;
    if (!posted) continue;
    const bool has = page.body.find("the new one") != std::string::npos;
    if (has && !shown) shown = Clock::now();
    if (!has && Clock::now() - *posted > std::chrono::seconds(kMaxAge)) ++stale;
    if (shown) {
      EXPECT_TRUE(has) << "a fresh answer never goes back to an older one";
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long reached = backendRequests() - before;
  RecordProperty("reads", reads);
  RecordProperty("backend_requests", static_cast<int>(reached));
  EXPECT_GE(reads, 1000);
  EXPECT_LE(reached, static_cast<long>(elapsed / kMaxAge) + 2) << reads << " reads";
  ASSERT_TRUE(shown) << "the new comment never showed";
  EXPECT_LE(std::chrono::duration<double>(*shown - *posted).count(), kMaxAge + 1.0);
  EXPECT_LE(stale, 1);
}

TEST_F(VarnishCache, APostsOwnFetchWritersAndRefusalsPassTheCache) {
  ASSERT_EQ(get("/cgi-bin/ticketpage?id=1").body, kBug);
  comment("just posted");
  // The page's fetch after its own post.
  EXPECT_NE(get("/cgi-bin/ticketpage?id=1&fresh=1234").body.find("just posted"), std::string::npos);
  EXPECT_EQ(get("/cgi-bin/ticketpage?id=1").body, kBug) << "the cached page stays for max-age";
  // A bug above the highest is refused, and the refusal is not kept for the bug filed next.
  EXPECT_EQ(get("/cgi-bin/ticketpage?id=2").body, "Invalid!");
  site_.put("bugs/2", "Second\nopen\n\n\n2024-05-02\n\n");
  site_.put("bugs/lastbug", "2\n");
  EXPECT_EQ(get("/cgi-bin/ticketpage?id=2").body, "Second\nopen\n\n\n2024-05-02\n\n");
  // A writer always reaches its program: two answers in a row are two refusals of their own.
  const long before = backendRequests();
  for (int i = 0; i < 2; ++i) {
    HttpResponse refused = get("/cgi-bin/notepost?name=a&id=b&comment=c&captcha=x&bugid=1");
    EXPECT_EQ(refused.status, 405) << "answers come by POST only";
  }
  EXPECT_EQ(backendRequests() - before, 2);
}

// Through the cache, with site.url left elsewhere: an answer from a page on the cache's address
// is the site's own, a listed proxy's X-Forwarded-Proto is believed, and another site's page is
// refused with the exact bytes of that refusal.
TEST_F(VarnishCache, AnAnswerNamingTheCachesAddressIsTaken) {
  site_.set("site.url", "http://bugs.example.org/");
  const std::string cache = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string origin, proto;
    int status;
    std::string out;
  } cases[] = {
      {"http://" + cache, "", 200, "Captcha incorrect"},
      {"https://" + cache, "https", 200, "Captcha incorrect"},
      {"https://" + cache, "", 403, "<p>Form sent from another site!"},
      {"http://evil.example", "", 403, "<p>Form sent from another site!"},
  };
  for (const Case& c : cases) {
    HttpRequest post;
    post.method = "POST";
    post.target = "/cgi-bin/notepost";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", c.origin}};
    if (!c.proto.empty()) post.headers.emplace_back("X-Forwarded-Proto", c.proto);
    post.body = "name=eve&id=x&comment=hi&captcha=red+cat&picture=7&bugid=1";
    HttpResponse answer = httpExchange(port_, post);
    EXPECT_EQ(answer.status, c.status) << c.origin << " " << c.proto;
    EXPECT_EQ(answer.body, c.out) << c.origin << " " << c.proto;
  }
  EXPECT_EQ(site_.get("bugs/1"), kBug);
}

// A page whose bug file fails to read after the header is shorter than its Content-Length:
// the cache must not keep it, so the next read, within max-age, gets the page.
TEST_F(VarnishCache, AnAnswerCutShortIsNotKept) {
  site_.remove("bugs/1");
  site_.put("bugs/1/inside", "x");  // opens and has a size, but cannot be read
  try {
    HttpResponse cut = get("/cgi-bin/ticketpage?id=1");
    EXPECT_EQ(cut.body, "") << "no byte of the bug file could be read";
  } catch (const std::runtime_error&) {
    // The connection closed short of the length: as cut as an answer can be.
  }
  site_.remove("bugs/1");
  site_.put("bugs/1", kBug);
  EXPECT_EQ(get("/cgi-bin/ticketpage?id=1").body, kBug);
}

}  // namespace
}  // namespace vrel::testing
