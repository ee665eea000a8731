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
#include "guard/approve.h"
#include "guard/filter.h"
#include "guard/held.h"
#include "guard/marks.h"
#include "guard/moderate.h"
#include "store/append.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/newbug.h"
#include "store/paths.h"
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

// Carries out moderators' decisions on the queue of held posts and reports what happened to each
// post. approve, reject and drop run through runEach: chosenIds settles which posts are meant
// before anything changes, each post is then claimed under its lock and given to a step function,
// and what the steps gather in one shared Teaching is taught to the filter after the last post.
// train fills a Teaching from files instead, in two stages, and sweepHeld removes old posts
// without teaching. Faults turn the status of the Outcome to kFailed, while work on the other
// posts goes on.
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

// The command table gives this text to both reject and spam, so a change here must stay true of
// both names.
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

std::string heldDir(std::string_view dir) { return store::Paths(dir).heldFolder(); }

// The first line of a held post as a person would read it.
std::string firstLine(const guard::HeldPost& post) {
  // The line comes from filterText, the text form that is made for the filter, not from the raw
  // bytes of the post. When that text has no line feed, find returns npos and substr takes all of
  // it.
  std::string text = guard::filterText(post.kind == guard::HeldPost::Kind::kBug, post.bytes);
  std::string line = text.substr(0, text.find('\n'));
  // For a comment the text "Ann\nIt crashes\nevery time" gives "Ann: It crashes": the first line
  // alone would show who wrote but nothing of what was said. A bug keeps just its first line.
  if (post.kind == guard::HeldPost::Kind::kComment) {
    // The name, then the comment's first line.
    std::size_t second = text.find('\n');
    // A text with nothing after the name gives an empty rest, so the line ends in ": ". The test
    // is needed because npos + 1 wraps to 0 and would repeat the name as if it were the comment.
    std::string rest = second == std::string::npos ? "" : text.substr(second + 1);
    line += ": " + rest.substr(0, rest.find('\n'));
  }
  // Tabs separate the columns of the list, so a tab inside the post would shift the fields for
  // whatever reads the output.
  std::replace(line.begin(), line.end(), '\t', ' ');
  // The cut is at 80 bytes and comes last, so that it counts the name and the ": " too. A shorter
  // line is returned whole.
  return line.substr(0, 80);
}

Outcome listHeldPosts(std::string_view dir, const Selection& selection, bool summary) {
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(heldDir(dir), items, bad, error)) return failedWith("held: " + error);
  // The selection is applied before the summary is made, so the counts cover the same posts that
  // the plain list would show.
  std::erase_if(
      items, [&selection](const guard::HeldItem& item) { return !selects(selection, item.post); });
  Outcome outcome;
  if (summary) outcome.out = summaryText(items);
  // With summary set the loop ends before its first post, because outcome.out already holds the
  // whole answer.
  for (const guard::HeldItem& item : items) {
    if (summary) break;
    const guard::HeldPost& post = item.post;
    bool bug = post.kind == guard::HeldPost::Kind::kBug;
    outcome.out += item.id + "\t" + (bug ? "bug" : "comment") + "\t" + (bug ? "-" : post.bug) +
                   "\t" + utcText(post.sent) + "\t" + post.address + "\t" + post.mark + "\t" +
                   post.reason + "\t" + firstLine(post) + "\n";
  }
  // Files that could not be read as held posts are named whatever the selectors say, as there is
  // no parsed post to match against. They make the command fail, but the good posts are still
  // listed.
  for (const std::string& path : bad) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: held: " + path + ": is no held post\n";
  }
  return outcome;
}

// Approves one held post. Returns the line for standard output; failure set on a fault.
std::string approveOne(std::string_view dir, std::string_view id, const guard::HeldPost& post,
                       Teaching& teaching, Outcome& outcome) {
  // For faults only: besides adding the line it makes the whole command fail, even when other
  // posts are approved. Plain notes are written to outcome.err without it.
  auto warn = [&](const std::string& line) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: approve: " + line + "\n";
  };
  // The caller must hold the claim on this held file, as runEach does; otherwise two moderators
  // could store the same post. What is to be learnt from the post is left in teaching, not taught
  // here.
  guard::Approved approved = guard::approveHeld(dir, id, post, teaching, kAdminLockWait);
  // This case is told apart from other failures so that the message can quote the bug the comment
  // was sent to. The empty string returned here and below tells runEach that the post was not
  // dealt with, so it is neither printed nor counted.
  if (approved.namesNoBug) {
    warn(std::string(id) + ": names no bug ('" + post.bug + "'); it still waits");
    return "";
  }
  if (approved.stored == guard::Stored::kNot) {
    warn(approved.why + " (" + std::string(id) + " still waits)");
    return "";
  }
  // Notes are information for the moderator and leave the status as it is, unlike the stored
  // faults that follow.
  for (const std::string& line : approved.notes) outcome.err += "vrelctl: approve: " + line + "\n";
  // A fault once the post is stored says so, lest the moderator take it for a failed approval.
  for (const std::string& line : approved.storedFaults) {
    warn(line + " (" + std::string(id) + " is stored)");
  }
  if (approved.off) sayFilterOff(outcome);
  // A post that was stored earlier still gets a result line and counts as done, since this command
  // did change the queue by taking it out. Only the wording differs, so that nobody looks for a
  // second copy.
  const bool already = approved.stored == guard::Stored::kAlready;
  const std::string& bug = approved.bug;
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

std::string rejectOne(std::string_view dir, std::string_view id, const guard::HeldPost& post,
                      Teaching& teaching, Outcome& outcome) {
  // As in approveOne, the caller holds the claim, and an empty result means that the post was not
  // rejected.
  guard::Rejected rejected = guard::rejectHeld(dir, id, post, teaching, kAdminLockWait);
  switch (rejected.kind) {
    // Both cases leave the post in the queue. kStored must not go through as a rejection, because
    // the post already stands in a bug: the message sends the moderator to approve, which clears
    // the leftover. kUnknown passes on the error that kept this from being settled.
    case guard::Rejected::Kind::kStored:
    case guard::Rejected::Kind::kUnknown:
      outcome.status = kFailed;
      outcome.err += "vrelctl: reject: " + std::string(id) + ": " +
                     (rejected.kind == guard::Rejected::Kind::kStored
                          ? "stored in bug " + rejected.bug +
                                " already (an approval cut short); it still waits: approve " +
                                std::string(id) + " takes it out of the queue"
                          : rejected.error + "; it still waits") +
                     "\n";
      return "";
    // Here the error is printed as it is, without the words "it still waits" that the cases above
    // add.
    case guard::Rejected::Kind::kFailed:
      outcome.status = kFailed;
      outcome.err += "vrelctl: reject: " + rejected.error + "\n";
      return "";
    case guard::Rejected::Kind::kDone:
      break;
  }
  // The post has left the queue by now, so a mark that could not be changed makes the command fail
  // but does not take back the rejection: the line below is still returned and the post still
  // counts.
  if (!rejected.markError.empty()) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: reject: " + rejected.markError + " (the post is taken out)\n";
  }
  return std::string(id) + ": rejected";
}

// The post and teaching parameters are there only to fit Step. Leaving teaching untouched is what
// keeps a dropped post from being learnt.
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
  // The four selectors take a value, there are no plain flags, and the final true lets IDs stand
  // as positional arguments. runHeld passes false there, since held takes no IDs.
  std::optional<Args> parsed = parseArgs(
      args, {{kSelectors[0], kSelectors[1], kSelectors[2], kSelectors[3]}, {}, true}, error);
  if (!parsed) {
    refusal = usageError(std::string(command) + ": " + error);
    return std::nullopt;
  }
  std::optional<Selection> selection = selectionOf(command, *parsed, now, refusal);
  if (!selection) return std::nullopt;
  std::vector<std::string> ids;
  // Whether a selector was given decides the mode, not whether one matched. Selectors that match
  // nothing give an empty list, which runEach reports as a normal result, while a command with
  // neither selectors nor IDs is refused further down and so never means the whole queue.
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
  // The whole list is checked before the caller acts on its first post, so with three IDs and a
  // mistake in the third, the first two stay as they are.
  for (std::string_view id : parsed->positional) {
    // The form is checked before the ID is used to read a file in the held folder.
    if (!guard::isHeldId(id)) {
      refusal = usageError(std::string(command) + ": '" + std::string(id) +
                           "' is no ID as held lists them");
      return std::nullopt;
    }
    // A repeated ID is refused here because its second turn would find the post already gone and
    // report that as somebody else's doing.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      refusal = usageError(std::string(command) + ": " + std::string(id) + " is given twice");
      return std::nullopt;
    }
    // Only success matters here; the post that was read is thrown away. runEach reads it again
    // under the lock, since it may change or vanish between this check and its turn.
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
  // The words put in brackets after a teaching error: one when exactly one post was done, many for
  // 0 or for 2 and more. With approve and three posts stored, the line ends in "(the posts are
  // stored)".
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
  // No match is a success: the status stays as it began, nothing is taught and no line goes to the
  // moderation log.
  if (ids->empty()) {
    outcome.out = "no held post matches\n";
    return outcome;
  }
  // One Teaching serves all the posts, which makes the whole command a single run that untrain can
  // take back. It must outlive the loop, as its texts are taught after it.
  Teaching teaching;
  teaching.learnt = learnt;
  std::uint64_t done = 0;
  for (std::string_view id : *ids) {
    // Under the held file's own lock, read again: another moderator's approve or reject of the
    // same post waits for this one, and then finds it gone.
    store::LockedFile lock;
    std::optional<guard::HeldPost> post;
    guard::Claim claim = guard::claimHeld(dir, id, kAdminLockWait, lock, post, error);
    // A post that cannot be claimed is reported and passed over. With three IDs of which one is
    // busy, the other two are still acted on, done ends at 2 and the command fails.
    if (claim != guard::Claim::kHeld) {
      outcome.status = kFailed;
      outcome.err +=
          "vrelctl: " + std::string(command) + ": " + std::string(id) +
          (claim == guard::Claim::kGone   ? ": taken out of the queue meanwhile"
           : claim == guard::Claim::kBusy ? ": another moderator's command holds it; it still waits"
                                          : ": " + error + "; it still waits") +
          "\n";
      continue;
    }
    // Only after a successful claim does post hold a value, so it may be dereferenced here. The
    // step writes its own errors to outcome and returns an empty line when the post was not dealt
    // with.
    std::string line = step(dir, id, *post, teaching, outcome);
    if (line.empty()) continue;
    outcome.out += line + "\n";
    ++done;
  }
  // Teaching comes after the loop, when the posts have already been stored or removed. A fault
  // here therefore cannot undo them, and the error says so by means of notes.
  Taught taught = teachAll(dir, command, now, teaching, outcome);
  if (!taught.error.empty()) {
    outcome.status = kFailed;
    outcome.err += "vrelctl: " + std::string(command) + ": " + taught.error + " (" +
                   (done == 1 ? std::string(notes.one) : std::string(notes.many)) + ")\n";
  }
  // The run is optional: a command that recorded none, for example because every post was held for
  // a reason that teaches nothing, prints no run line.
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
  // Learnt has no value for "nothing", so kSpam only fills the place: dropOne adds no texts that
  // could be learnt as spam.
  return runEach("drop", dir, args, now, dropOne, guard::Learnt::kSpam, {"", ""});
}

// Reads each FILE as the caller, before vrelctl acts as DIR's owner: the files are the
// caller's, and the owner (the web server's user) may not read them.
Prepared prepareTrain(const std::vector<std::string_view>& args) {
  std::string error;
  std::optional<Args> parsed = parseArgs(args, {{}, {"--spam", "--good"}, true}, error);
  // The result holds either a refusal or a function to run. Each refusal leaves the function
  // empty, so a caller must look at refusal before it calls run.
  if (!parsed) return {usageError("train: " + error), {}};
  const bool spam = parsed->flags.contains("--spam");
  // The two flags are equal when both or neither were given, so one comparison refuses both
  // mistakes.
  if (spam == parsed->flags.contains("--good")) {
    return {usageError("train: one of --spam and --good is needed"), {}};
  }
  if (parsed->positional.empty()) return {usageError("train: a FILE is needed"), {}};
  // The function returned below outlives this call. Holding the texts through a shared pointer
  // lets it be copied without copying every message.
  auto texts = std::make_shared<std::vector<std::string>>();
  std::string unread;
  for (std::string_view file : parsed->positional) {
    std::string text;
    // A file that cannot be read does not stop the others: its error is kept for the outcome of
    // the run. With three files and one unreadable, two messages are taught and the command still
    // fails. If none can be read, the run goes on with no texts.
    if (!store::readFile(std::string(file), text)) {
      unread += "vrelctl: train: " + store::failureText(file, "cannot be read") + "\n";
      continue;
    }
    texts->push_back(std::move(text));
  }
  // Everything that depends on DIR waits for this second stage. The captures are by value because
  // the locals of prepareTrain are gone when it runs.
  return {std::nullopt, [texts, unread, spam](std::string_view dir, std::int64_t now) {
            const std::string folder = filterDir(dir);
            struct stat st {};
            const bool found = ::stat(folder.c_str(), &st) == 0;
            // errno is looked at only after stat has failed, and before another call can change
            // it. ENOENT is left to the next test, whose message says how to make the folder;
            // other errors, such as a denied search, are reported as they are.
            if (!found && errno != ENOENT) {
              return failedWith("train: " + store::failureText(folder, "cannot be examined") +
                                "; nothing was learnt");
            }
            // A path that exists but is no directory is treated like a missing one.
            if (!found || !S_ISDIR(st.st_mode)) {
              return failedWith("train: " + folder +
                                " is missing (vrelctl init makes it); nothing was learnt");
            }
            // The status starts as kFailed when a file was left unread, and later steps never set
            // it back to kOk.
            Outcome outcome{unread.empty() ? kOk : kFailed, "", unread};
            Teaching teaching;
            teaching.learnt = spam ? guard::Learnt::kSpam : guard::Learnt::kGood;
            teaching.texts = *texts;
            // One run: a message is counted only once the filter has learnt it.
            Taught taught = teachAll(dir, "train", now, teaching, outcome);
            // The test relies on out being empty before teachAll, so nothing may be written to
            // outcome.out above this point.
            if (!outcome.out.empty()) return outcome;  // the filter is off: one line says so
            if (!taught.error.empty()) {
              outcome.status = kFailed;
              outcome.err += "vrelctl: train: " + taught.error + "\n";
            }
            // The count is all or nothing: the number of texts when the run was learnt, otherwise
            // 0. A full line reads "learnt 2 messages as spam (run 7); the filter holds 12 spam
            // and 30 good".
            outcome.out += "learnt " +
                           plural(taught.learnt ? teaching.texts.size() : 0, "message") + " as " +
                           (spam ? "spam" : "good") +
                           (taught.run ? " (run " + std::to_string(*taught.run) + ")" : "");
            guard::TrainedCounts counts;
            std::string unreadCounts;
            // The counts are read after the teaching so that they include this run. If they cannot
            // be read, the line begun above is closed with a line feed and what was learnt stays
            // reported.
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
  // Runs both stages at once, under whichever user the process has by then. The refusal is tested
  // first because run is empty when there is one.
  return prepared.refusal ? *prepared.refusal : prepared.run(dir, now);
}

// spam is a second name for reject, and runReject passes "reject" on, so messages and the log show
// that name for both. Only train has a prepare stage, for it alone reads files of the caller.
constexpr Command kCommands[] = {
    {"held", kHeldHelp, runHeld},       {"approve", kApproveHelp, runApprove},
    {"reject", kRejectHelp, runReject}, {"spam", kRejectHelp, runReject},
    {"drop", kDropHelp, runDrop},       {"train", kTrainHelp, runTrain, prepareTrain},
    {"runs", kRunsHelp, runRuns},       {"untrain", kUntrainHelp, runUntrain}};

}  // namespace

// The span points at a constant array of static storage, so it stays valid for the life of the
// program.
std::span<const Command> heldCommands() { return kCommands; }

// The message below names postlog.max_age, so the caller must pass that setting's value as maxAge,
// in seconds like now. When the queue cannot be listed, *droppedOut is left unchanged.
Outcome sweepHeld(std::string_view dir, std::int64_t maxAge, std::int64_t now,
                  std::uint64_t* droppedOut) {
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(heldDir(dir), items, bad, error)) return failedWith("sweep: " + error);
  Outcome outcome;
  std::uint64_t dropped = 0;
  for (const guard::HeldItem& item : items) {
    // Only a post strictly older than maxAge goes: with now 1000 and maxAge 100, one sent at 900
    // stays and one sent at 899 is dropped. A sending time in the future gives a negative age and
    // stays.
    if (now - item.post.sent <= maxAge) continue;
    // A post that a moderator is approving or rejecting right now is theirs; one gone since
    // the listing is no error.
    store::LockedFile lock;
    // The wait is zero so that a sweep never stalls behind a moderator. A busy post is left for a
    // later sweep, and the lock is kept until the end of this pass so that nobody can claim the
    // post while it is dropped.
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
  // The caller may pass null when it does not need the number. It is set even when it is 0 and
  // when some posts could not be dropped.
  if (droppedOut != nullptr) *droppedOut = dropped;
  // Errors gathered in the loop are still returned here; what is left out is the output line and
  // the log entry, as nothing changed.
  if (dropped == 0) return outcome;
  outcome.out = "dropped " + plural(dropped, "held post") +
                " older than postlog.max_age, as rejected (the filter learnt nothing)\n";
  appendModLog(dir, now, "sweep held", "", dropped, outcome);
  return outcome;
}

}  // namespace vrel::admin
