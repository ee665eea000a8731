// SPDX-License-Identifier: MIT
// Load test: 32 clients drive lighttpd for 20 seconds with a mix of list, page, captcha and
// comment requests; afterwards nothing is lost, doubled or left over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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

constexpr int kClients = 32;
constexpr auto kDuration = std::chrono::seconds(20);
constexpr int kBugs = 5;

// A comment that got the redirect: where it went and what it says.
struct Accepted {
  int bug;
  std::string text;
};

// When the last captcha of some words had been handed out, and when a comment with them was last
// sent and accepted. An answer file may outlive its accepted comment only if a captcha of the
// same words was still being made when that comment was sent, that is, if it was handed out
// after the comment was sent.
struct WordsSeen {
  Clock::time_point lastIssued{};
  Clock::time_point lastAcceptedSent{};
  bool accepted = false;
  int issuedCount = 0;
  int acceptedCount = 0;
};

// What all clients saw, under one lock.
struct Tally {
  std::mutex lock;
  std::vector<Accepted> accepted;
  std::vector<std::string> refused;  // comment texts that got a refusal
  std::map<std::string, WordsSeen> words;
  std::map<std::string, int> requests;
  std::vector<std::string> failures;  // 5xx, unexpected answers, broken exchanges
};

// The words of the captcha pictures, from the stand-in's labels file, one line per picture:
// "<picture path>\t<words>". Read on as the file grows; shared by all clients.
class Labels {
 public:
  explicit Labels(std::string path) : path_(std::move(path)) {}

  // The words of the picture of that number, or "" if the stand-in has not drawn it.
  std::string wordsOf(const std::string& number) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = words_.find(number);
    if (found != words_.end()) return found->second;
    std::ifstream in(path_);
    in.seekg(read_);
    for (std::string line; std::getline(in, line) && !in.eof();) {
      read_ += static_cast<std::streamoff>(line.size() + 1);
      std::size_t tab = line.find('\t');
      std::size_t slash = line.rfind('/', tab);
      if (tab == std::string::npos || slash == std::string::npos) continue;
      std::string picture = line.substr(slash + 1, tab - slash - 1);
      if (picture.ends_with(".png"))
        words_[picture.substr(0, picture.size() - 4)] = line.substr(tab + 1);
    }
    found = words_.find(number);
    return found == words_.end() ? "" : found->second;
  }

 private:
  std::mutex lock_;
  std::string path_;
  std::streamoff read_ = 0;
  std::map<std::string, std::string> words_;
};

std::string plusJoined(std::string words) {
  for (char& c : words) {
    if (c == ' ') c = '+';
  }
  return words;
}

// How often each line stands in text.
std::map<std::string, int> lineTally(const std::string& text) {
  std::map<std::string, int> tally;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) ++tally[line];
  return tally;
}

class Client {
 public:
  Client(int number, const WebServer& server, Labels& labels, Tally& tally)
      : number_(number),
        server_(server),
        labels_(labels),
        tally_(tally),
        random_(static_cast<std::uint32_t>(number)) {}

  void run(Clock::time_point end) {
    while (Clock::now() < end) {
      try {
        step();
      } catch (const std::exception& e) {
        fail(std::string("exchange failed: ") + e.what());
      }
    }
  }

 private:
  void step() {
    int bug = static_cast<int>(random_() % kBugs) + 1;
    switch (random_() % 10) {
      case 0:
      case 1:
        expect("list", server_.get("/cgi-bin/recentfeed"), 200);
        break;
      case 2:
      case 3:
        expect("page", server_.get("/cgi-bin/ticketpage?id=" + std::to_string(bug)), 200);
        break;
      default:
        comment(bug);
        break;
    }
  }

  void comment(int bug) {
    HttpResponse captcha = server_.get("/cgi-bin/puzzlemint");
    Clock::time_point issued = Clock::now();
    if (!expect("captcha", captcha, 200)) return;
    std::string words = labels_.wordsOf(captcha.body);
    if (words.empty()) return fail("no words for captcha " + captcha.body);
    {
      std::lock_guard<std::mutex> hold(tally_.lock);
      WordsSeen& seen = tally_.words[words];
      seen.lastIssued = std::max(seen.lastIssued, issued);
      ++seen.issuedCount;
    }
    // Every tenth post sends a wrong answer, which must be refused.
    bool wrong = random_() % 10 == 0;
    std::string text = "load " + std::to_string(number_) + " " + std::to_string(++sent_);
    std::string body = "name=client" + std::to_string(number_) + "&id=user" +
                       std::to_string(number_) + "&comment=" + plusJoined(text) +
                       "&captcha=" + plusJoined(wrong ? words + "x" : words) +
                       "&bugid=" + std::to_string(bug);
    Clock::time_point posted = Clock::now();
    HttpResponse response = server_.post("/cgi-bin/notepost", body);
    std::lock_guard<std::mutex> hold(tally_.lock);
    ++tally_.requests["comment"];
    if (response.status >= 500)
      return failLocked("comment: status " + std::to_string(response.status));
    if (response.status == 302) {
      if (wrong) return failLocked("a wrong answer was accepted: " + body);
      if (response.header("Location") != "../vrel/bugview.html?id=" + std::to_string(bug)) {
        return failLocked("comment: Location " + response.header("Location").value_or("(none)"));
      }
      tally_.accepted.push_back({bug, text});
      WordsSeen& seen = tally_.words[words];
      seen.accepted = true;
      ++seen.acceptedCount;
      seen.lastAcceptedSent = std::max(seen.lastAcceptedSent, posted);
    } else if (response.status == 200 && response.body == "Captcha incorrect") {
      // Two captchas may draw the same words and share one answer file; the first answer uses
      // it up for both. A wrong answer is always refused.
      tally_.refused.push_back(text);
    } else {
      failLocked("comment: status " + std::to_string(response.status) + " " + response.body);
    }
  }

  bool expect(const std::string& kind, const HttpResponse& response, int status) {
    std::lock_guard<std::mutex> hold(tally_.lock);
    ++tally_.requests[kind];
    if (response.status == status) return true;
    failLocked(kind + ": status " + std::to_string(response.status) + " " + response.body);
    return false;
  }

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(tally_.lock);
    failLocked(what);
  }
  void failLocked(const std::string& what) {
    if (tally_.failures.size() < 20) tally_.failures.push_back(what);
  }

  int number_;
  const WebServer& server_;
  Labels& labels_;
  Tally& tally_;
  std::mt19937 random_;
  int sent_ = 0;
};

TEST(LoadTest, ThirtyTwoClientsForTwentySecondsLoseNothing) {
  std::unique_ptr<Site> site = Site::atBuildDataDir();
  if (!site) GTEST_SKIP() << "the build's data directory lies outside the build folder";
  WebServer::Options options;
  options.standInConvert = true;
  WebServer server(*site, options);
  // All clients share one address, and the per-address limits have tests of their own.
  site->remove("settings");
  for (int bug = 1; bug <= kBugs; ++bug) {
    site->put("bugs/" + std::to_string(bug),
              bugFile({"bug " + std::to_string(bug), "open", "load", "test", "2026-12-22", ""}));
  }
  site->put("bugs/lastbug", std::to_string(kBugs) + "\n");

  Tally tally;
  Labels labels(site->root() + "/stand-in.log.labels");
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  Clock::time_point end = Clock::now() + kDuration;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(i, server, labels, tally));
    threads.emplace_back([&client = *clients.back(), end] { client.run(end); });
  }
  for (std::thread& thread : threads) thread.join();

  std::ostringstream counts;
  for (const auto& [kind, count] : tally.requests) counts << kind << " " << count << "  ";
  std::cout << "requests: " << counts.str() << "accepted comments " << tally.accepted.size()
            << ", refused " << tally.refused.size() << "\n";
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_GT(tally.accepted.size(), 0u);

  // Every bug file is whole by the admin tool's check.
  Call check;
  check.args = {"check", site->vrel()};
  Result checked = site->startPath(programPath("vrelctl"), check).wait();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // Every accepted comment stands exactly once, in its own bug; no refused one stands anywhere.
  std::vector<std::string> bugs;
  std::string all;
  for (int bug = 1; bug <= kBugs; ++bug) {
    bugs.push_back(site->get("bugs/" + std::to_string(bug)).value_or(""));
    all += bugs.back();
  }
  std::vector<std::map<std::string, int>> lines;
  for (const std::string& bytes : bugs) lines.push_back(lineTally(bytes));
  std::map<std::string, int> allLines = lineTally(all);
  std::map<int, std::size_t> perBug;
  for (const Accepted& comment : tally.accepted) {
    EXPECT_EQ(lines[comment.bug - 1][comment.text], 1) << comment.text;
    EXPECT_EQ(allLines[comment.text], 1) << comment.text;
    ++perBug[comment.bug];
  }
  for (const std::string& text : tally.refused) EXPECT_EQ(allLines[text], 0) << text;
  for (int bug = 1; bug <= kBugs; ++bug) {
    std::size_t lineFeeds = std::count(bugs[bug - 1].begin(), bugs[bug - 1].end(), '\n');
    EXPECT_EQ(lineFeeds, 6 + 4 * perBug[bug]) << "bug " << bug;
  }

  // Each captcha admitted one comment at most; every used captcha is gone, unless its words were
  // handed out again after the use.
  for (const auto& [words, seen] : tally.words) {
    EXPECT_LE(seen.acceptedCount, seen.issuedCount) << words;
    if (seen.accepted && site->exists("captchas/" + words + ".txt")) {
      EXPECT_GT(seen.lastIssued, seen.lastAcceptedSent) << "answer file left: " << words;
    }
  }
}

}  // namespace
}  // namespace vrel::testing
