// SPDX-License-Identifier: MIT
// Black-box tests of vrelctl: commands, exit statuses, and ids under concurrent use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "gtest/gtest.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

// Runs the built command-line program as a child process and compares its exit status, output
// streams and resulting files with literal expected values. Calls go through the fixture to a
// Site, whose data directory starts without a bug counter, so tests that create or check bugs run
// init first. Expected texts come from tables of cases or from files of the source tree, which the
// helper below reads. Files under test are read back directly, so a wrong message and a wrong
// stored byte both show.
std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(VREL_SOURCE_DIR) + rel, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Takes a full path, unlike Site::get, which takes one relative to the data directory. A file that
// cannot be opened yields an empty string, so a search that expects to find nothing would pass on
// it; the moderators test therefore stats the file first.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The date is taken in UTC through gmtime_r, because the dates that new writes are compared with
// it. The buffer of 16 has room for the ten characters of a date such as 2024-05-01 and the
// closing NUL.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// googletest builds a new fixture object for each test, and the Site is a member of it, so bugs,
// ids and settings made in one test are not seen by the next.
class VrelctlRun : public ::testing::Test {
 protected:
  Result ctl(std::vector<std::string> args, std::string input = "") {
    return site.ctl(std::move(args), std::move(input));
  }
  // vrelctl with the site's data directory after the command.
  Result ctlDir(const std::string& command, std::vector<std::string> rest = {},
                std::string input = "") {
    // The directory goes directly after the command: ctlDir("set", {"1", "--title", "x"}) runs set
    // DIR 1 --title x. The moderator command has add or remove before the directory, so its tests
    // call ctl and place the directory themselves.
    std::vector<std::string> args{command, site.vrel()};
    args.insert(args.end(), rest.begin(), rest.end());
    return ctl(std::move(args), std::move(input));
  }
  // Without init, bugs/lastbug does not exist and new fails; one test below relies on exactly that
  // state.
  Site site;
};

// What the help must name: every command and the options of new.
constexpr const char* kHelpTexts[] = {"init DIR",
                                      "new DIR",
                                      "sweep DIR [--older-than AGE]",
                                      "notify DIR",
                                      "check DIR",
                                      "comments DIR BUG",
                                      "hide DIR BUG N...",
                                      "restore DIR BUG [N...]",
                                      "hide-bug DIR BUG",
                                      "restore-bug DIR BUG",
                                      "ban DIR",
                                      "unban DIR",
                                      "bans DIR",
                                      "moderator add DIR NAME",
                                      "moderator remove DIR NAME",
                                      "moderators DIR",
                                      "purge DIR --mark TEXT",
                                      "set DIR BUG",
                                      "held DIR",
                                      "approve DIR ID...",
                                      "reject DIR ID...",
                                      "train DIR --spam|--good FILE...",
                                      "hide DIR BUG N... [--spam]",
                                      "--title",
                                      "--status",
                                      "--reporter",
                                      "--component",
                                      "--details",
                                      "line 5  the date",
                                      "Exit status"};

// Asking for help succeeds even after an unknown command: frob --help exits 0, while frob with a
// directory is a usage error with status 2 further down.
TEST_F(VrelctlRun, HelpDocumentsEveryCommand) {
  // The list's type is deduced from the element that names its type; the plain braced ones add
  // nothing to the deduction and are converted to it. Without that one explicit vector the loop
  // would not compile.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"help"}, {"-h"}, {"frob", "--help"}}) {
    Result result = ctl(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
    for (const char* text : kHelpTexts) {
      // A substring search, so neither the order of the entries nor the text between them is fixed
      // by this test.
      EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
  }
}

// COMMAND --help prints that command's entry alone (with the moderation log's note for the
// commands that write it), wherever --help stands.
TEST_F(VrelctlRun, CommandHelpIsThatCommandsAlone) {
  // args is the command line and shown lists pieces that must appear in its output. The sweep row
  // puts --help where --older-than expects its value, so help has to be recognised before the
  // option takes it as an age.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"new", site.vrel(), "--help"}, {"new DIR", "--title", "line 5  the date"}},
      {{"new", "-h"}, {"new DIR"}},
      {{"init", "--help"}, {"init DIR"}},
      {{"sweep", site.vrel(), "--older-than", "--help"}, {"sweep DIR [--older-than AGE]"}},
      {{"check", "--help"}, {"check DIR"}},
      {{"backup", "--help"}, {"backup DIR FILE", "mode 0600", "tar -C NEW -xpf FILE"}},
      {{"init", "--help"}, {"init DIR [--owner USER]"}},
      {{"hide", site.vrel(), "1", "--help"}, {"hide DIR BUG N...", "BUG is a bug id", "modlog"}},
      {{"unban", "--help"}, {"unban DIR", "ban DIR", "bans DIR", "modlog"}},
      {{"restore-bug", "--help"}, {"hide-bug DIR BUG, restore-bug DIR BUG"}},
      {{"held", "--help"}, {"held DIR", "oldest first"}},
      {{"approve", site.vrel(), "1-2-3", "--help"}, {"approve DIR ID...", "as good"}},
      {{"reject", "--help"}, {"reject DIR ID...", "as spam"}},
      {{"train", "--help"}, {"train DIR --spam|--good FILE...", "filter.min_trained"}},
  };
  // The complete help is fetched once, as the text in which each command's own entry must be found
  // again.
  std::string whole = ctl({"--help"}).out;
  for (const Case& c : cases) {
    Result result = ctl(c.args);
    EXPECT_EQ(result.status, 0) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    for (const std::string& text : c.shown) {
      EXPECT_NE(result.out.find(text), std::string::npos) << c.args[0] << ": " << text;
    }
    // Another command's entry is not there, and the entry is the one --help prints.
    EXPECT_EQ(result.out.find("purge DIR"), std::string::npos) << c.args[0];
    // These two texts belong to the complete help and to no command in the table. Adding a row for
    // purge would make the check above fail.
    EXPECT_EQ(result.out.find("Exit status"), std::string::npos) << c.args[0];
    // The entry ends at the first blank line. Taking end + 1 characters keeps the line feed of its
    // last line: for "a\nb\n\nnote" end is 3 and the entry is "a\nb\n". What follows the blank
    // line, such as the modlog note, is therefore not compared with the complete help.
    std::size_t end = result.out.find("\n\n");
    std::string entry = end == std::string::npos ? result.out : result.out.substr(0, end + 1);
    EXPECT_NE(whole.find(entry), std::string::npos) << c.args[0];
  }
}

// The version comes from CMake; the Debian changelog must name the same one.
TEST_F(VrelctlRun, VersionIsTheChangelogs) {
  Result result = ctl({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::string changelog = sourceFile("debian/changelog");
  std::string::size_type open = changelog.find('('), close = changelog.find(')');
  // Guards the arithmetic below. The fixed start puts the opening parenthesis at index 5 and rules
  // out a closing one before it, and an unreadable changelog fails here instead of throwing in
  // substr.
  ASSERT_TRUE(changelog.starts_with("vrel (") && close != std::string::npos) << changelog;
  // The version is the text between the first pair of parentheses: in "vrel (1.2)" they stand at 5
  // and 9, so three characters from index 6 are taken.
  EXPECT_EQ(result.out, "vrelctl " + changelog.substr(open + 1, close - open - 1) + "\n");
}

// Every command that --help lists has its entry in the manual page's synopsis.
TEST_F(VrelctlRun, ManualPageHasEveryCommand) {
  std::string help = ctl({"--help"}).out;
  std::string manual = sourceFile("tools/vrelctl.1");
  std::istringstream lines(help);
  std::set<std::string> commands;
  for (std::string line; std::getline(lines, line);) {
    // A command line in the help has two spaces and then a lower-case letter; deeper indentation
    // and options starting with a dash are passed over. The size test comes first so that line[2]
    // exists.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z')
      continue;
    // The name runs to the first space or comma. In "  hide-bug DIR BUG, restore-bug DIR BUG" the
    // space is at 10, which gives the 8 characters of hide-bug; the second command on such a line
    // is not collected. With no space or comma, substr clips the count to the rest of the line.
    std::string name = line.substr(2, line.find_first_of(" ,", 2) - 2);
    if (name == "help") continue;
    commands.insert(name);
  }
  // If the help's layout changed and the parser collected nothing, the loop below would pass
  // without checking a name. Two known commands must be there first.
  EXPECT_TRUE(commands.contains("init") && commands.contains("check")) << help;
  for (const std::string& name : commands) {
    std::string troff;
    // The manual page writes a hyphen as \-, so hide-bug is looked up as hide\-bug. The line feed
    // in the search keeps the entry of hide-bug from counting as one for hide.
    for (char c : name) troff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(".B vrelctl " + troff + "\n"), std::string::npos) << name;
  }
}

// The password is the line given on standard input. Adding a name that exists replaces its
// password, and the listing afterwards still shows ann once.
TEST_F(VrelctlRun, ModeratorsAreAddedListedAndRemoved) {
  std::string path = site.vrel() + "moderators";
  Result added = ctl({"moderator", "add", site.vrel(), "ann"}, "first one\n");
  EXPECT_EQ(added.out, "added moderator ann\n");
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(ctl({"moderator", "add", site.vrel(), "bob.b"}, "two\n").status, 0);
  EXPECT_EQ(ctl({"moderator", "add", site.vrel(), "ann"}, "second\n").out,
            "new password for moderator ann\n");
  EXPECT_EQ(ctlDir("moderators").out, "ann\nbob.b\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear as well: owner may read and write, group may read, others nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  std::string text = fileText(path);
  // The password must not stand in the file as typed. What is stored after the name is a bcrypt
  // hash, whose prefix $2y$11$ gives the variant and a cost of 11.
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_TRUE(text.starts_with("ann:$2y$11$")) << text;
  // err is only the beginning of the expected standard error, as a usage hint may follow it.
  // Status 2 marks a malformed request, such as a name of 33 characters where 32 is the limit;
  // status 1 marks a well-formed one that could not be met, such as removing an unknown name.
  struct Refused {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  } refused[] = {
      {{"moderator", "add", site.vrel(), "a b"},
       "x\n",
       2,
       "vrelctl: moderator: a name is 1 to 32 characters from A-Z a-z 0-9 . _ -\n"},
      {{"moderator", "add", site.vrel(), std::string(33, 'a')},
       "x\n",
       2,
       "vrelctl: moderator: a name is 1 to 32 characters from A-Z a-z 0-9 . _ -\n"},
      {{"moderator", "add", site.vrel(), "eve"},
       "\n",
       2,
       "vrelctl: moderator add: the password is empty\n"},
      {{"moderator", "remove", site.vrel(), "eve"},
       "",
       1,
       "vrelctl: moderator remove: no moderator eve; nothing was changed\n"},
      {{"moderator", "frob", site.vrel(), "eve"},
       "",
       2,
       "vrelctl: moderator: give add or remove, not 'frob'\n"},
  };
  for (const Refused& r : refused) {
    Result result = ctl(r.args, r.input);
    // The name is the fourth argument, so a new row needs at least four or this reads past the end
    // of the vector.
    EXPECT_EQ(result.status, r.status) << r.args[3];
    EXPECT_TRUE(result.err.starts_with(r.err)) << result.err;
  }
  EXPECT_EQ(ctl({"moderator", "remove", site.vrel(), "ann"}).out, "removed moderator ann\n");
  EXPECT_EQ(ctlDir("moderators").out, "bob.b\n");
  EXPECT_EQ(fileText(path).find("ann:"), std::string::npos);
}

// init comes first so that the refusals are about the arguments and the header, not about a
// directory without its files.
TEST_F(VrelctlRun, UsageErrorsExitWithTwoAndChangeNothing) {
  ASSERT_EQ(ctlDir("init").status, 0);
  const std::string dir = site.vrel();
  // message leaves out the program's prefix and the closing hint, which the loop adds. Positions
  // in messages count characters from 1: in "5 €" the sign is character 3 although it takes three
  // bytes. The row with a NUL passes the length 9 explicitly, because a string built from the bare
  // literal would end at the NUL.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{}, "", "a command is needed"},
      {{"frob", dir}, "", "unknown command 'frob'"},
      {{"init"}, "", "init: the data directory DIR is needed"},
      {{"check", "--older-than"}, "", "check: the data directory DIR is needed"},
      {{"init", dir, "more"}, "", "init: unknown option or extra argument 'more'"},
      {{"new", dir, "--colour", "red"}, "", "new: unknown option or extra argument '--colour'"},
      {{"new", dir, "--title"}, "", "new: --title needs a value"},
      {{"new", dir, "--title=a", "--title", "b"}, "", "new: --title is given twice"},
      {{"new", dir, "--title", "two\nlines"}, "", "new: the value of --title holds a line feed"},
      {{"new", dir, "--details", "a\nb"}, "", "new: the value of --details holds a line feed"},
      {{"new", dir}, "1\n2\n3\n4\n5\n6\n7\n", "new: the header has more than six lines"},
      {{"new", dir}, std::string("bad\0byte\n", 9), "new: the header holds a NUL byte"},
      {{"new", dir}, "", "new: the header is empty"},
      {{"new", dir, "--latin1"}, "\n\r\n\n", "new: the header is empty"},
      {{"new", dir, "--latin1=yes", "--title", "t"}, "", "new: --latin1 takes no value"},
      {{"new", dir},
       "t\n\nesc \x1B[31m\n",
       "new: the header holds the control character 0x1B at line 3, character 5"},
      {{"new", dir, "--title", "5 \xE2\x82\xAC"},
       "",
       "new: the value of --title holds U+20AC \"\xE2\x82\xAC\" at character 3, which is not in "
       "ISO-8859-1"},
      {{"new", dir, "--title", "caf\xE9"},
       "",
       "new: the value of --title is not UTF-8: the byte 0xE9 at character 4; give --latin1 if "
       "the text is ISO-8859-1 already"},
      {{"new", dir, "--latin1", "--reporter", "a\x9B\x62"},
       "",
       "new: the value of --reporter holds the control character 0x9B at character 2"},
      {{"sweep", dir, "--older-than", "10x"},
       "",
       "sweep: --older-than '10x' is not an age (seconds, or digits and s, m, h or d, as 90m or "
       "30d)"},
      {{"sweep", dir, "--older-than", "0"},
       "",
       "sweep: --older-than '0' is not an age (seconds, or digits and s, m, h or d, as 90m or "
       "30d)"},
  };
  // Taken after init, so that any file a refused call adds, alters or removes makes the comparison
  // at the end fail.
  auto before = site.snapshot();
  for (const Case& c : cases) {
    // The first row has no arguments at all, so args[0] may not be read without this test.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    Result result = ctl(c.args, c.input);
    EXPECT_EQ(result.status, 2) << shown << " " << c.message;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, "vrelctl: " + c.message + "\nSee vrelctl --help.\n") << shown;
  }
  EXPECT_EQ(site.snapshot(), before);
}

TEST_F(VrelctlRun, InitWritesTheShippedWordLists) {
  site.remove("");
  Result result = ctlDir("init");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  std::string adjectives = sourceFile("data/adj.txt");
  // sourceFile gives an empty string for a file it cannot read, and an empty list written by init
  // would then compare equal.
  ASSERT_FALSE(adjectives.empty());
  EXPECT_EQ(site.get("adj.txt"), adjectives);
  EXPECT_EQ(site.get("nouns.txt"), sourceFile("data/nouns.txt"));
  // The file holds the highest id given so far; 0 makes the first bug number 1.
  EXPECT_EQ(site.get("bugs/lastbug"), "0\n");
  EXPECT_TRUE(site.exists("captchas"));
  EXPECT_EQ(ctlDir("check").status, 0);
}

// The feed's links are made from site.url: check warns (exit 0) while it is still this machine.
TEST_F(VrelctlRun, CheckWarnsWhileTheSiteUrlIsLoopback) {
  ASSERT_EQ(ctlDir("init").status, 0);
  struct Case {
    std::string url;
    bool warned;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},     {"http://localhost/", true},
      {"https://127.1.2.3/bugs/", true},    {"http://[::1]:8080/", true},
      {"https://bugs.example.org/", false}, {"http://127.0.0.1.example.org/", false},
      {"http://192.0.2.7/", false},
  };
  // The original text is kept and each case edits a copy of it. That way the offsets at and end
  // stay right although the addresses differ in length.
  std::string settings = site.get("settings").value_or("");
  std::string::size_type at = settings.find("site.url = ");
  ASSERT_NE(at, std::string::npos) << settings;
  // end points at the line feed, which stays in place, so only the one setting's line is replaced.
  std::string::size_type end = settings.find('\n', at);
  for (const Case& c : cases) {
    std::string text = settings;
    text.replace(at, end - at, "site.url = " + c.url);
    site.put("settings", text);
    Result result = ctlDir("check");
    EXPECT_EQ(result.status, 0) << c.url;
    // The expected text is compared whole. The owner warning is expected in both branches, and the
    // address warning comes before it. Warnings leave the exit status at 0.
    EXPECT_EQ(result.out, c.warned ? "warning: " + site.vrel() + "settings: site.url is " + c.url +
                                         ", a loopback address; site.url is used only for the "
                                         "links of the feeds and of notify's mails, which lead "
                                         "nowhere for their readers until it names the site's "
                                         "address\n" +
                                         ownerWarning(site.vrel())
                                   : ownerWarning(site.vrel()))
        << c.url;
  }
}

TEST_F(VrelctlRun, NewFromStandardInput) {
  ASSERT_EQ(ctlDir("init").status, 0);
  // The stored header has six lines whatever was typed: "Only a title" gets its missing line feed
  // and five empty lines. Unlike the form with options, standard input gets no default status or
  // date. A carriage return before the line feed is dropped, and UTF-8 é (C3 A9) becomes the
  // single byte E9.
  struct Case {
    std::string input;
    std::string file;
  } cases[] = {
      {"Crash on start\nopen\nana\nlist\n2024-01-01\nIt crashes.\n",
       "Crash on start\nopen\nana\nlist\n2024-01-01\nIt crashes.\n"},
      {"Only a title", "Only a title\n\n\n\n\n\n"},
      {"\n\nana\n", "\n\nana\n\n\n\n"},
      {"caf\xC3\xA9\r\n", "caf\xE9\n\n\n\n\n\n"},
  };
  int id = 0;
  for (const Case& c : cases) {
    Result result = ctlDir("new", {}, c.input);
    // init left the counter at 0 and the calls run one after another, so the nth case must get id
    // n.
    ++id;
    EXPECT_EQ(result.status, 0) << c.input << result.err;
    EXPECT_EQ(result.out, std::to_string(id) + "\n") << c.input;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(site.get("bugs/" + std::to_string(id)), c.file) << c.input;
    EXPECT_EQ(site.get("bugs/lastbug"), std::to_string(id) + "\n");
  }
  Result checked = ctlDir("check");
  EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST_F(VrelctlRun, NewFromOptionsUsesTheDocumentedLayout) {
  ASSERT_EQ(ctlDir("init").status, 0);
  // The date is read before and after the call, since midnight UTC may fall between; either one is
  // accepted as the stored date.
  std::string before = today();
  Result result = ctlDir("new", {"--title", "Crash on start", "--reporter=ana", "--component",
                                 "list", "--details", "Steps:\\n1. open"});
  std::string after = today();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "1\n");
  std::string file = site.get("bugs/1").value_or("");
  // The C++ literal holds a backslash and the letter n, not a line feed, and these two characters
  // are stored unchanged. A backslash before another letter is stored as &#92;, as the test of
  // typed markup shows.
  EXPECT_TRUE(file == "Crash on start\nopen\nana\nlist\n" + before + "\nSteps:\\n1. open\n" ||
              file == "Crash on start\nopen\nana\nlist\n" + after + "\nSteps:\\n1. open\n")
      << file;
  result = ctlDir("new", {"--status", "fixed"});
  EXPECT_EQ(result.out, "2\n");
  // The title and the reporter stay empty when not given. The eight characters compared are the
  // empty title, "fixed" with its line feed and the empty reporter; the rest, which includes the
  // day's date, is left out.
  EXPECT_EQ(site.get("bugs/2").value_or("").substr(0, 8), "\nfixed\n\n");
}

// The terminal's UTF-8 is stored as ISO-8859-1; --latin1 takes bytes as they are. Either way
// check finds nothing in what new wrote.
TEST_F(VrelctlRun, NewStoresIsoLatin1) {
  ASSERT_EQ(ctlDir("init").status, 0);
  site.set("site.url", "https://bugs.example.org/");  // check warns of the loopback default
  // The row with C0, FF and A0 tries characters near the ends of the printable upper half of
  // ISO-8859-1. The e of Straße is written \x65 because a hex escape takes as many hex digits as
  // follow, so a plain e would be read as part of \xDF.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string title;
  } cases[] = {
      {{"--title", "Caf\xC3\xA9 crashes"}, "", "Caf\xE9 crashes"},
      {{"--latin1", "--title", "Caf\xE9 crashes"}, "", "Caf\xE9 crashes"},
      {{"--title", "\xC3\x80 \xC3\xBF \xC2\xA0"}, "", "\xC0 \xFF \xA0"},
      {{}, "Stra\xC3\x9F\x65\n", "Stra\xDF\x65"},
      {{"--latin1"}, "Stra\xDF\x65\n", "Stra\xDF\x65"},
  };
  int id = 0;
  for (const Case& c : cases) {
    Result result = ctlDir("new", c.args, c.input);
    ++id;
    EXPECT_EQ(result.status, 0) << c.title << result.err;
    EXPECT_EQ(result.err, "") << c.title;
    std::string file = site.get("bugs/" + std::to_string(id)).value_or("");
    EXPECT_EQ(file.substr(0, file.find('\n')), c.title);
  }
  Result checked = ctlDir("check");
  EXPECT_EQ(checked.status, 0) << checked.out;
  // With site.url pointing elsewhere only the owner warning may remain; a title stored as UTF-8
  // would add a line here.
  EXPECT_EQ(checked.out, ownerWarning(site.vrel()));
}

// Standard input on a terminal: new says what it waits for, on standard error, and then takes
// the lines typed up to Ctrl-D. Standard input is a pseudo-terminal whose other end holds the
// typed text.
TEST_F(VrelctlRun, NewOnATerminalSaysWhatItWaitsFor) {
  ASSERT_EQ(ctlDir("init").status, 0);
  Call how;
  how.args = {"new", site.vrel()};
  // Runs in the child before the exec, so the terminal is in place as descriptor 0 when vrelctl
  // starts. A failed step leaves with its own status, 120 to 122, which the status check below
  // then shows. _exit is used because exit would run the parent's handlers and flush its copied
  // buffers.
  how.inChild = [] {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened only after grantpt and unlockpt. O_NOCTTY keeps the
    // pseudo-terminal from becoming the controlling terminal.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(120);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0 || dup2(slave, 0) != 0) _exit(121);
    // Byte 04 is Ctrl-D. It comes right after a line feed, where the terminal reports end of
    // input; in the middle of a line it would only hand over the characters typed so far. The
    // write leaves out the literal's closing NUL.
    const char typed[] = "Typed title\nopen\n\x04";
    if (write(master, typed, sizeof typed - 1) != static_cast<ssize_t>(sizeof typed - 1)) {
      _exit(122);
    }
    // The master stays open through the exec, so that the terminal is not hung up.
  };
  Result result = site.run("vrelctl", how);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err,
            "Type the bug header: up to six lines (title, status, reporter, component, date, "
            "details), then Ctrl-D.\n");
  EXPECT_EQ(site.get("bugs/1"), "Typed title\nopen\n\n\n\n\n");

  // Not a terminal: no prompt.
  result = ctlDir("new", {}, "piped\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "2\n");
}

TEST_F(VrelctlRun, TwentyConcurrentCallsGetIdsOneToTwenty) {
  ASSERT_EQ(ctlDir("init").status, 0);
  // The processes are all started before the first wait, so that their calls overlap and compete
  // for the counter.
  std::vector<Process> running;
  for (int i = 0; i < 20; ++i) {
    Call how;
    how.args = {"new", site.vrel()};
    how.input = "bug of caller " + std::to_string(i) + "\n";
    running.push_back(site.start("vrelctl", how));
  }
  std::set<int> ids;
  for (int i = 0; i < 20; ++i) {
    Result result = running[i].wait();
    ASSERT_EQ(result.status, 0) << result.err;
    // Ids may come in any order, so the number a caller prints is used to look up the file, which
    // must hold that caller's own title. This ties the answer to the bug actually written.
    int id = std::stoi(result.out);
    EXPECT_EQ(result.out, std::to_string(id) + "\n");
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
    EXPECT_EQ(site.get("bugs/" + std::to_string(id)),
              "bug of caller " + std::to_string(i) + "\n\n\n\n\n\n");
  }
  // Twenty distinct ids with a lowest of 1 and a highest of 20 leave no gap. The checks after it
  // make sure that no further bug and no temporary file is left behind.
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 20);
  EXPECT_EQ(site.get("bugs/lastbug"), "20\n");
  EXPECT_FALSE(site.exists("bugs/21"));
  EXPECT_FALSE(site.exists("bugs/newbug.tmp"));
  EXPECT_FALSE(site.exists("bugs/lastbug.tmp"));
  EXPECT_EQ(ctlDir("check").status, 0);
}

// Markup typed into new and set is stored as notepost stores the same text in a comment, so
// that no page serves it as markup.
TEST_F(VrelctlRun, NewAndSetStoreTextAsNotepostDoes) {
  ASSERT_EQ(ctlDir("init").status, 0);
  site.remove("settings");  // notepost takes the five-field form, as it always did
  const std::string typed = "<script>alert(\"x\")</script> & 'y' C:\\dir &#8238;";
  std::string sent;
  // Percent-encodes everything but letters and digits for the query: '<' is 3C, so hex[3] and
  // hex[12] give %3C. The unsigned type keeps the shift and isalnum in range for bytes above 7F.
  for (unsigned char c : typed) {
    const char* hex = "0123456789ABCDEF";
    sent += std::isalnum(c) ? std::string(1, static_cast<char>(c))
                            : std::string{'%', hex[c >> 4], hex[c & 15]};
  }
  // The ampersand is escaped even where it begins a character reference: &#8238; becomes
  // &amp;#8238; and is shown as text instead of acting as the character it names.
  const std::string stored =
      "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39; C:&#92;dir &amp;#8238;";
  Result made = ctlDir(
      "new", {"--title", typed, "--reporter", typed, "--component", typed, "--details", typed});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string header = site.get("bugs/1").value_or("");
  EXPECT_EQ(header,
            stored + "\nopen\n" + stored + "\n" + stored + "\n" + today() + "\n" + stored + "\n");
  // notepost must find the answer to its picture: a file named after the phrase and holding the
  // phrase's hash. The + in captcha=red+fox stands for the space.
  site.put("captchas/red fox.txt", std::to_string(hash("red fox")));
  Call post;
  post.query = "name=Ann&id=abc&comment=" + sent + "&captcha=red+fox&bugid=1";
  ASSERT_EQ(site.run("notepost", post).status, 0);
  const std::string file = site.get("bugs/1").value_or("");
  ASSERT_TRUE(file.ends_with("\n")) << file;
  // Cuts out the last line. The search starts before the final line feed and so finds the one that
  // ends the line above: in "a\nb\n" it starts at 2, finds 1 and leaves "b\n".
  const std::string comment = file.substr(file.rfind('\n', file.size() - 2) + 1);
  EXPECT_EQ(comment, stored + "\n");
  Result set = ctlDir("set", {"1", "--title", typed + "!", "--status", "<b>"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The 12 characters after the title are "!" and a line feed (2), the nine of &lt;b&gt; and a
  // line feed.
  EXPECT_EQ(site.get("bugs/1").value_or("").substr(0, stored.size() + 12),
            stored + "!\n&lt;b&gt;\n");
}

TEST_F(VrelctlRun, NewReportsAFailedStepWithTheFile) {
  // init is left out on purpose, so the counter file is missing. This is a failed step and not a
  // usage error: the status is 1, and the message names the file and the system's reason without
  // pointing to --help.
  Result result = ctlDir("new", {"--title", "t"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, site.vrel() +
                            "bugs/lastbug: cannot be read (vrelctl init makes it): No such file "
                            "or directory\n");
  EXPECT_FALSE(site.exists("bugs/1"));
}

// An AGE is a unit's count or bare seconds, as for ban --for.
TEST_F(VrelctlRun, SweepExpiresOldCaptchas) {
  ASSERT_EQ(ctlDir("init").status, 0);
  // Three spellings of one hour. The files are put again in each round because the sweep before
  // removed two of them.
  for (std::string age : {"1h", "3600", "60m"}) {
    site.put("captchas/1038914061.png", "png");
    site.put("captchas/red fox.txt", "1038914061");
    site.put("captchas/55.png", "new");
    // Two hours back is past the one-hour limit. Access and modification times are both set, while
    // 55.png keeps the present time and has to survive.
    std::time_t old = std::time(nullptr) - 2 * 3600;
    utimbuf times{old, old};
    ASSERT_EQ(utime(site.path("captchas/1038914061.png").c_str(), &times), 0);
    ASSERT_EQ(utime(site.path("captchas/red fox.txt").c_str(), &times), 0);
    Result result = ctlDir("sweep", {"--older-than", age});
    EXPECT_EQ(result.status, 0) << age << result.err;
    EXPECT_EQ(result.out + result.err, "") << age;
    EXPECT_FALSE(site.exists("captchas/1038914061.png")) << age;
    EXPECT_FALSE(site.exists("captchas/red fox.txt")) << age;
    EXPECT_TRUE(site.exists("captchas/55.png")) << age;
  }
}

TEST_F(VrelctlRun, CheckPrintsOneLinePerProblem) {
  ASSERT_EQ(ctlDir("init").status, 0);
  site.set("site.url", "https://bugs.example.org/");  // check warns of the loopback default
  ASSERT_EQ(ctlDir("new", {"--title", "fine"}).status, 0);
  Result result = ctlDir("check");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, ownerWarning(site.vrel()));

  site.put("bugs/lastbug", "3\n");
  site.put("bugs/2", "t\ns\nr\nc\nd\n\n\nname\nnot a digest\ncomment\n");
  result = ctlDir("check");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, site.vrel() +
                            "bugs/2:9: the digest is not 20 characters from space to \"{\"\n" +
                            site.vrel() + "bugs/3: missing, although bugs/lastbug holds 3\n" +
                            ownerWarning(site.vrel()));

  // What an older new stored from a UTF-8 terminal, and a comment that carries terminal
  // sequences.
  site.put("bugs/lastbug", "2\n");
  site.put("bugs/2",
           "Caf\xC3\xA9 crashes\nopen\n\n\n2024-01-01\n\n\nana\n"
           "G2lL0IiVpjue*.-{-#?\\\n\x1B]0;owned\x07\n");
  result = ctlDir("check");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            site.vrel() +
                "bugs/2:1: the bytes 0xC3 0xA9 look like UTF-8 text, but bug files are "
                "ISO-8859-1 text\n" +
                site.vrel() +
                "bugs/2:10: control character 0x1B, which a terminal showing the file would act "
                "on\n" +
                ownerWarning(site.vrel()));
}

}  // namespace
}  // namespace vrel::testing
