// SPDX-License-Identifier: MIT
// vrelctl notify: the mails to the moderators, worked out from the stored state against the mark.
#include "tools/notify.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "common/command.h"
#include "common/entities.h"
#include "common/latin1.h"
#include "common/text.h"
#include "common/utctime.h"
#include "guard/held.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/mail.h"

namespace vrel::admin {
namespace {

// Compares the bugs and held posts now on disk with a saved mark, plans one mail for the held
// queue and one per changed bug, and hands them to the sendmail program. notify drives it: it
// reads the settings, locks and parses the mark, builds a second mark while collecting plans and
// waits, then sends. A plan carries the mark state that becomes true once it is sent, and notify
// copies that state over only on success. Whatever fails or waits keeps its old state, so the next
// run finds the same news again. The new mark is written once, after the last send.
constexpr std::string_view kNotifyHelp = R"(  notify DIR
              Mails mail.to of DIR/settings what happened since the last run: one mail about
              the posts newly held for a moderator (counts by reason, a link to the desk) and
              one per bug with a new bug or new comments (title, details, the comments' text),
              each kind at most once per mail.every (what comes meanwhile waits for the next).
              Each mail goes to mail.sendmail -i -t; the mark DIR/notify moves only after that
              exits 0, so a missing or failing mail server loses nothing: notify exits 1 and
              the next run sends it. The first run (no mark) records what is there and sends
              nothing. With mail.to empty it says that mail is off. Run it from cron, or let
              the timer vrel-notify.timer run it every minute.
)";

constexpr std::string_view kMarkHead = "vrel-notify 1";
// The site's addresses below site.url: a bug's page (followed by the id) and the moderators'
// desk.
constexpr std::string_view kBugPage = "vrel/bugview.html?id=";
// Like kBugPage, this is joined to site.url with nothing in between, so the slash before it has to
// come from the setting.
constexpr std::string_view kDeskPage = "cgi-bin/triage";
constexpr std::string_view kSubjectTag = "[vrel]";
// Most comments that one mail shows; the rest are counted, and the page has them.
constexpr std::size_t kMostComments = 50;
// Counts for each mail on its own; the mark's lock stays held while sendmail runs, so a slow mail
// server also holds up a second notify.
constexpr std::chrono::seconds kSendmailTimeout{60};
constexpr mode_t kMarkMode = 0600;

// ---- The mark's text.

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" is taken, while "", "12x", " 12" and a value too large
  // for T are refused. A minus sign passes only where T is signed.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Splits at single spaces, so "a  b" gives three parts with an empty one in the middle, and a
// doubled space in the mark makes the count of parts wrong. The parts are views into line and must
// not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> parts;
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    parts.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return parts;
}

// The caller has already matched parts[0]. The seven parts are that word, the id, next, mailed,
// and the file's inode, size and mtime, in the order that notifyMarkText writes them.
bool parseBugLine(const std::vector<std::string_view>& parts, NotifyMark& mark) {
  std::int64_t id = 0;
  BugMark bug;
  if (parts.size() != 7 || !parseNumber(parts[1], id) || id < 1 ||
      !parseNumber(parts[2], bug.next) || !parseNumber(parts[3], bug.mailed) ||
      !parseNumber(parts[4], bug.file.inode) || !parseNumber(parts[5], bug.file.size) ||
      !parseNumber(parts[6], bug.file.mtimeNs)) {
    return false;
  }
  // emplace does not replace an entry, so a second line for the same id returns false and the mark
  // is refused instead of one line silently winning.
  return mark.bugs.emplace(id, bug).second;
}

// ---- What is stored now.

// Returns stored text as the pages show it, in UTF-8, with its line breaks; other controls
// dropped.
std::string shownUtf8(std::string_view stored) {
  std::string out;
  for (char32_t c : shownText(stored)) {
    // Besides the line feed and the tab, this drops the codes below 0x20 and those from 0x7f to
    // 0x9f, so a carriage return or an escape character never reaches the mail.
    if (c == '\n' || c == '\t' || (c >= 0x20 && (c < 0x7f || c > 0x9f))) appendUtf8(out, c);
  }
  return out;
}

// Returns stored text shown on one line: its line breaks as spaces.
std::string oneLine(std::string_view stored) {
  std::string text = shownUtf8(stored);
  // Working byte by byte is sound in UTF-8, because each byte of a multi-byte character is 0x80 or
  // above and cannot be mistaken for a line feed.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The host of site.url as a Message-ID's right side; else mail.from's domain.
std::string mailHost(const store::Settings& settings) {
  std::string_view url = settings.siteUrl;
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view host = url.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    // Peels the host out of the URL from the outside in: the path is already cut, then a user part
    // up to the last "@" goes, then a port from the first ":". What is left, such as "Desk:8080"
    // turned into "desk", counts only if it would pass as the right side of a mail address.
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, host.find(':'));
    std::string lower;
    for (char c : host) lower += toLower(c);
    if (store::isMailAddress("x@" + lower)) return lower;
  }
  return settings.mailFrom.substr(settings.mailFrom.find('@') + 1);
}

// One per run, passed to each step that makes a mail. notify fills it by position, so the order of
// the fields matters there.
struct Context {
  std::string dir;
  store::Settings settings;
  std::int64_t now = 0;
  std::string host;
  std::uint64_t sent = 0;  // mails made so far, for their ids
  std::string random;      // of this run, for ids unique across machines
};

std::string messageId(Context& context) {
  // The counter goes up with each id, so two mails of one run differ even though time, process and
  // random part are the same. It counts mails planned, including those that are never sent.
  return "<vrel." + std::to_string(context.now) + "." + std::to_string(::getpid()) + "." +
         std::to_string(context.sent++) + "." + context.random + "@" + context.host + ">";
}

std::string runRandom() {
  unsigned char bytes[8] = {};
  std::string text;
  // GRND_NONBLOCK makes the call fail rather than wait when the system has no randomness yet, as
  // early in boot. The ids then end in "0" and rely on time, process id and counter.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) return "0";
  constexpr std::string_view kHex = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa3 becomes "a3", and eight bytes give 16 digits.
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

Mail baseMail(Context& context) {
  Mail mail;
  mail.from = context.settings.mailFrom;
  mail.to = context.settings.mailTo;
  mail.date = context.now;
  mail.messageId = messageId(context);
  return mail;
}

// A mail planned, and what the mark becomes once it is sent.
struct Planned {
  Mail mail;
  std::string what;                         // for the report: "held posts: ...", "bug N: ..."
  std::optional<std::int64_t> bug;          // the bug it is about; none: the held posts
  BugMark after;                            // the bug's line once sent
  std::set<std::string, std::less<>> held;  // the held ids told of once sent
};

// Returns true while a kind last mailed at last must wait at now; a clock set back since never
// holds mail back longer than every.
bool mustWait(std::int64_t last, std::int64_t now, std::int64_t every) {
  // With every at 600 and last at 1000, the mail waits at 1599 and may go at 1600. A last of 0,
  // for never mailed, lies so far back that it does not hold up the first mail at ordinary
  // settings.
  return last <= now && now - last < every;
}

std::string waitText(std::int64_t last, std::int64_t every) {
  return " waits for mail.every (until " + utcText(last + every) + ")";
}

// The comments' part of a bug's mail: each comment's number, name, time and text.
std::string commentsText(const std::vector<std::pair<std::size_t, const store::Entry*>>& fresh) {
  std::string text;
  std::size_t shown = 0;
  for (const auto& [number, entry] : fresh) {
    if (shown == kMostComments) break;
    ++shown;
    store::Record record = store::readRecord(entry->bytes);
    text += "\nComment " + std::to_string(number) + " by " + oneLine(record.name) + ", " +
            (entry->stored ? utcText(*entry->stored) : std::string("at a time not kept")) + ":\n" +
            shownUtf8(record.comment) + "\n";
  }
  // With 53 fresh comments the loop shows the first 50 and this line counts the other 3. The mark
  // still moves past all 53 once the mail is sent.
  if (fresh.size() > shown) {
    text += "\n... and " + plural(fresh.size() - shown, "more comment") + " on the page.\n";
  }
  return text;
}

// What one bug gives: a planned mail, a line of the mark that changes without one, or a wait.
struct BugStep {
  std::optional<Planned> mail;
  std::optional<BugMark> silent;
  std::string waits;
  std::string error;
};

// Returns what bug id, whose file is key now and whose line of the mark is old (none: a new
// bug), gives; on the first run only its line.
BugStep bugStep(Context& context, std::int64_t id, const FileKey& key,
                const std::optional<BugMark>& old, bool first) {
  BugStep step;
  std::string idText = std::to_string(id);
  store::History history;
  store::ReadBugFile file;
  // On failure only step.error is set. The caller then keeps the old line, or none for a new bug,
  // so the bug is tried again on the next run.
  if (!store::readHistory(context.dir, idText, history, step.error, &file)) return step;
  std::vector<std::pair<std::size_t, const store::Entry*>> fresh;
  std::size_t number = 0;
  for (const store::Entry& entry : history.entries) {
    // Hidden entries are neither mailed nor counted, so the numbers run over the visible comments
    // only. The mark's next still moves past them.
    if (entry.hidden) continue;
    ++number;
    // If the old line says next is 7, entries with serial 7 and above are fresh. Without an old
    // line each visible entry is.
    if (!old || entry.serial >= old->next) fresh.emplace_back(number, &entry);
  }
  // key was taken by stat before the file was read. If a post lands in between, the stored key is
  // already out of date, so the next run reads the bug again instead of missing the post.
  BugMark after{history.next, old ? old->mailed : 0, key};
  // The line moves on without a mail for a first run, a removed bug, or a known bug whose file
  // changed without a new visible comment. A new bug without comments does not fall in here, since
  // the bug itself is news.
  if (first || file.removed || (old && fresh.empty())) {
    step.silent = after;
    return step;
  }
  std::string count = plural(fresh.size(), "new comment");
  // Only a known bug can wait; a new one is mailed at once. The time of the last mail is kept per
  // bug, so a busy bug does not delay another.
  if (old && mustWait(old->mailed, context.now, context.settings.mailEvery)) {
    step.waits = "bug " + idText + ": " + count + waitText(old->mailed, context.settings.mailEvery);
    return step;
  }
  std::vector<std::string> header = store::headerLines(file.header);
  // Gives the header a fixed number of lines, so that a record with too few shows empty fields
  // below instead of reading past the end.
  header.resize(store::kHeaderLines);
  Planned planned{baseMail(context), "", id, after, {}};
  // Set on the planned copy only. notify takes it over after the send, so a failed mail does not
  // start a new waiting time.
  planned.after.mailed = context.now;
  // Depends only on the bug's id and the host, so later runs produce the same text for the same
  // bug, until the host in the settings changes.
  planned.mail.thread = "<bug-" + idText + "@" + context.host + ">";
  planned.mail.subjectText = shownUtf8(header[0]);
  std::string link = context.settings.siteUrl + std::string(kBugPage) + idText;
  std::string& body = planned.mail.body;
  if (!old) {
    planned.mail.subjectPrefix = std::string(kSubjectTag) + " new bug " + idText + ":";
    planned.what = "bug " + idText + ": new bug" +
                   (fresh.empty() ? "" : ", " + plural(fresh.size(), "comment"));
    body = "New bug " + idText + ", filed " + oneLine(header[4]) + ":\n" + oneLine(header[0]) +
           "\n" + link + "\n\nStatus: " + oneLine(header[1]) +
           "\nComponent: " + oneLine(header[3]) + "\nReporter: " + oneLine(header[2]) + "\n\n" +
           shownUtf8(header[5]) + "\n";
  } else {
    planned.mail.subjectPrefix = std::string(kSubjectTag) + " bug " + idText + ", " + count + ":";
    planned.what = "bug " + idText + ": " + count;
    body = "Bug " + idText + ": " + oneLine(header[0]) + "\n" + link + "\n";
  }
  body += commentsText(fresh);
  step.mail = std::move(planned);
  return step;
}

// Reads the settings that notify needs; a mail setting that cannot be used, or a file that
// cannot be read, is a failure rather than mail quietly off.
std::optional<store::Settings> mailSettings(std::string_view dir, Outcome& failure) {
  std::string path = store::Paths(dir).settings();
  std::string text;
  if (!store::readFile(path, text)) {
    // A missing settings file is not a failure: the defaults for an absent file apply. Any other
    // read error stops the run.
    if (errno == ENOENT) return store::absentSettings();
    failure = failedWith("notify: " + store::failureText(path, "cannot be read"));
    return std::nullopt;
  }
  store::ParsedSettings parsed = store::parseSettings(text);
  std::span<const store::SettingRule> rules = store::settingRules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // sources runs parallel to the rules, index by index, and a refusedLine of 0 means that no
    // line was refused. That line number then leads to the problem's text for the message.
    std::int64_t refused = parsed.sources[i].refusedLine;
    if (!rules[i].name.starts_with("mail.") || refused == 0) continue;
    for (const store::SettingsProblem& problem : parsed.problems) {
      if (problem.line != refused) continue;
      failure = failedWith("notify: " + path + ":" + std::to_string(refused) + ": " + problem.what);
      return std::nullopt;
    }
  }
  return parsed.settings;
}

std::optional<std::int64_t> bugIdOf(std::string_view name) {
  std::int64_t id = 0;
  // Refusing a leading zero leaves one name per bug: "12" is bug 12, while "012" and "0" are none.
  // Names with anything after the digits fail in parseNumber.
  if (name.empty() || name.front() == '0' || !parseNumber(name, id)) return std::nullopt;
  return id;
}

Outcome runNotify(std::string_view dir, const std::vector<std::string_view>& args,
                  std::int64_t now) {
  if (std::optional<Outcome> refused = refuseExtra("notify", args)) return *refused;
  return notify(dir, now);
}

constexpr Command kCommands[] = {{"notify", kNotifyHelp, runNotify}};

}  // namespace

std::span<const Command> notifyCommands() { return kCommands; }

// Each bug becomes seven words: id 12 with next 7, mailed 1000 and file 5, 300, 9 gives "bug 12 7
// 1000 5 300 9". parseNotifyMark must accept all that is written here, so the two change together.
std::string notifyMarkText(const NotifyMark& mark) {
  std::string text =
      std::string(kMarkHead) + "\nheld-mailed " + std::to_string(mark.heldMailed) + "\n";
  for (const std::string& id : mark.held) text += "held " + id + "\n";
  for (const auto& [id, bug] : mark.bugs) {
    text += "bug " + std::to_string(id) + " " + std::to_string(bug.next) + " " +
            std::to_string(bug.mailed) + " " + std::to_string(bug.file.inode) + " " +
            std::to_string(bug.file.size) + " " + std::to_string(bug.file.mtimeNs) + "\n";
  }
  return text;
}

std::optional<NotifyMark> parseNotifyMark(std::string_view text, std::string& error) {
  NotifyMark mark;
  std::int64_t number = 0;
  // Catches a text cut off in its last line. It also guarantees that the find below meets a line
  // feed on each round, since what remains after a line is either empty or ends in one.
  if (!text.ends_with('\n')) {
    error = "does not end in a line feed";
    return std::nullopt;
  }
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    std::vector<std::string_view> parts = words(line);
    bool good = false;
    // The first two lines are fixed by position, while held and bug lines may follow in any order.
    // An empty line, an unknown word or a repeated held id leaves good false and refuses the whole
    // mark.
    if (number == 1) {
      good = line == kMarkHead;
    } else if (number == 2) {
      good =
          parts.size() == 2 && parts[0] == "held-mailed" && parseNumber(parts[1], mark.heldMailed);
    } else if (!parts.empty() && parts[0] == "held") {
      good = parts.size() == 2 && guard::isHeldId(parts[1]) && mark.held.emplace(parts[1]).second;
    } else if (!parts.empty() && parts[0] == "bug") {
      good = parseBugLine(parts, mark);
    }
    if (!good) {
      error = "line " + std::to_string(number) + ": not a line of notify's mark";
      return std::nullopt;
    }
  }
  if (number < 2) {
    error = "line " + std::to_string(number + 1) + ": missing";
    return std::nullopt;
  }
  return mark;
}

Outcome notify(std::string_view dir, std::int64_t now) {
  Outcome failure;
  std::optional<store::Settings> settings = mailSettings(dir, failure);
  if (!settings) return failure;
  // Returns before the mark is opened, so it stays as it was while mail is off. Once mail.to is
  // set again, an existing mark makes the next run report what happened meanwhile.
  if (settings->mailTo.empty()) return {kOk, "notify: mail is off (mail.to is empty)\n", ""};
  Context context{std::string(dir), *settings, now, mailHost(*settings), 0, runRandom()};

  // The mark, held under its lock for the whole run.
  std::string markPath = store::Paths(dir).at(kNotifyMarkName);
  store::LockedFile markFile;
  switch (markFile.open(markPath, O_RDWR | O_CREAT, kAdminLockWait, kMarkMode)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kBusy:
      return failedWith("notify: " + markPath + ": another notify holds it for too long");
    default:
      return failedWith("notify: " + store::failureText(markPath, "cannot be opened"));
  }
  std::string markBytes;
  if (!markFile.readAll(markBytes)) {
    return failedWith("notify: " + store::failureText(markPath, "cannot be read"));
  }
  // Opening with O_CREAT leaves an empty file where there was none, so empty has to mean a first
  // run. A run that fails before it writes the mark leaves it empty, and the next one is again the
  // first.
  bool first = markBytes.empty();
  NotifyMark mark;
  if (!first) {
    std::string error;
    std::optional<NotifyMark> parsed = parseNotifyMark(markBytes, error);
    // A damaged mark stops the run. Going on as a first run would record the present state and
    // drop unsent news without a word.
    if (!parsed) {
      return failedWith("notify: " + markPath + ": " + error + " (remove it to start afresh)");
    }
    mark = std::move(*parsed);
  }

  // The bugs up to bugs/lastbug, by their files in bugs/.
  std::string lastPath = store::Paths(dir).lastBug();
  store::HighestId highest = store::readHighestId(lastPath);
  if (!highest.opened)
    return failedWith("notify: " + store::failureText(lastPath, "cannot be read"));
  if (!highest.id) return failedWith("notify: " + lastPath + ": holds no bug id");
  std::string bugsDir = store::Paths(dir).bugs();
  std::vector<std::string> names;
  if (!store::listDir(bugsDir, names)) {
    return failedWith("notify: " + store::failureText(bugsDir, "cannot be listed"));
  }
  std::vector<std::int64_t> ids;
  for (const std::string& name : names) {
    std::optional<std::int64_t> id = bugIdOf(name);
    // A file numbered above the last bug id is passed over and gets no line, so it still counts as
    // new once that id has reached it.
    if (id && *id <= *highest.id) ids.push_back(*id);
  }
  // Puts 9 before 10 whatever order the folder gave. Mails go out in this order, so it also
  // decides which ones are left when a send fails.
  std::sort(ids.begin(), ids.end());

  Outcome outcome;
  // Built up from nothing rather than edited, so ids that are no longer on disk drop out of the
  // mark by not being copied.
  NotifyMark after;
  after.heldMailed = mark.heldMailed;
  std::vector<Planned> plans;
  std::vector<std::string> waits;
  // Notes a failure and lets the run go on: one unreadable bug does not keep the others from being
  // mailed, but the exit status still says failed.
  auto fault = [&](const std::string& line) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: notify: " + line + "\n";
  };

  // Held posts: the ids in held/, those not told of yet read for their reasons.
  std::string heldDir = store::Paths(dir).heldFolder();
  std::vector<std::string> heldNames;
  // No held folder is the same as an empty queue; errno must be looked at before another call can
  // change it.
  bool heldListed = store::listDir(heldDir, heldNames) || errno == ENOENT;
  if (!heldListed) {
    fault(store::failureText(heldDir, "cannot be listed"));
    // Without a listing nobody knows which posts are still held, so the old ids stay. Dropping
    // them would have them mailed as new later.
    after.held = mark.held;
  } else {
    std::set<std::string, std::less<>> current;
    for (std::string& name : heldNames) {
      if (guard::isHeldId(name)) current.insert(std::move(name));
    }
    std::map<std::string, std::uint64_t> reasons;
    std::uint64_t fresh = 0;
    for (const std::string& id : current) {
      if (mark.held.contains(id)) {
        after.held.insert(id);
        continue;
      }
      if (first) continue;
      std::string error;
      std::optional<guard::HeldPost> post = guard::readHeld(heldDir, id, error);
      if (!post) continue;  // taken by a moderator meanwhile
      ++reasons[headerSafe(post->reason)];
      ++fresh;
    }
    if (first) {
      after.held = current;
    } else if (fresh > 0 && mustWait(mark.heldMailed, now, settings->mailEvery)) {
      waits.push_back("held posts: " + std::to_string(fresh) + " new" +
                      waitText(mark.heldMailed, settings->mailEvery));
    } else if (fresh > 0) {
      // Carries the full current set, not just the new ids, because sending replaces after.held as
      // a whole.
      Planned planned{baseMail(context), "", std::nullopt, {}, current};
      planned.mail.subjectPrefix =
          std::string(kSubjectTag) + " " + plural(fresh, "post") + " held for a moderator";
      planned.what = "held posts: " + std::to_string(fresh) + " new, " +
                     std::to_string(current.size()) + " waiting";
      std::string& body = planned.mail.body;
      body = plural(fresh, "new post") + (fresh == 1 ? " is" : " are") + " held for a moderator; " +
             std::to_string(current.size()) + " wait in all.\n\n" + "New, by reason:\n";
      for (const auto& [reason, count] : reasons) {
        body += "  " + std::to_string(count) + "  " + reason + "\n";
      }
      body += "\nThe desk: " + settings->siteUrl + std::string(kDeskPage) +
              "\nOn the server: vrelctl held " + std::string(dir) + "\n";
      plans.push_back(std::move(planned));
    }
  }

  for (std::int64_t id : ids) {
    std::string path = store::Paths(dir).bug(id);
    struct stat st {};
    auto known = mark.bugs.find(id);
    std::optional<BugMark> old;
    if (known != mark.bugs.end()) old = known->second;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) fault(store::failureText(path, "cannot be read"));
      if (errno != ENOENT && old) after.bugs[id] = *old;
      continue;
    }
    FileKey key{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    // Same inode, size and mtime: the bug is taken as unchanged and its file is not opened, which
    // keeps frequent runs cheap.
    if (old && old->file == key) {
      after.bugs[id] = *old;
      continue;
    }
    BugStep step = bugStep(context, id, key, old, first);
    if (!step.error.empty()) fault(step.error);
    if (step.silent) after.bugs[id] = *step.silent;
    if (!step.waits.empty()) waits.push_back(step.waits);
    if (step.mail) plans.push_back(std::move(*step.mail));
    // A mail not yet sent, a wait or an error leaves the old line, including its old file key, so
    // the next run sees a difference and reads the bug again. A new bug gets no line and so stays
    // new.
    if ((!step.error.empty() || !step.waits.empty() || step.mail) && old) after.bugs[id] = *old;
  }

  // No plans exist on a first run, since both parts above only record. A bug that could not be
  // read gets no line and will be mailed as new by a later run.
  if (first) {
    outcome.out = "notify: first run: the state is recorded (" + plural(after.bugs.size(), "bug") +
                  ", " + plural(after.held.size(), "held post") + "); no mail sent\n";
  } else {
    // Sent in order; the first that fails stops the run, and it and the rest wait.
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const Planned& planned = plans[i];
      // With -t sendmail takes the recipients from the mail's own headers, and with -i a line
      // holding a single dot in a comment does not end the mail.
      RunResult result = runCommand({settings->mailSendmail, "-i", "-t"}, kSendmailTimeout,
                                    mailText(planned.mail));
      if (!result.succeeded()) {
        fault("the mail about " + planned.what.substr(0, planned.what.find(':')) +
              " was not sent: " + describeRun(settings->mailSendmail, result) + "; it and " +
              plural(plans.size() - i - 1, "mail") + " after it wait for the next run");
        // Mails sent before this one have already updated after, so they are recorded below and
        // not repeated.
        break;
      }
      outcome.out += "notify: mailed " + planned.what + "\n";
      if (planned.bug) {
        after.bugs[*planned.bug] = planned.after;
      } else {
        after.held = planned.held;
        after.heldMailed = now;
      }
    }
    for (const std::string& wait : waits) outcome.out += "notify: " + wait + "\n";
    if (outcome.out.empty() && outcome.status == kOk) outcome.out = "notify: nothing new\n";
  }
  // A first run writes even when there is nothing to record, because only a file that is no longer
  // empty ends the first-run state. Later runs skip the write if nothing moved.
  if (first || after != mark) {
    std::string error;
    if (!markFile.replace(notifyMarkText(after), error)) fault(error);
  }
  return outcome;
}

}  // namespace vrel::admin
