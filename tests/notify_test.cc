// SPDX-License-Identifier: MIT
// vrelctl notify through a real mail path: sendmail is msmtp, which hands each mail over SMTP to
// a loopback server (tests/smtp_maildir.py, aiosmtpd) that keeps it in a Maildir; the mails are
// read back from there and parsed as a mail client parses them.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/utctime.h"
#include "gtest/gtest.h"
#include "guard/guard.h"
#include "guard/held.h"
#include "store/bugfile.h"
#include "store/identity.h"
#include "tests/harness.h"

namespace vrel::testing {
namespace {

constexpr std::string_view kPython = "/usr/bin/python3";
constexpr std::string_view kMsmtp = "/usr/bin/msmtp";
constexpr std::string_view kDigest = "abcdefghijklmnopqrst";
constexpr std::string_view kHead = "Saving loses the title\nopen\nann\ncore\n2027-01-02\nSteps\n";

std::string script() { return std::string(VREL_SOURCE_DIR) + "tests/smtp_maildir.py"; }

// Runs a command line through the shell; returns its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  int status = ::pclose(pipe);
  if (status != 0) out += "(status " + std::to_string(status) + ")";
  return out;
}

class NotifyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(std::string(kMsmtp).c_str(), X_OK) != 0 ||
        shell(std::string(kPython) + " -c 'import aiosmtpd' 2>&1") != "") {
      GTEST_SKIP() << "needs msmtp and python3-aiosmtpd (scripts/packages/mail.txt)";
    }
    ASSERT_EQ(ctl({"init", site.vrel()}).status, 0);
    site.set("site.url", "https://bugs.example.org/");
    site.put("bugs/1", std::string(kHead) + comment("Ann", "It fails"));
    site.put("bugs/lastbug", "1\n");
    startServer();
    writeMsmtprc();
    std::string rc = mail.at("msmtprc");
    wrapper = mail.at("sendmail");
    mail.put("sendmail", "#!/bin/sh\nexec " + std::string(kMsmtp) + " -C " + rc + " \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    site.set("mail.to", "mods@example.org, second@example.net");
    site.set("mail.from", "vrel@bugs.example.org");
    site.set("mail.sendmail", wrapper);
    site.set("mail.every", "0");
  }

  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      ::waitpid(server, &status, 0);
    }
  }

  void startServer() {
    std::string portFile = mail.at("port");
    ::unlink(portFile.c_str());
    std::vector<std::string> args = {std::string(kPython), script(), "serve", mail.at("Maildir"),
                                     portFile};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::access(portFile.c_str(), R_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the SMTP server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port = mail.get("port");
    while (!port.empty() && port.back() == '\n') port.pop_back();
  }

  // msmtp's configuration, for the server's port; msmtp takes it only when no one else may read it.
  void writeMsmtprc() {
    mail.put("msmtprc", "account default\nhost 127.0.0.1\nport " + port +
                            "\nfrom vrel@bugs.example.org\nauth off\ntls off\n");
    ASSERT_EQ(::chmod(mail.at("msmtprc").c_str(), 0600), 0);
  }

  Result ctl(std::vector<std::string> args) { return site.ctl(std::move(args)); }

  Result notify() { return ctl({"notify", site.vrel()}); }

  // Runs notify and expects it to succeed with out on standard output.
  void notifies(const std::string& out) {
    Result result = notify();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, out);
  }

  // What the Maildir holds, as the reader prints it.
  std::string mails() {
    return shell(std::string(kPython) + " " + script() + " read " + mail.at("Maildir"));
  }

  static std::string comment(std::string_view name, std::string_view text) {
    return store::commentRecord(name, kDigest, text);
  }

  void append(std::string_view bug, const std::string& bytes) {
    site.put(bug, *site.get(bug) + bytes);
  }

  void hold(std::string_view reason, std::int64_t sent) {
    guard::HeldPost post;
    post.bug = "1";
    post.sent = sent;
    post.address = "192.0.2.7";
    post.mark = kDigest;
    post.reason = reason;
    post.bytes = comment("Spammer", "buy now");
    guard::HoldOutcome kept = guard::holdPost(site.path("held/"), post, 1000);
    ASSERT_EQ(kept.kept, guard::Kept::kKept) << kept.error;
  }

  // The time of bug's last mail that the mark keeps.
  std::int64_t mailedAt(std::string_view bug) {
    std::string mark = *site.get("notify");
    std::size_t at = mark.find("\nbug " + std::string(bug) + " ");
    std::string line = mark.substr(at + 1, mark.find('\n', at + 1) - at - 1);
    for (std::size_t i = 0; i < 3; ++i) line = line.substr(line.find(' ') + 1);
    return std::stoll(line.substr(0, line.find(' ')));
  }

  Site site;
  TempDir mail;
  pid_t server = 0;
  std::string port;
  std::string wrapper;
};

// The first run records what is there and mails nothing; the next mails the new held posts, the
// new comment and the new bug, each mail valid, its stored text decoded in the headers and the
// body, a title's line break unable to add a header, each bug's mails on the thread of its own
// root; a run with nothing new mails nothing.
TEST_F(NotifyRun, MailsWhatIsNewOnceThroughSmtp) {
  hold(guard::kHeldForHaste, 1799000000);
  notifies("notify: first run: the state is recorded (1 bug, 1 held post); no mail sent\n");
  EXPECT_EQ(mails(), "");

  hold(guard::kHeldForHaste, 1799000001);
  hold(guard::kHeldForLinks, 1799000002);
  std::string first = comment("Ann", "It fails");
  std::string second = comment("Ren\xE9", "Same here &amp;#8217;s \\nsecond line");
  append("bugs/1", second);
  // As notepost leaves it: the record's serial and the time it was stored.
  site.put("records/1",
           store::sidecarText(
               {2,
                {{0, std::nullopt, first.size(), store::recordHash(first)},
                 {1, 1799100000, first.size() + second.size(), store::recordHash(second)}}}));
  site.put("bugs/2",
           "x\r\\nBcc: evil@example.com caf\xE9 &amp;#8217;\nnew\nbob\nui\n"
           "2027-01-03\nLine one\\nLine two\n" +
               comment("Cy", "me too"));
  site.put("bugs/lastbug", "2\n");
  notifies(
      "notify: mailed held posts: 2 new, 3 waiting\n"
      "notify: mailed bug 1: 1 new comment\n"
      "notify: mailed bug 2: new bug, 1 comment\n");
  const std::string to =
      "mods@example.org,second@example.net\n"
      "From: vrel@bugs.example.org\n"
      "To: mods@example.org, second@example.net\n";
  const std::string expected =
      "X-Envelope: 0 vrel@bugs.example.org " + to +
      "Subject: [vrel] 2 posts held for a moderator\n"
      "Content-Type: text/plain; charset=\"UTF-8\"\n"
      "2 new posts are held for a moderator; 3 wait in all.\n"
      "\n"
      "New, by reason:\n"
      "  1  haste\n"
      "  1  links\n"
      "\n"
      "The desk: https://bugs.example.org/cgi-bin/triage\n"
      "On the server: vrelctl held " +
      site.vrel() +
      "\n"
      "----\n"
      "X-Envelope: 1 vrel@bugs.example.org " +
      to +
      "Subject: [vrel] bug 1, 1 new comment: Saving loses the title\n"
      "In-Reply-To: <bug-1@bugs.example.org>\n"
      "References: <bug-1@bugs.example.org>\n"
      "Content-Type: text/plain; charset=\"UTF-8\"\n"
      "Bug 1: Saving loses the title\n"
      "https://bugs.example.org/vrel/bugview.html?id=1\n"
      "\n"
      "Comment 2 by Ren\u00e9, 2027-01-04T22:00:00Z:\n"
      "Same here \u2019s \n"
      "second line\n"
      "----\n"
      "X-Envelope: 2 vrel@bugs.example.org " +
      to +
      "Subject: [vrel] new bug 2: xBcc: evil@example.com caf\u00e9 \u2019\n"
      "In-Reply-To: <bug-2@bugs.example.org>\n"
      "References: <bug-2@bugs.example.org>\n"
      "Content-Type: text/plain; charset=\"UTF-8\"\n"
      "New bug 2, filed 2027-01-03:\n"
      "x Bcc: evil@example.com caf\u00e9 \u2019\n"
      "https://bugs.example.org/vrel/bugview.html?id=2\n"
      "\n"
      "Status: new\n"
      "Component: ui\n"
      "Reporter: bob\n"
      "\n"
      "Line one\n"
      "Line two\n"
      "\n"
      "Comment 1 by Cy, at a time not kept:\n"
      "me too\n"
      "----\n";
  EXPECT_EQ(mails(), expected);
  notifies("notify: nothing new\n");
  EXPECT_EQ(mails(), expected);
}

// Within mail.every of a kind's last mail, what is new for it waits, and goes in the next mail
// once the time is up (here: mail.every set to 0); the second mail of a bug holds only what the
// first did not and names the same thread root.
TEST_F(NotifyRun, EachKindAtMostOncePerEvery) {
  site.set("mail.every", "600");
  notifies("notify: first run: the state is recorded (1 bug, 0 held posts); no mail sent\n");
  append("bugs/1", comment("Bo", "one"));
  hold(guard::kHeldForHaste, 1799000001);
  notifies("notify: mailed held posts: 1 new, 1 waiting\nnotify: mailed bug 1: 1 new comment\n");
  append("bugs/1", comment("Bo", "two"));
  hold(guard::kHeldForFirstPost, 1799000002);
  std::string mark = *site.get("notify");
  std::int64_t heldAt = std::stoll(mark.substr(mark.find("held-mailed ") + 12));
  notifies("notify: held posts: 1 new waits for mail.every (until " + utcText(heldAt + 600) +
           ")\nnotify: bug 1: 1 new comment waits for mail.every (until " +
           utcText(mailedAt("1") + 600) + ")\n");
  site.set("mail.every", "0");
  notifies("notify: mailed held posts: 1 new, 2 waiting\nnotify: mailed bug 1: 1 new comment\n");
  std::string all = mails();
  EXPECT_EQ(all.find("FAULT"), std::string::npos) << all;
  std::size_t last = all.rfind("X-Envelope: 3 ");
  ASSERT_NE(last, std::string::npos) << all;
  EXPECT_EQ(all.substr(last).find("Comment 2 "), std::string::npos);
  EXPECT_NE(all.substr(last).find("Comment 3 by Bo, at a time not kept:\ntwo\n"),
            std::string::npos);
  EXPECT_NE(all.find("\n  1  first-post\n"), std::string::npos);
  std::size_t references = 0;
  for (std::size_t at = 0;
       (at = all.find("References: <bug-1@bugs.example.org>\n", at)) != std::string::npos; ++at) {
    ++references;
  }
  EXPECT_EQ(references, 2u);
}

// A sendmail that fails, or none at all, changes nothing of the mark: notify says which mail
// failed and exits 1, and the next run with a working one sends it.
TEST_F(NotifyRun, AFailingMailServerLosesNothing) {
  notifies("notify: first run: the state is recorded (1 bug, 0 held posts); no mail sent\n");
  append("bugs/1", comment("Bo", "one"));
  std::string mark = *site.get("notify");
  mail.put("failing", "#!/bin/sh\ncat >/dev/null\nexit 1\n");
  ASSERT_EQ(::chmod(mail.at("failing").c_str(), 0755), 0);
  struct Case {
    std::string sendmail;
    std::string why;
  };
  const Case cases[] = {
      {mail.at("failing"), mail.at("failing") + " exited with status 1"},
      {mail.at("missing"), mail.at("missing") + " could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    site.set("mail.sendmail", c.sendmail);
    Result failed = notify();
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "vrelctl: notify: the mail about bug 1 was not sent: " + c.why +
                              "; it and 0 mails after it wait for the next run\n");
    EXPECT_EQ(site.get("notify"), mark);
  }
  ::kill(server, SIGTERM);  // no SMTP server: msmtp fails
  int status = 0;
  ::waitpid(server, &status, 0);
  server = 0;
  site.set("mail.sendmail", wrapper);
  Result refused = notify();
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with(
      "vrelctl: notify: the mail about bug 1 was not sent: " + wrapper + " exited with status "))
      << refused.err;
  EXPECT_EQ(site.get("notify"), mark);
  startServer();
  writeMsmtprc();

  // The first mail goes, the second fails: the mark keeps the first, so the next run sends the
  // second alone.
  site.put("bugs/2", std::string(kHead) + comment("Cy", "two"));
  site.put("bugs/lastbug", "2\n");
  mail.put("once", "#!/bin/sh\nif [ -e " + mail.at("sent") +
                       " ]; then cat >/dev/null; exit 1; fi\n" + ": >" + mail.at("sent") +
                       "\nexec " + wrapper + " \"$@\"\n");
  ASSERT_EQ(::chmod(mail.at("once").c_str(), 0755), 0);
  site.set("mail.sendmail", mail.at("once"));
  Result half = notify();
  EXPECT_EQ(half.status, 1);
  EXPECT_EQ(half.out, "notify: mailed bug 1: 1 new comment\n");
  EXPECT_EQ(half.err, "vrelctl: notify: the mail about bug 2 was not sent: " + mail.at("once") +
                          " exited with status 1; it and 0 mails after it wait for the next run\n");
  site.set("mail.sendmail", wrapper);
  notifies("notify: mailed bug 2: new bug, 1 comment\n");
  notifies("notify: nothing new\n");
  std::string all = mails();
  EXPECT_NE(all.find("Comment 2 by Bo, at a time not kept:\none\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("FAULT"), std::string::npos) << all;
  // Two mails, each once.
  EXPECT_NE(all.find("X-Envelope: 1 "), std::string::npos) << all;
  EXPECT_EQ(all.find("X-Envelope: 2 "), std::string::npos) << all;
  EXPECT_EQ(all.find("Subject: [vrel] bug 1, 1 new comment"),
            all.rfind("Subject: [vrel] bug 1, 1 new comment"));
}

// Mail off is said and touches nothing; a mail setting or a mark that cannot be used is a
// failure that names it, never mail quietly off or a guess.
TEST_F(NotifyRun, OffRefusedAndBrokenMark) {
  site.set("mail.to", "");
  notifies("notify: mail is off (mail.to is empty)\n");
  EXPECT_FALSE(site.exists("notify"));
  site.set("mail.to", "-oQ/tmp/x@example.org");
  std::string settings = *site.get("settings");
  std::int64_t line = 1;
  for (std::size_t at = 0; (at = settings.find('\n', at)) < settings.find("mail.to = -"); ++at) {
    ++line;
  }
  Result refused = notify();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vrelctl: notify: " + site.vrel() + "settings:" + std::to_string(line) +
                             ": mail.to: '-oQ/tmp/x@example.org' is not mail addresses separated "
                             "by commas; the default is used\n");
  site.set("mail.to", "mods@example.org");
  site.put("notify", "vrel-notify 1\nheld-mailed 0\nbug 1 x 0 0 0 0\n");
  Result broken = notify();
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "vrelctl: notify: " + site.vrel() +
                            "notify: line 3: not a line of notify's mark (remove it to start "
                            "afresh)\n");
  EXPECT_EQ(mails(), "");
}

}  // namespace
}  // namespace vrel::testing
