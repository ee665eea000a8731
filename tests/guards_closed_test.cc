// SPDX-License-Identifier: MIT
// Black-box test of the guards failing closed: in each program that takes visitor input, each
// state file of the guards made to fail its opens (EIO, EACCES, EMFILE) refuses the request for
// now with one line, before anything is stored or handed out; a file that is not there lets the
// request through as it always did.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/cgi.h"
#include "common/hash.h"
#include "gtest/gtest.h"
#include "testing/helpers.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// Every guard on, so that a request reads every state file it has.
const std::string kSettings =
    "limit.captchas = 50/600\nlimit.wrong_answers = 50/600\nlimit.comments = 50/600\n"
    "limit.bugs = 50/600\ncaptcha.max_outstanding = 100\ncaptcha.min_seconds = 0\n";
const std::string kBans = "address - 10.9.0.0/16\n";
const std::string kAddress = "REMOTE_ADDR=192.0.2.5";

std::string repeat(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text;
}

// What a program leaves behind that a visitor could get or see: every file under bugs/,
// captchas/ and held/, and the post log.
std::map<std::string, std::string> traces(const Site& site) {
  std::map<std::string, std::string> files;
  for (const char* dir : {"bugs", "captchas", "held"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(site.path(dir), ec)) {
      const std::string rel = entry.path().string().substr(site.vrel().size());
      files[rel] = site.get(rel).value_or("(folder)");
    }
  }
  if (std::optional<std::string> log = site.get("postlog")) files["postlog"] = *log;
  return files;
}

// A program, the request it is sent, and how its answer looks when it is served.
struct Program {
  std::string name;
  bool atBuildDataDir;  // it reaches the captchas by absolute path
  bool readsWaiting;    // it reads the waiting captchas
  std::function<void(const Site&)> layout;
  std::function<Call(const Site&)> request;
  std::function<bool(const std::string& out)> served;
};

void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

std::vector<Program> programs() {
  auto picture = [](const Site& site) {
    site.put("captchas/7.png", "png");
    site.put("captchas/7.words", "red fox\n");
    site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
  };
  return {
      {"notepost", false, true,
       [picture](const Site& site) {
         site.put("bugs/lastbug", "1");
         site.put("bugs/1", bugFile({"title", "open", "Ann", "ui", "2026-01-01", "details"}));
         picture(site);
       },
       [](const Site&) {
         Call how;
         how.query =
             "name=Ann&id=abc&comment=a+comment+of+some+length&captcha=red+fox&bugid=1&picture=7";
         how.env = {kAddress};
         return how;
       },
       [](const std::string& out) { return out == "Location: ../vrel/bugview.html?id=1\n\n"; }},
      {"newticket", false, true,
       [picture](const Site& site) {
         site.put("bugs/lastbug", "1");
         site.put("bugs/1", bugFile({"title", "open", "Ann", "ui", "2026-01-01", ""}));
         picture(site);
       },
       [](const Site&) {
         Call how;
         how.input = "title=t&captcha=red+fox&picture=7";
         how.env = {kAddress, "REQUEST_METHOD=POST",
                    "CONTENT_TYPE=application/x-www-form-urlencoded",
                    "CONTENT_LENGTH=" + std::to_string(how.input.size())};
         return how;
       },
       [](const std::string& out) {
         return out == "Status: 302 Found\r\nLocation: ../vrel/bugview.html?id=2\r\n\r\n";
       }},
      {"puzzlemint", true, true,
       [](const Site& site) {
         site.put("adj.txt", repeat("red", 400));
         site.put("nouns.txt", repeat("fox", 2700));
         std::filesystem::create_directories(site.path("captchas"));
       },
       [](const Site& site) {
         Call how;
         how.env = {kAddress,
                    "PATH=" + std::string(VREL_SOURCE_DIR) + "tests/stand-in:/usr/bin:/bin",
                    "STANDIN_LOG=" + site.root() + "/convert.log"};
         return how;
       },
       [](const std::string& out) {
         const std::string number = out.substr(std::min(out.size(), kCgiHeader.size()));
         return out.starts_with(kCgiHeader) && !number.empty() &&
                number.find_first_not_of("0123456789") == std::string::npos;
       }},
      {"puzzlevoice", true, false,
       [](const Site& site) {
         site.put("captchas/7.words", "red fox\n");
         site.put("captchas/7.wav", "RIFF audio");  // made before: served as it stands
       },
       [](const Site&) {
         Call how;
         how.query = "n=7";
         how.env = {kAddress, "PATH=/usr/bin:/bin"};
         return how;
       },
       [](const std::string& out) {
         return out.starts_with("Cache-Control: no-store\r\nContent-Length: ") &&
                out.ends_with("\r\n\r\nRIFF audio");
       }},
  };
}

class GuardsClosed : public ::testing::TestWithParam<Program> {};

TEST_P(GuardsClosed, AStateFileThatCannotBeOpenedRefusesAndOnlyItsAbsenceLetsThrough) {
  const Program& program = GetParam();
  struct Case {
    std::string file;
    int error;  // 0: the file is not there and nothing fails
  };
  std::vector<Case> cases;
  for (const std::string file : {"settings", "bans", "counters", "waiting"}) {
    for (int error : {EIO, EACCES, EMFILE}) cases.push_back({file, error});
    cases.push_back({file, 0});
  }
  // The settings and the bans are only read: a failed open that says "not there" is their
  // absence. The counters and the waiting list are made when missing.
  cases.push_back({"settings", ENOENT});
  cases.push_back({"bans", ENOENT});
  for (const Case& c : cases) {
    const std::string what = program.name + " " + c.file + " " +
                             (c.error == 0 ? std::string("absent") : std::strerror(c.error));
    std::unique_ptr<Site> site =
        program.atBuildDataDir ? Site::atBuildDataDir() : std::make_unique<Site>();
    if (!site) GTEST_SKIP() << "the build's data directory lies outside the build folder";
    program.layout(*site);
    site->put("settings", kSettings);
    site->put("bans", kBans);
    if (c.error == 0) site->remove(c.file);
    const std::map<std::string, std::string> before = traces(*site);
    FailedOpen fault("vrel/" + c.file, c.error);
    Call how = program.request(*site);
    Result result;
    if (c.error == 0) {
      result = site->run(program.name, how);
    } else {
      how.inChild = fault.inChild();
      Process process = site->start(program.name, how);
      ASSERT_TRUE(fault.serve()) << what;
      result = process.wait();
    }
    const bool read = c.file != "waiting" || program.readsWaiting;
    if (c.error == 0 || c.error == ENOENT || !read) {
      EXPECT_TRUE(program.served(result.out)) << what << ": " << result.out;
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.status, 0) << what;
      continue;
    }
    EXPECT_GE(fault.failed(), 1) << what;
    EXPECT_EQ(result.out, uncheckedResponse()) << what;
    const std::string step =
        c.file == "settings" || c.file == "bans" ? "cannot be read" : "cannot be opened";
    EXPECT_EQ(result.err, program.name + ": ../vrel/" + c.file + ": " + step + ": " +
                              std::strerror(c.error) + "\n")
        << what;
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(traces(*site), before) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, GuardsClosed, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace vrel::testing
