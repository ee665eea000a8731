// SPDX-License-Identifier: MIT
// vrelctl's commands on the hold queue and the spam filter: held lists the posts that wait for a
// moderator, approve stores them (a comment through the one appender, a bug through the one
// filing routine), reject keeps them out, and both teach the filter; train bootstraps it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "common/entities.h"
#include "common/io.h"
#include "common/utctime.h"
#include "guard/filter.h"
#include "guard/held.h"
#include "guard/marks.h"
#include "guard/moderate.h"
#include "guard/stored.h"
#include "store/append.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/newbug.h"
#include "store/postlog.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/admin.h"
#include "tools/bulk.h"
#include "tools/command.h"
#include "tools/learn.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

constexpr std::string_view kHeldHelp = R"(  held DIR [--summary] [SELECTOR...]
              Lists the posts that wait for a moderator in DIR/held/, oldest first, one a
              line, with tabs between: the ID, "comment" or "bug", the bug a comment was
              sent to ("-" for a bug, which takes its id when approved), the time it was
              sent (UTC), the sender's address, the mark, why it was held, and its first line.
              Why, by name: haste (answered too soon after the picture), honeypot (the hidden
              field filled in), filter (the spam filter took it for spam or was unsure),
              links (more than filter.max_links while the filter cannot judge), suspect (its
              user id sent spam before), first-post (moderation.first_posts), new-link.
              With selectors, only the posts they all match. --summary prints the count, then
              "reason", "address" and "mark" lines with the counts of each, most first:
              KIND, VALUE and COUNT with tabs between.
)";

constexpr std::string_view kApproveHelp = R"(  approve DIR ID...|SELECTOR...
              Stores those held posts as if they had passed: a comment is appended to its bug
              with the time it was sent as its stored time, and its mark becomes known and is
              no longer suspect; a bug is filed and takes the next id. Each gets its post-log
              line, and the spam filter learns them as good in one run, unless held for haste
              or the honeypot. A post that an approval cut short by a crash stored already
              (check names it) is only taken out of the queue.
              Instead of IDs, selectors take every held post that matches them all:
              --address ADDR or ADDR/PREFIX (192.0.2.7, 192.0.2.0/24, 2001:db8::/32),
              --mark MARK ("-" for none), --reason NAME (as held shows it), --before TIME
              (sent before it: 2024-05-01T12:00:00Z, a date 2024-05-01, or an AGE: 2h, 7d).
)";

constexpr std::string_view kRejectHelp = R"(  reject DIR ID...|SELECTOR...   (or spam)
              Takes those held posts out for good as spam: the spam filter learns them as spam
              in one run, unless held for haste or the honeypot (their words say nothing), and
              a rejected comment's mark becomes suspect whatever its reason: its later
              comments wait until one is approved. A post that an approval cut short by a crash
              stored already is left waiting: approve takes it out of the queue. Selectors as
              for approve.
)";

constexpr std::string_view kDropHelp = R"(  drop DIR ID...|SELECTOR...
              Takes those held posts out and does nothing else: the filter learns nothing and
              no mark changes. Selectors as for approve.
)";

constexpr std::string_view kRunsHelp = R"(  runs DIR
              Lists the filter's teaching runs that untrain can take back, oldest first: the
              RUN, its time, the command (train, approve, reject), spam or good, and how many
              messages. Every train, and every approve or reject that taught, is one run; the
              last 20 are kept, each up to 4 MiB of text (a larger one is listed "not kept").
)";

constexpr std::string_view kUntrainHelp = R"(  untrain DIR RUN
              Takes back what run RUN taught the filter (bogofilter -S or -N on the same
              texts) and the run from the list. Marks and posts stay as they are. Refused
              when a comment of the run was taught again since (hide --spam, restore).
)";

constexpr std::string_view kTrainHelp = R"(  train DIR --spam|--good FILE...
              Teaches the spam filter (DIR/filter/, made by init) each FILE as one message of
              that kind, its text as it is, in one run (see runs): to start it before
              moderation has taught it filter.min_trained messages of each kind. Prints the
              run and how many of each it holds.
              Each FILE is read as the user who runs vrelctl, all before any is learnt.
              Where bogofilter is not installed the filter is off: train, approve, reject,
              hide --spam and restore say so in one line and do the rest of their work.
)";

std::string heldDir(std::string_view dir) {
  return store::inDir(dir, std::string(store::kHeldName) + "/");
}

// The first line of a held post as a person would read it.
std::string firstLine(const guard::HeldPost& post) {
  std::string text = guard::filterText(post.kind == guard::HeldPost::Kind::kBug, post.bytes);
  std::string line = text.substr(0, text.find('\n'));
  if (post.kind == guard::HeldPost::Kind::kComment) {
    // The name, then the comment's first line.
    std::size_t second = text.find('\n');
    std::string rest = second == std::string::npos ? "" : text.substr(second + 1);
    line += ": " + rest.substr(0, rest.find('\n'));
  }
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line.substr(0, 80);
}

Outcome listHeldPosts(std::string_view dir, const Selection& selection, bool summary) {
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(heldDir(dir), items, bad, error)) return failedWith("held: " + error);
  std::erase_if(
      items, [&selection](const guard::HeldItem& item) { return !selects(selection, item.post); });
  Outcome outcome;
  if (summary) outcome.out = summaryText(items);
  for (const guard::HeldItem& item : items) {
    if (summary) break;
    const guard::HeldPost& post = item.post;
    bool bug = post.kind == guard::HeldPost::Kind::kBug;
    outcome.out += item.id + "\t" + (bug ? "bug" : "comment") + "\t" + (bug ? "-" : post.bug) +
                   "\t" + utcText(post.sent) + "\t" + post.address + "\t" + post.mark + "\t" +
                   post.reason + "\t" + firstLine(post) + "\n";
  }
  for (const std::string& path : bad) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: held: " + path + ": is no held post\n";
  }
  return outcome;
}

// The post-log line of an approved post, with the time it was sent.
std::string logApproved(std::string_view dir, const guard::HeldPost& post, const std::string& bug,
                        std::optional<std::uint64_t> serial) {
  std::optional<std::string_view> mark;
  if (post.kind != guard::HeldPost::Kind::kBug) mark = post.mark;
  return guard::logStored(store::inDir(dir, store::kPostLogName), post.sent, post.address, bug,
                          mark, post.bytes, serial);
}

// Returns the id that bugs/lastbug holds; nothing (with error set) when it holds none.
std::optional<std::int64_t> lastBugOf(std::string_view dir, std::string& error) {
  const std::string path = store::inDir(dir, store::kLastBugName);
  store::HighestId last = store::readHighestId(path);
  if (!last.opened) error = store::failureText(path, "cannot be read");
  if (last.opened && (!last.id || *last.id < 0)) {
    error = path + ": holds no bug id";
    return std::nullopt;
  }
  return last.id;
}

// Returns the id of a bug above after whose header is header: the bug that an approval cut short
// filed already.
std::optional<std::int64_t> filedAbove(std::string_view dir, std::int64_t after,
                                       std::string_view header) {
  std::string error;
  std::optional<std::int64_t> last = lastBugOf(dir, error);
  for (std::int64_t id = after + 1; last && id <= *last; ++id) {
    // The header only: the bug's records are never needed here.
    Fd bug(::open(store::inDir(dir, store::bugName(id)).c_str(), O_RDONLY | O_CLOEXEC));
    std::string head;
    if (bug.ok() && readUpToAt(bug.get(), 0, header.size(), head) && head == header) return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> heldBugFiled(std::string_view dir, const guard::HeldPost& post) {
  if (post.kind != guard::HeldPost::Kind::kBug || !post.filingAfter) return std::nullopt;
  return filedAbove(dir, *post.filingAfter, post.bytes);
}

namespace {

// Files a held bug once: before filing, the held file notes the last id, so that approving it
// again after a crash finds the bug filed rather than filing it twice; marking then holds the
// marked file's lock, to be kept until the post is out of the queue. Returns the id, or nothing
// with why set.
std::optional<std::int64_t> fileHeldBug(std::string_view dir, std::string_view id,
                                        const guard::HeldPost& post, Fd& marking, bool& already,
                                        std::string& why, std::string& warning) {
  already = false;
  if (std::optional<std::int64_t> filed = heldBugFiled(dir, post)) {
    already = true;
    return filed;
  }
  std::optional<std::int64_t> last = lastBugOf(dir, why);
  if (!last) return std::nullopt;
  guard::HeldPost marked = post;
  marked.filingAfter = *last;
  if (!guard::replaceHeld(heldDir(dir), id, marked, marking, why)) return std::nullopt;
  store::FiledBug filed = store::fileBug(dir, post.bytes, kAdminLockWait);
  why = filed.error;
  warning = filed.warning;
  return filed.id;
}

// Approves one held post. Returns the line for standard output; failure set on a fault.
std::string approveOne(std::string_view dir, std::string_view id, const guard::HeldPost& post,
                       Teaching& teaching, Outcome& outcome) {
  const guard::Effects effects =
      guard::effectsOf(guard::reasonOf(post.reason), guard::Answer::kApprove);
  auto warn = [&](const std::string& line) {
    if (line.empty()) return;
    outcome.status = kFailed;
    outcome.err += "vrelctl: approve: " + line + "\n";
  };
  // A fault once the post is stored says so, lest the moderator take it for a failed approval.
  auto warnStored = [&](const std::string& line) {
    if (!line.empty()) warn(line + " (" + std::string(id) + " is stored)");
  };
  std::string bug;
  std::optional<std::uint64_t> serial;
  bool already = false;
  Fd marking(-1);
  if (post.kind == guard::HeldPost::Kind::kBug) {
    std::string why;
    std::string warning;
    std::optional<std::int64_t> filed = fileHeldBug(dir, id, post, marking, already, why, warning);
    if (!filed) {
      warn(why + " (" + std::string(id) + " still waits)");
      return "";
    }
    warnStored(warning);
    bug = store::idText(*filed);
    if (effects.taught) teaching.texts.push_back(guard::filterText(true, post.bytes));
  } else {
    if (!bugIdArg(post.bug)) {
      warn(std::string(id) + ": names no bug ('" + post.bug + "'); it still waits");
      return "";
    }
    bug = post.bug;
    store::AppendOutcome appended = store::appendRecord(dir, bug, post.bytes, post.sent, true);
    for (const std::string& line : appended.problems) {
      if (appended.kind != store::Appended::kWhole) break;
      outcome.err += "vrelctl: approve: " + line + "\n";
    }
    if (appended.kind != store::Appended::kWhole) {
      std::string why = appended.problems.empty() ? "bug " + bug + " takes no comment"
                                                  : appended.problems.front();
      warn(why + " (" + std::string(id) + " still waits)");
      return "";
    }
    serial = appended.serial;
    already = appended.already;
    std::string error;
    if (!guard::addKnownMark(store::inDir(dir, store::kMarksName), post.mark, error)) {
      warnStored(error);
    }
    // A moderator's yes clears a suspicion the filter or an earlier rejection raised.
    if (!guard::forgetMark(store::inDir(dir, store::kSuspectsName), post.mark, error)) {
      warnStored(error);
    }
    if (effects.taught &&
        guard::learntOf(filterDir(dir), bug, appended.serial) == guard::Learnt::kNone) {
      teaching.texts.push_back(guard::filterText(false, post.bytes));
      teaching.records.emplace_back(bug, appended.serial);
    } else if (effects.taught) {
      // Taught before an approval cut short: the ledger says what the filter holds of it.
      warnStored(learnRecord(dir, bug, appended.serial, post.bytes, guard::Learnt::kGood, outcome));
    }
  }
  warnStored(logApproved(dir, post, bug, serial));
  guard::announceStored(dir, bug);
  std::string error;
  if (!guard::dropHeld(heldDir(dir), id, error)) warnStored(error);
  if (post.kind == guard::HeldPost::Kind::kBug && already) {
    return std::string(id) + ": filed as bug " + bug +
           " already (an approval cut short); taken out of the queue";
  }
  if (post.kind == guard::HeldPost::Kind::kBug) return std::string(id) + ": filed as bug " + bug;
  if (already) {
    return std::string(id) + ": comment stood in bug " + bug +
           " already (an approval cut short); taken out of the queue";
  }
  return std::string(id) + ": comment appended to bug " + bug;
}

// Returns the bug that holds post already, stored by an approval that a crash cut short before
// it took the post out of the queue: a comment looked for under its bug's lock, as approve does;
// a bug among those filed after the id its held file notes. Nothing, with error set on a fault.
std::optional<std::string> storedAlready(std::string_view dir, const guard::HeldPost& post,
                                         std::string& error) {
  if (post.kind == guard::HeldPost::Kind::kBug) {
    std::optional<std::int64_t> filed = heldBugFiled(dir, post);
    return filed ? std::optional<std::string>(store::idText(*filed)) : std::nullopt;
  }
  std::optional<std::string> bug = bugIdArg(post.bug);
  if (!bug) return std::nullopt;
  const std::string path = store::inDir(dir, store::bugName(std::stoll(*bug)));
  store::LockedFile lock;
  switch (store::LockedFile::Opened opened = lock.open(path, O_RDONLY, kAdminLockWait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kMissing:
      return std::nullopt;
    case store::LockedFile::Opened::kBusy:
    case store::LockedFile::Opened::kFailed:
      error = store::lockFailureText(path, opened);
      return std::nullopt;
  }
  store::History history;
  if (!store::readHistory(dir, *bug, history, error)) return std::nullopt;
  if (store::storedCopyOf(history, post.bytes, post.sent)) return bug;
  return std::nullopt;
}

std::string rejectOne(std::string_view dir, std::string_view id, const guard::HeldPost& post,
                      Teaching& teaching, Outcome& outcome) {
  const guard::Effects effects =
      guard::effectsOf(guard::reasonOf(post.reason), guard::Answer::kSpam);
  std::string error;
  std::optional<std::string> stored = storedAlready(dir, post, error);
  if (stored || !error.empty()) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: reject: " + std::string(id) + ": " +
                   (stored ? "stored in bug " + *stored +
                                 " already (an approval cut short); it still waits: approve " +
                                 std::string(id) + " takes it out of the queue"
                           : error + "; it still waits") +
                   "\n";
    return "";
  }
  if (!guard::dropHeld(heldDir(dir), id, error)) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: reject: " + error + "\n";
    return "";
  }
  if (effects.taught) {
    teaching.texts.push_back(
        guard::filterText(post.kind == guard::HeldPost::Kind::kBug, post.bytes));
  }
  if (effects.marked && post.kind == guard::HeldPost::Kind::kComment &&
      post.mark != guard::kNoneHeld &&
      !guard::addKnownMark(store::inDir(dir, store::kSuspectsName), post.mark, error)) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: reject: " + error + " (the post is taken out)\n";
  }
  return std::string(id) + ": rejected";
}

std::string dropOne(std::string_view dir, std::string_view id, const guard::HeldPost& /*post*/,
                    Teaching& /*teaching*/, Outcome& outcome) {
  std::string error;
  if (!guard::dropHeld(heldDir(dir), id, error)) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: drop: " + error + "\n";
    return "";
  }
  return std::string(id) + ": dropped";
}

using Step = std::string (*)(std::string_view, std::string_view, const guard::HeldPost&, Teaching&,
                             Outcome&);

// The posts that args name: each ID once, all read before any is acted on; or, with
// selectors instead, those of the queue that match them all. Nothing, with refusal set, when
// they cannot be had.
std::optional<std::vector<std::string>> chosenIds(std::string_view command, std::string_view dir,
                                                  const std::vector<std::string_view>& args,
                                                  std::int64_t now, Outcome& refusal) {
  std::string error;
  std::optional<Args> parsed = parseArgs(
      args, {{kSelectors[0], kSelectors[1], kSelectors[2], kSelectors[3]}, {}, true}, error);
  if (!parsed) {
    refusal = usageError(std::string(command) + ": " + error);
    return std::nullopt;
  }
  std::optional<Selection> selection = selectionOf(command, *parsed, now, refusal);
  if (!selection) return std::nullopt;
  std::vector<std::string> ids;
  if (selection->any()) {
    if (!parsed->positional.empty()) {
      refusal = usageError(std::string(command) + ": IDs or selectors, not both");
      return std::nullopt;
    }
    std::vector<guard::HeldItem> items;
    std::vector<std::string> bad;
    if (!guard::listHeld(heldDir(dir), items, bad, error)) {
      refusal = failedWith(std::string(command) + ": " + error + "; nothing was changed");
      return std::nullopt;
    }
    for (const guard::HeldItem& item : items) {
      if (selects(*selection, item.post)) ids.push_back(item.id);
    }
    return ids;
  }
  if (parsed->positional.empty()) {
    refusal = usageError(std::string(command) + ": the ID of a held post is needed");
    return std::nullopt;
  }
  for (std::string_view id : parsed->positional) {
    if (!guard::isHeldId(id)) {
      refusal = usageError(std::string(command) + ": '" + std::string(id) +
                           "' is no ID as held lists them");
      return std::nullopt;
    }
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      refusal = usageError(std::string(command) + ": " + std::string(id) + " is given twice");
      return std::nullopt;
    }
    if (!guard::readHeld(heldDir(dir), id, error)) {
      refusal = failedWith(std::string(command) + ": " + error + "; nothing was changed");
      return std::nullopt;
    }
    ids.emplace_back(id);
  }
  return ids;
}

// What a fault in teaching adds: the posts' change stands.
struct FaultNotes {
  std::string_view one;
  std::string_view many;
};

// approve, reject and drop: each post acted on in turn, read again under its lock when its turn
// comes; what they teach is taught in one run at the end.
Outcome runEach(std::string_view command, std::string_view dir,
                const std::vector<std::string_view>& args, std::int64_t now, Step step,
                guard::Learnt learnt, FaultNotes notes) {
  Outcome refusal;
  std::optional<std::vector<std::string>> ids = chosenIds(command, dir, args, now, refusal);
  if (!ids) return refusal;
  std::string error;
  Outcome outcome;
  if (ids->empty()) {
    outcome.out = "no held post matches\n";
    return outcome;
  }
  Teaching teaching;
  teaching.learnt = learnt;
  std::uint64_t done = 0;
  for (std::string_view id : *ids) {
    // Under the held file's own lock, read again: another moderator's approve or reject of the
    // same post waits for this one, and then finds it gone.
    const std::string path = store::inDir(heldDir(dir), id);
    store::LockedFile lock;
    store::LockedFile::Opened opened = lock.open(path, O_RDONLY, kAdminLockWait);
    std::optional<guard::HeldPost> post;
    if (opened == store::LockedFile::Opened::kLocked) {
      post = guard::readHeld(heldDir(dir), id, error);
    } else if (opened == store::LockedFile::Opened::kFailed) {
      error = store::failureText(path, "cannot be locked");
    }
    if (!post) {
      outcome.status = kFailed;
      outcome.err +=
          "vrelctl: " + std::string(command) + ": " + std::string(id) +
          (opened == store::LockedFile::Opened::kMissing ? ": taken out of the queue meanwhile"
           : opened == store::LockedFile::Opened::kBusy
               ? ": another moderator's command holds it; it still waits"
               : ": " + error + "; it still waits") +
          "\n";
      continue;
    }
    std::string line = step(dir, id, *post, teaching, outcome);
    if (line.empty()) continue;
    outcome.out += line + "\n";
    ++done;
  }
  Taught taught = teachAll(dir, command, now, teaching, outcome);
  if (!taught.error.empty()) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: " + std::string(command) + ": " + taught.error + " (" +
                   (done == 1 ? std::string(notes.one) : std::string(notes.many)) + ")\n";
  }
  if (taught.run) outcome.out += runLine(*taught.run, teaching);
  // A command that did nothing leaves no line: the log holds what moderators changed.
  if (done > 0) appendModLog(dir, now, command, "", done, outcome);
  return outcome;
}

Outcome runHeld(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  std::string error;
  std::optional<Args> parsed = parseArgs(
      args, {{kSelectors[0], kSelectors[1], kSelectors[2], kSelectors[3]}, {"--summary"}, false},
      error);
  if (!parsed) return usageError("held: " + error);
  Outcome refusal;
  std::optional<Selection> selection = selectionOf("held", *parsed, now, refusal);
  if (!selection) return refusal;
  return listHeldPosts(dir, *selection, parsed->flags.contains("--summary"));
}

Outcome runApprove(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t now) {
  return runEach("approve", dir, args, now, approveOne, guard::Learnt::kGood,
                 {"the post is stored", "the posts are stored"});
}

Outcome runReject(std::string_view dir, const std::vector<std::string_view>& args,
                  std::int64_t now) {
  return runEach("reject", dir, args, now, rejectOne, guard::Learnt::kSpam,
                 {"the post is taken out", "the posts are taken out"});
}

Outcome runDrop(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  return runEach("drop", dir, args, now, dropOne, guard::Learnt::kSpam, {"", ""});
}

// Reads each FILE as the caller, before vrelctl acts as DIR's owner: the files are the
// caller's, and the owner (the web server's user) may not read them.
Prepared prepareTrain(const std::vector<std::string_view>& args) {
  std::string error;
  std::optional<Args> parsed = parseArgs(args, {{}, {"--spam", "--good"}, true}, error);
  if (!parsed) return {usageError("train: " + error), {}};
  const bool spam = parsed->flags.contains("--spam");
  if (spam == parsed->flags.contains("--good")) {
    return {usageError("train: one of --spam and --good is needed"), {}};
  }
  if (parsed->positional.empty()) return {usageError("train: a FILE is needed"), {}};
  auto texts = std::make_shared<std::vector<std::string>>();
  std::string unread;
  for (std::string_view file : parsed->positional) {
    std::string text;
    if (!store::readFile(std::string(file), text)) {
      unread += "vrelctl: train: " + store::failureText(file, "cannot be read") + "\n";
      continue;
    }
    texts->push_back(std::move(text));
  }
  return {std::nullopt, [texts, unread, spam](std::string_view dir, std::int64_t now) {
            const std::string folder = filterDir(dir);
            struct stat st {};
            const bool found = ::stat(folder.c_str(), &st) == 0;
            if (!found && errno != ENOENT) {
              return failedWith("train: " + store::failureText(folder, "cannot be examined") +
                                "; nothing was learnt");
            }
            if (!found || !S_ISDIR(st.st_mode)) {
              return failedWith("train: " + folder +
                                " is missing (vrelctl init makes it); nothing was learnt");
            }
            Outcome outcome{unread.empty() ? kOk : kFailed, "", unread};
            Teaching teaching;
            teaching.learnt = spam ? guard::Learnt::kSpam : guard::Learnt::kGood;
            teaching.texts = *texts;
            // One run: a message is counted only once the filter has learnt it.
            Taught taught = teachAll(dir, "train", now, teaching, outcome);
            if (!outcome.out.empty()) return outcome;  // the filter is off: one line says so
            if (!taught.error.empty()) {
              outcome.status = kFailed;
              outcome.err += "vrelctl: train: " + taught.error + "\n";
            }
            outcome.out += "learnt " +
                           plural(taught.learnt ? teaching.texts.size() : 0, "message") + " as " +
                           (spam ? "spam" : "good") +
                           (taught.run ? " (run " + std::to_string(*taught.run) + ")" : "");
            guard::TrainedCounts counts;
            std::string unreadCounts;
            if (!guard::readCounts(folder, counts, unreadCounts)) {
              outcome.status = kFailed;
              outcome.err += "vrelctl: train: " + unreadCounts + "\n";
              outcome.out += "\n";
              return outcome;
            }
            outcome.out += "; the filter holds " + std::to_string(counts.spam) + " spam and " +
                           std::to_string(counts.good) + " good\n";
            return outcome;
          }};
}

Outcome runTrain(std::string_view dir, const std::vector<std::string_view>& args,
                 std::int64_t now) {
  Prepared prepared = prepareTrain(args);
  return prepared.refusal ? *prepared.refusal : prepared.run(dir, now);
}

constexpr Command kCommands[] = {
    {"held", kHeldHelp, runHeld},       {"approve", kApproveHelp, runApprove},
    {"reject", kRejectHelp, runReject}, {"spam", kRejectHelp, runReject},
    {"drop", kDropHelp, runDrop},       {"train", kTrainHelp, runTrain, prepareTrain},
    {"runs", kRunsHelp, runRuns},       {"untrain", kUntrainHelp, runUntrain}};

}  // namespace

std::span<const Command> heldCommands() { return kCommands; }

Outcome sweepHeld(std::string_view dir, std::int64_t maxAge, std::int64_t now,
                  std::uint64_t* droppedOut) {
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(heldDir(dir), items, bad, error)) return failedWith("sweep: " + error);
  Outcome outcome;
  std::uint64_t dropped = 0;
  for (const guard::HeldItem& item : items) {
    if (now - item.post.sent <= maxAge) continue;
    // A post that a moderator is approving or rejecting right now is theirs; one gone since
    // the listing is no error.
    store::LockedFile lock;
    store::LockedFile::Opened opened =
        lock.open(store::inDir(heldDir(dir), item.id), O_RDONLY, std::chrono::milliseconds(0));
    if (opened == store::LockedFile::Opened::kBusy ||
        opened == store::LockedFile::Opened::kMissing) {
      continue;
    }
    if (!guard::dropHeld(heldDir(dir), item.id, error)) {
      outcome.status = kFailed;
      outcome.err += "vrelctl: sweep: " + error + "\n";
      continue;
    }
    ++dropped;
  }
  if (droppedOut != nullptr) *droppedOut = dropped;
  if (dropped == 0) return outcome;
  outcome.out = "dropped " + plural(dropped, "held post") +
                " older than postlog.max_age, as rejected (the filter learnt nothing)\n";
  appendModLog(dir, now, "sweep held", "", dropped, outcome);
  return outcome;
}

}  // namespace vrel::admin
