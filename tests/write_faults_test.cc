// SPDX-License-Identifier: MIT
// The fault table of the write paths: each system call that a path makes on the data directory
// (or its archive) is failed once, in turn, and the answer is checked against the files. A
// success must have done all of its work; a failure must say what was done, or that nothing
// was. No answer may claim more than the files show.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/helpers.h"
#include "tests/harness.h"
#include "tests/notepost_forms.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;

// What one run showed.
struct Judged {
  bool falseSuccess = false;  // exit 0 (or the program's success) with the work not all done
  bool named = false;         // a failure whose answer names what was done, or that nothing was
  std::string why;            // for a run that is neither a true success nor named
};

// One write path: how its site is laid out, what is run, the folders whose calls count, and
// how an answer is judged against the files before and after.
struct WritePath {
  std::string name;
  std::function<void(Site&)> lay;
  std::string program;
  std::function<Call(const Site&)> call;
  std::function<std::vector<std::string>(const Site&)> folders;
  std::function<Judged(const Site&, const Result&, const Snapshot& before,
                       const NthCallFault::Seen* failed)>
      judge;
  // A path of many calls is split among several tests, each failing every shards-th call from
  // shard, so that none takes long.
  std::size_t shards = 1;
  std::size_t shard = 0;
};

void PrintTo(const WritePath& path, std::ostream* out) { *out << path.name; }

// Puts the data directory back as snapshot had it.
void putBack(const Site& site, const Snapshot& snapshot) {
  fs::remove_all(site.vrel());
  fs::create_directories(site.vrel());
  for (const auto& [rel, what] : snapshot) {
    if (what == "dir") {
      fs::create_directories(site.path(rel));
    } else if (what.starts_with("link:")) {
      fs::create_symlink(what.substr(5), site.path(rel));
    } else {
      site.put(rel, what.substr(5));
    }
  }
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs tar on archive; returns its output and sets status.
std::string tar(const std::string& args, int& status) {
  std::string out;
  FILE* pipe = ::popen(("tar " + args + " 2>&1").c_str(), "r");
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  status = ::pclose(pipe);
  return out;
}

const std::string kStoredHeld = "held/200-1-1";

// backup: the archive must be gone after a failure that names the failing file, and whole
// after a success: every file of bugs/, held/ and the logs as the site holds them.
// Two sites: bugs/ with a comment and a removed bug; or a bug with held posts, one of them a
// comment whose approval was cut short after it was stored (it stands in bug 1 and is still
// held), which the archive holds once, in the bug.
WritePath backupPath(bool held) {
  WritePath path;
  path.name = held ? "backup_held" : "backup_bugs";
  path.lay = [held](Site& site) {
    Call init;
    init.args = {"init", site.vrel()};
    site.remove("");
    ASSERT_EQ(site.run("vrelctl", init).status, 0);
    // Without the filter's database: bogoutil's start would take most of each run's time.
    site.remove("filter/wordlist.db");
    site.put("filter/counts", "spam 1\ngood 1\n");
    for (const char* title : {"Crash", "Gone"}) {
      Call made;
      made.args = {"new", site.vrel(), "--title", title};
      ASSERT_EQ(site.run("vrelctl", made).status, 0);
      if (held) break;
    }
    if (!held) {
      site.put("bugs/1", site.get("bugs/1").value() + "\nAnn\nmarkmarkmarkmarkmark\nfirst\n");
      Call hidden;
      hidden.args = {"hide-bug", site.vrel(), "2"};
      ASSERT_EQ(site.run("vrelctl", hidden).status, 0);
      return;
    }
    const std::string stored =
        "vrel held 1\nkind comment\nbug 1\nsent 200\naddress -\nmark -\nreason early\n"
        "bytes 32\n\nCy\nmarkmarkmarkmarkmark\nstored\n";
    site.put(kStoredHeld, stored);
    Call approve;
    approve.args = {"approve", site.vrel(), "200-1-1"};
    site.run("vrelctl", approve);
    ASSERT_NE(site.get("bugs/1").value().find("\nstored\n"), std::string::npos);
    site.put(kStoredHeld, stored);
    site.put("held/100-1-1",
             "vrel held 1\nkind comment\nbug 1\nsent 100\naddress -\nmark -\nreason early\n"
             "bytes 30\n\nBo\nmarkmarkmarkmarkmark\nheld\n");
  };
  path.program = "vrelctl";
  path.call = [](const Site& site) {
    Call how;
    how.args = {"backup", site.vrel(), site.root() + "/out.tar"};
    return how;
  };
  path.folders = [](const Site& site) {
    return std::vector<std::string>{site.vrel(), site.root() + "/out.tar"};
  };
  path.judge = [](const Site& site, const Result& result, const Snapshot& before,
                  const NthCallFault::Seen* failed) {
    Judged judged;
    std::string archive = site.root() + "/out.tar";
    bool kept = fs::exists(archive);
    if (result.status != 0) {
      judged.named = !kept && lines(result.err) == 1 &&
                     result.err.starts_with("vrelctl: backup: ") &&
                     (result.err.ends_with("; no archive was left\n") ||
                      result.err.find(": cannot be made: ") != std::string::npos) &&
                     (failed == nullptr || result.err.find(failed->path) != std::string::npos ||
                      result.err.find(": cannot be dumped: bogoutil") != std::string::npos);
      if (!judged.named) judged.why = result.err;
      fs::remove(archive);
      return judged;
    }
    std::string into = site.root() + "/restored/";
    fs::remove_all(into);
    fs::create_directories(into);
    int status = 0;
    std::string out = tar("-C '" + into + "' -xf '" + archive + "'", status);
    for (const auto& [rel, what] : before) {
      bool wanted = rel.starts_with("bugs/") || rel.starts_with("held/") ||
                    rel.starts_with("archive/") || rel.starts_with("records/") || rel == "bans" ||
                    rel == "modlog" || rel == "postlog";
      if (!wanted || !what.starts_with("file:") || rel.ends_with(".lock")) continue;
      if (rel == kStoredHeld) {
        if (fs::exists(into + rel)) {
          judged.falseSuccess = true;
          judged.why += rel + " is in the archive twice; ";
        }
        continue;
      }
      std::ifstream in(into + rel, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in || "file:" + bytes != what) {
        judged.falseSuccess = true;
        judged.why += rel + " missing or changed in the archive; ";
      }
    }
    if (status != 0) {
      judged.falseSuccess = true;
      judged.why += "tar: " + out;
    }
    fs::remove_all(into);
    fs::remove(archive);
    return judged;
  };
  return path;
}

// The data directory as vrelctl init makes it, without the filter's database (bogofilter's
// start would take most of each run's time, and its calls are not the path's), and bug 1.
void initSite(Site& site) {
  Call init;
  init.args = {"init", site.vrel()};
  site.remove("");
  ASSERT_EQ(site.run("vrelctl", init).status, 0);
  site.remove("filter");
  Call made;
  made.args = {"new", site.vrel(), "--title", "Crash"};
  ASSERT_EQ(site.run("vrelctl", made).status, 0);
}

void ctl(const Site& site, std::vector<std::string> args) {
  Result result = site.ctl(std::move(args));
  ASSERT_EQ(result.status, 0) << result.err;
}

// The entries of a snapshot that a run's outcome is judged by: lock files hold nothing, a
// folder made empty (archive/, records/) changes nothing that is shown, and the guard's tables
// of waiting pictures and counts hold no post.
Snapshot judged(Snapshot snapshot) {
  std::erase_if(snapshot, [](const auto& entry) {
    return entry.first.ends_with(".lock") || entry.second == "dir" || entry.first == "waiting" ||
           entry.first == "counters";
  });
  return snapshot;
}

bool holds(const std::string& text, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

// A vrelctl command: a success must have done all of it (done); a failure that changed
// nothing must say so, and one that changed files must name the change (one of named).
WritePath ctlPath(std::string name, std::function<void(Site&)> lay, std::vector<std::string> args,
                  std::function<bool(const Site&)> done, std::vector<std::string> named) {
  WritePath path;
  path.name = std::move(name);
  path.lay = [lay = std::move(lay)](Site& site) {
    initSite(site);
    if (!::testing::Test::HasFatalFailure()) lay(site);
  };
  path.program = "vrelctl";
  path.call = [args = std::move(args)](const Site& site) {
    Call how;
    how.args = {args[0], site.vrel()};
    // "@NAME" stands for the path of a file of the data directory.
    for (auto arg = args.begin() + 1; arg != args.end(); ++arg) {
      how.args.push_back(arg->starts_with('@') ? site.path(arg->substr(1)) : *arg);
    }
    return how;
  };
  path.folders = [](const Site& site) { return std::vector<std::string>{site.vrel()}; };
  path.judge = [done = std::move(done), named = std::move(named)](
                   const Site& site, const Result& result, const Snapshot& before,
                   const NthCallFault::Seen*) {
    Judged verdict;
    const std::string text = result.out + result.err;
    if (result.status == 0) {
      verdict.falseSuccess = !done(site);
      if (verdict.falseSuccess) verdict.why = "exit 0, but the change is not whole";
      return verdict;
    }
    bool unchanged = judged(site.snapshot()) == judged(before);
    verdict.named =
        !result.err.empty() &&
        (unchanged ? holds(text, {"nothing was changed", "nothing changed", "still waits",
                                  "nothing was learnt", "learnt 0 messages"})
                   : holds(text, named));
    if (!verdict.named) {
      verdict.why =
          unchanged ? "nothing changed, and it does not say so" : "the change is not named:";
      Snapshot after = judged(site.snapshot());
      for (const auto& [rel, what] : after) {
        if (before.find(rel) == before.end() || before.at(rel) != what) verdict.why += " " + rel;
      }
      for (const auto& [rel, what] : judged(before)) {
        if (after.find(rel) == after.end()) verdict.why += " -" + rel;
      }
    }
    return verdict;
  };
  return path;
}

const std::string kHeldComment =
    "vrel held 1\nkind comment\nbug 1\nsent 100\naddress -\nmark -\nreason early\n"
    "bytes 30\n\nBo\nmarkmarkmarkmarkmark\nheld\n";
const std::string kMark = "markmarkmarkmarkmark";

bool bugHolds(const Site& site, const std::string& bug, const std::string& text) {
  return site.get("bugs/" + bug).value_or("").find(text) != std::string::npos;
}

std::vector<WritePath> ctlPaths() {
  auto twoComments = [](Site& site) {
    site.put("bugs/1", site.get("bugs/1").value() + "\nAnn\n" + kMark + "\nfirst\n\nBo\n" + kMark +
                           "\nsecond\n");
  };
  const std::vector<std::string> moved = {" hidden",
                                          " restored",
                                          "changed: ",
                                          "the plan stands",
                                          "is planned in",
                                          "(the change itself is made)",
                                          "(the comments moved)"};
  return {
      ctlPath(
          "hide", twoComments, {"hide", "1", "1"},
          [](const Site& site) {
            return !bugHolds(site, "1", "\nfirst\n") && bugHolds(site, "1", "\nsecond\n");
          },
          moved),
      ctlPath(
          "restore",
          [twoComments](Site& site) {
            twoComments(site);
            ctl(site, {"hide", site.vrel(), "1", "1"});
          },
          {"restore", "1", "1"}, [](const Site& site) { return bugHolds(site, "1", "\nfirst\n"); },
          moved),
      ctlPath(
          "set", [](Site&) {}, {"set", "1", "--title", "Renamed"},
          [](const Site& site) { return site.get("bugs/1").value_or("").starts_with("Renamed\n"); },
          {"bug 1:", "changed: ", "the plan stands", "is planned in",
           "(the change itself is made)"}),
      ctlPath(
          "purge",
          [](Site& site) {
            // One comment of the mark in each of two bugs: a fault in the second must name
            // what the first one's rewrite did.
            ctl(site, {"new", site.vrel(), "--title", "Hang"});
            for (const char* bug : {"bugs/1", "bugs/2"}) {
              site.put(bug, site.get(bug).value() + "\nCy\n" + kMark + "\nthird\n");
            }
          },
          {"purge", "--mark", kMark},
          [](const Site& site) {
            return !bugHolds(site, "1", kMark) && !bugHolds(site, "2", kMark);
          },
          {"hid ", "changed: ", "(the change itself is made)", "(the comments moved)"}),
      ctlPath(
          "ban", [](Site&) {}, {"ban", "--address", "192.0.2.0/24"},
          [](const Site& site) {
            return site.get("bans").value_or("").find("192.0.2.0/24") != std::string::npos;
          },
          {"banned ", "the bans are changed", "(the change itself is made)"}),
      ctlPath(
          "approve", [](Site& site) { site.put("held/100-1-1", kHeldComment); },
          {"approve", "100-1-1"},
          [](const Site& site) {
            return bugHolds(site, "1", "\nheld\n") && !site.exists("held/100-1-1");
          },
          {"comment appended to bug 1", "the post is stored", "(the change itself is made)"}),
      ctlPath(
          "reject", [](Site& site) { site.put("held/100-1-1", kHeldComment); },
          {"reject", "100-1-1"}, [](const Site& site) { return !site.exists("held/100-1-1"); },
          {": rejected", "the post is taken out", "taken out, but", "(the change itself is made)"}),
      ctlPath(
          "drop", [](Site& site) { site.put("held/100-1-1", kHeldComment); }, {"drop", "100-1-1"},
          [](const Site& site) { return !site.exists("held/100-1-1"); },
          {": dropped", "taken out, but", "(the change itself is made)"}),
      ctlPath(
          "train",
          [](Site& site) {
            ctl(site, {"init", site.vrel()});  // the filter again, with its database
            site.put("spam.txt", "cheap pills\n");
          },
          {"train", "--spam", "@spam.txt"},
          [](const Site& site) {
            return site.get("filter/counts").value_or("").starts_with("spam 1\n");
          },
          {"learnt 1 message", "the database learnt the text"}),
      ctlPath(
          "sweep", [](Site& site) { site.put("held/100-1-1", kHeldComment); }, {"sweep"},
          [](const Site& site) { return !site.exists("held/100-1-1"); },
          {"dropped ", "removed ", "taken out, but", "(the change itself is made)"}),
  };
}

// Whether a post waits in held/: a 202 is true only then.
bool heldOne(const Site& site) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(site.path("held"), ec)) {
    if (!entry.path().filename().string().starts_with('.')) return true;
  }
  return false;
}

// The sites notepost's comment goes to.
enum class BugState : std::uint8_t {
  kFresh,  // bug 1 as filed: the comment's identity file is made (renamed into records/)
  kHeld,   // the hidden field filled in: the comment goes to held/ (the held file's write)
  kDated,  // bug 1 with a comment and its identity file: the identity line is appended
  kTorn,   // bug 1 ending in a torn record: the piece is set aside in archive/ first
};

// notepost's comment append: a redirect only with the comment in the bug; a failure says the
// comment may stand exactly when it does, and that it was not saved otherwise. A held comment:
// 202 only with it in held/.
WritePath notepostPath(BugState state) {
  const bool honeypot = state == BugState::kHeld;
  WritePath path;
  path.name = state == BugState::kFresh   ? "notepost"
              : state == BugState::kHeld  ? "notepost_held"
              : state == BugState::kDated ? "notepost_dated"
                                          : "notepost_torn";
  path.lay = [state](Site& site) {
    initSite(site);
    site.set("captcha.five_field", "on");
    site.set("captcha.min_seconds", "0");
    site.layAnswer("red fox");
    if (state == BugState::kDated) {
      Call first;
      first.query = form("Bo", "abc", "an+earlier+comment", "red+fox", "1");
      ASSERT_EQ(site.run("notepost", first).out, redirect("1"));
      ASSERT_TRUE(site.exists("records/1"));
      site.layAnswer("red fox");
    }
    if (state == BugState::kTorn) site.put("bugs/1", site.get("bugs/1").value() + "\nBo\nmark");
  };
  path.program = "notepost";
  path.call = [honeypot](const Site&) {
    Call how;
    how.query = form("Ann", "abc", "a+comment+in+a+fault", "red+fox", "1") +
                (honeypot ? "&subject=offer" : "");
    return how;
  };
  path.folders = [](const Site& site) { return std::vector<std::string>{site.vrel()}; };
  path.judge = [state](const Site& site, const Result& result, const Snapshot&,
                       const NthCallFault::Seen*) {
    Judged verdict;
    bool stored = bugHolds(site, "1", "\na comment in a fault\n");
    if (stored && state == BugState::kTorn &&
        site.get("archive/1.torn").value_or("").find("\nBo\nmark") == std::string::npos) {
      verdict.falseSuccess = true;
      verdict.why = "stored, but the torn record is not set aside";
      return verdict;
    }
    if (result.status == 0 && result.out.find("202 Accepted") != std::string::npos) {
      verdict.falseSuccess = stored || !heldOne(site);
      if (verdict.falseSuccess) verdict.why = "answered as held, but held/ does not hold it";
      return verdict;
    }
    if (result.status == 0) {
      verdict.falseSuccess = result.out != redirect("1") || !stored;
      if (verdict.falseSuccess) verdict.why = "answered as stored, but the bug does not hold it";
      return verdict;
    }
    bool maybe = result.out.find("it may have been saved") != std::string::npos;
    verdict.named =
        lines(result.err) >= 1 &&
        (stored ? maybe
                : !maybe && holds(result.out, {"not saved", "Unable to save", "Captcha incorrect",
                                               "busy", "try again later"}));
    if (!verdict.named) verdict.why = stored ? "stored, but not said to be" : "no truthful refusal";
    return verdict;
  };
  return path;
}

// newticket's new bug: a redirect only to a bug that is filed (its file and bugs/lastbug); a
// failure only with nothing filed.
WritePath newticketPath() {
  WritePath path;
  path.name = "newticket";
  path.lay = [](Site& site) {
    initSite(site);
    site.set("captcha.min_seconds", "0");
    site.layPicture(7, "red fox");
  };
  path.program = "newticket";
  path.call = [](const Site&) {
    const std::string body = "title=Faulty&captcha=red+fox&picture=7";
    Call how;
    how.env = {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(body.size())};
    how.input = body;
    return how;
  };
  path.folders = [](const Site& site) { return std::vector<std::string>{site.vrel()}; };
  path.judge = [](const Site& site, const Result& result, const Snapshot&,
                  const NthCallFault::Seen*) {
    Judged verdict;
    bool filed = site.get("bugs/lastbug").value_or("").starts_with("2") &&
                 site.get("bugs/2").value_or("").starts_with("Faulty\n");
    if (result.status == 0 && result.out.find("202 Accepted") != std::string::npos) {
      verdict.falseSuccess = filed || !heldOne(site);
      if (verdict.falseSuccess) verdict.why = "answered as held, but held/ does not hold it";
      return verdict;
    }
    if (result.status == 0) {
      verdict.falseSuccess =
          !filed || result.out.find("Location: ../vrel/bugview.html?id=2") == std::string::npos;
      if (verdict.falseSuccess) verdict.why = "answered as filed, but bug 2 is not";
      return verdict;
    }
    verdict.named =
        !filed && lines(result.err) >= 1 &&
        holds(result.out, {"Unable to save bug!", "Server error", "Captcha", "try again later"});
    if (!verdict.named) verdict.why = filed ? "filed, but answered as not" : "no truthful refusal";
    return verdict;
  };
  return path;
}

// The paths, those of many calls split so that no test runs more than about 80.
std::vector<WritePath> writePaths() {
  std::vector<WritePath> paths = {backupPath(false),
                                  backupPath(true),
                                  notepostPath(BugState::kFresh),
                                  notepostPath(BugState::kHeld),
                                  notepostPath(BugState::kDated),
                                  notepostPath(BugState::kTorn),
                                  newticketPath()};
  for (WritePath& path : ctlPaths()) paths.push_back(std::move(path));
  const std::map<std::string, std::size_t> shards = {
      {"backup_bugs", 2}, {"backup_held", 3}, {"purge", 2}};
  std::vector<WritePath> split;
  for (WritePath& path : paths) {
    auto found = shards.find(path.name);
    path.shards = found == shards.end() ? 1 : found->second;
    for (std::size_t shard = 0; shard < path.shards; ++shard) {
      split.push_back(path);
      split.back().shard = shard;
      if (path.shards == 1) continue;
      std::string& name = split.back().name;
      name.append("_").append(std::to_string(shard + 1)).append("of");
      name.append(std::to_string(path.shards));
    }
  }
  return split;
}

// Files whose writes need no sync: a lock file holds nothing; the logs cost their line only;
// the known marks, the waiting pictures, the counters, the captcha files and the search queue
// only have to outlive a process; bogofilter syncs its own database.
bool unsyncedByDesign(const std::string& path) {
  for (std::string_view end :
       {".lock", "/postlog", "/modlog", "/marks", "/waiting", "/counters", "/filter/wordlist.db"}) {
    if (path.ends_with(end)) return true;
  }
  return path.find("/captchas/") != std::string::npos || path.find("/index/") != std::string::npos;
}

// Returns the durable steps that calls (a whole run's, in order) leave unsynced: a file written
// with no sync of it after, a file renamed or linked into a folder with no sync of that folder
// after. A sync left out of any durable write shows here, where failing calls cannot show it.
std::string unsynced(const std::vector<NthCallFault::Seen>& calls) {
  auto syncedAfter = [&](std::size_t at, const std::string& path) {
    return std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(at) + 1, calls.end(),
                       [&](const NthCallFault::Seen& call) {
                         return (call.call == "fsync" || call.call == "fdatasync") &&
                                call.path == path;
                       });
  };
  std::string missing;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    const NthCallFault::Seen& call = calls[at];
    if (unsyncedByDesign(call.path)) continue;
    std::string needs;
    if (call.call == "write" || call.call == "pwrite64" || call.call == "ftruncate") {
      needs = call.path;
    } else if (call.call.starts_with("rename") || call.call.starts_with("link")) {
      needs = fs::path(call.path).parent_path().string();
    } else {
      continue;
    }
    if (!syncedAfter(at, needs))
      missing += call.call + " " + call.path + " (no sync of " + needs + "); ";
  }
  return missing;
}

class WriteFaults : public ::testing::TestWithParam<WritePath> {};

TEST_P(WriteFaults, EachCallFailedOnceIsAnsweredTruly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the data directory is root's)";
  const WritePath& path = GetParam();
  // The site on a tmpfs where there is one: the calls are the same, but a sync costs nothing,
  // and a path's hundred runs take a second rather than the disk's many.
  std::optional<std::string> tmpdir;
  if (const char* old = std::getenv("TMPDIR")) tmpdir = old;
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  Site site;
  if (tmpdir) {
    ::setenv("TMPDIR", tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  path.lay(site);
  if (HasFatalFailure()) return;
  const Snapshot before = site.snapshot();
  auto runFailing = [&](std::size_t at, std::vector<NthCallFault::Seen>& seen,
                        std::optional<NthCallFault::Seen>& failed) {
    putBack(site, before);
    NthCallFault fault(path.folders(site), at);
    Call how = path.call(site);
    how.inChild = fault.inChild();
    Process process = site.start(path.program, how);
    EXPECT_TRUE(fault.serve());
    Result result = process.wait();
    seen = fault.seen();
    failed = fault.failed();
    return result;
  };
  std::vector<NthCallFault::Seen> calls;
  std::optional<NthCallFault::Seen> none;
  Result clean = runFailing(SIZE_MAX, calls, none);
  Judged first = path.judge(site, clean, before, nullptr);
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_FALSE(first.falseSuccess) << first.why;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(unsynced(calls), "") << path.name;
  if (std::getenv("VREL_FAULT_TRACE") != nullptr) {
    for (const NthCallFault::Seen& call : calls) std::cout << call.call << " " << call.path << "\n";
  }
  std::size_t falseSuccesses = 0;
  std::size_t named = 0;
  std::size_t succeeded = 0;
  std::size_t runs = 0;
  for (std::size_t at = path.shard; at < calls.size(); at += path.shards) {
    ++runs;
    std::vector<NthCallFault::Seen> seen;
    std::optional<NthCallFault::Seen> failed;
    Result result = runFailing(at, seen, failed);
    Judged judged = path.judge(site, result, before, failed ? &*failed : nullptr);
    std::string where = failed ? failed->call + " " + failed->path : "(no call failed)";
    EXPECT_FALSE(judged.falseSuccess)
        << path.name << ": call " << at << " " << where << ": " << judged.why << "\n"
        << result.out << result.err;
    EXPECT_TRUE(result.status == 0 || judged.named)
        << path.name << ": call " << at << " " << where << ": " << judged.why << "\n"
        << result.out << result.err;
    falseSuccesses += judged.falseSuccess ? 1 : 0;
    named += judged.named ? 1 : 0;
    succeeded += result.status == 0 && !judged.falseSuccess ? 1 : 0;
  }
  std::cout << path.name << ": " << runs << " of " << calls.size() << " runs, " << falseSuccesses
            << " false successes, " << named << " failures naming what was done, " << succeeded
            << " whole successes\n";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, WriteFaults, ::testing::ValuesIn(writePaths()),
                         [](const ::testing::TestParamInfo<WritePath>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace vrel::testing
