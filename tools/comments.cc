// SPDX-License-Identifier: MIT
// vrelctl's commands on comments: comments lists a bug's comments, hide and restore move them
// into the bug's archive and back, purge hides (or erases) every comment of one mark.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "common/lines.h"
#include "common/record.h"
#include "common/utctime.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"
#include "tools/command.h"
#include "tools/learn.h"
#include "tools/rewrite.h"
#include "tools/shown.h"

namespace vrel::admin {
namespace {

// Lists a bug's comments, moves them between shown and hidden, or erases those of one mark. Each
// command's run function checks its arguments first and then hands over to listComments,
// moveComments or purge. The two that change data share one order: holdBug loads the history, a
// copy of it is edited, putHistory writes the copy, and only after that is the spam filter taught
// and the moderation log appended to. Texts and the status gather in an Outcome that is passed
// along, so a late fault can still be added to a result that otherwise stands.
constexpr std::string_view kCommentsHelp = R"(  comments DIR BUG
              Lists the bug's comments, one a line, with tabs between: the number (from 1 in
              file order), the name, the mark, the comment's first line, and from the post
              log the time it was sent and the sender's address ("-" where unknown).
)";

constexpr std::string_view kHideHelp = R"(  hide DIR BUG N... [--spam]
              Moves those comments out of the bug file into DIR/archive/BUG, which is never
              served. A number that the bug has no comment for is an error, and then no
              comment is hidden. With --spam the spam filter learns them as spam (turned
              over when it learnt one as good).
)";

constexpr std::string_view kRestoreHelp = R"(  restore DIR BUG [N...]
              Without N lists the hidden comments, numbered, with the time each was hidden;
              with N puts those back in their old places; the spam filter forgets those it
              learnt as spam.
)";

constexpr std::string_view kPurgeHelp = R"(  purge DIR --mark TEXT [--forget]
              Hides every comment with that mark in every bug, and the spam filter learns
              them as spam. With --forget they are erased instead, from the bug files and the
              archives, and so are the mark's lines in the post log: for a person who asks to
              be forgotten (the filter learns nothing of them).
)";

// The comment numbers of hide and restore, from 1, each once.
std::optional<std::vector<std::uint64_t>> commentNumbers(std::string_view command,
                                                         const std::vector<std::string_view>& args,
                                                         std::string& error) {
  std::vector<std::uint64_t> numbers;
  for (std::string_view arg : args) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    // The whole argument must be digits: "3x" parses but stops before its end, "-1" fails because
    // the type is unsigned, and a number too large for 64 bits sets ec. Zero is refused because
    // the listings count from 1.
    if (ec != std::errc() || end != arg.data() + arg.size() || n == 0) {
      error = std::string(command) + ": '" + std::string(arg) + "' is not a comment number";
      return std::nullopt;
    }
    // Compared by value, so "7" and "07" clash. Without this, moveComments would report and log
    // more comments than it moved, since it takes the count from the size of this list.
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) {
      error = std::string(command) + ": comment " + std::to_string(n) + " is given twice";
      return std::nullopt;
    }
    numbers.push_back(n);
  }
  return numbers;
}

// Lists either the shown or the hidden comments, as hidden says. An unreadable history is a
// failure; a history with no matching entry gives empty output and kOk.
Outcome listComments(std::string_view dir, const std::string& id, bool hidden) {
  store::History history;
  std::string error;
  if (!store::readHistory(dir, id, history, error)) {
    std::string path = store::Paths(dir).bug(id);
    struct stat st {};
    // Asked only after the read has failed, to give the plain message when the bug has no file.
    // Other faults keep the error from readHistory. lstat does not follow links, so a dangling
    // link counts as present.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      error = "bug " + id + " does not exist (" + path + ")";
    }
    return failedWith(error);
  }
  BugPostLog log = postLogOf(dir, id);
  Outcome outcome;
  std::size_t number = 0;
  for (const store::Entry& entry : history.entries) {
    if (entry.hidden != hidden) continue;
    // The number advances only for entries that are listed, so each listing has its own count from
    // 1. With entries shown, hidden, shown, the third is comment 2 and the second is hidden
    // comment 1. moveComments counts the same way, so the two must stay in step.
    outcome.out += recordLine(++number, entry, log);
    if (hidden) outcome.out += "\thidden " + utcText(entry.hiddenAt);
    outcome.out += '\n';
  }
  return outcome;
}

// The note of copies that the merge dropped: a rewrite killed between its steps left them.
std::string droppedNote(const store::MergeNotes& notes) {
  if (notes.doubles == 0) return "";
  return "; dropped " + plural(notes.doubles, "archived copy", "archived copies") +
         " of comments that the bug file holds";
}

// Teaches the filter the records of serials in before as learnt; a fault is one line of outcome.
void learnSerials(std::string_view dir, std::string_view command, const std::string& id,
                  const store::History& before, const std::vector<std::uint64_t>& serials,
                  guard::Learnt learnt, Outcome& outcome) {
  // Goes through the history as it was loaded before the move, in its own order and not that of
  // serials. The first fault ends the loop: later records are not taught, the status becomes
  // kFailed, and the move itself is not undone.
  for (const store::Entry& entry : before.entries) {
    if (std::find(serials.begin(), serials.end(), entry.serial) == serials.end()) continue;
    std::string error = learnRecord(dir, id, entry.serial, entry.bytes, learnt, outcome);
    if (error.empty()) continue;
    outcome.status = kFailed;
    outcome.err += "vrelctl: " + std::string(command) + ": " + error + " (the comments moved)\n";
    return;
  }
}

// Hides (toHidden) or restores the listed comments of a bug; spam: the filter learns the hidden
// ones as spam.
Outcome moveComments(std::string_view dir, std::string_view command, const std::string& id,
                     const std::vector<std::uint64_t>& numbers, bool toHidden, bool spam,
                     std::int64_t now) {
  // The numbers are resolved against the history that holdBug loads here, not against an earlier
  // listing, whose numbers may have shifted since.
  HeldBug bug;
  if (std::string error = holdBug(dir, id, bug); !error.empty()) return failedWith(error);
  const store::History& before = bug.loaded.history;
  // Counts the entries that can still move: the shown ones for hide, the hidden ones for restore.
  // Of five comments with two hidden, hide takes 1 to 3 and restore 1 to 2.
  std::uint64_t count = static_cast<std::uint64_t>(
      std::count_if(before.entries.begin(), before.entries.end(),
                    [&](const store::Entry& e) { return e.hidden != toHidden; }));
  // Every number is checked before anything is edited, so one bad number stops the whole command:
  // "hide 2 9" on a bug with three shown comments leaves comment 2 where it is.
  for (std::uint64_t n : numbers) {
    if (n > count) {
      Outcome failed = failedWith(std::string(command) + ": bug " + id + " has no " +
                                  (toHidden ? "comment " : "hidden comment ") + std::to_string(n) +
                                  " (it has " + std::to_string(count) + "); nothing was changed");
      failed.out = recoveredNote(bug);
      return failed;
    }
  }
  // Numbers are positions and shift as comments move, so all are turned into serials at once,
  // against the unchanged history. With shown serials 4, 7 and 9, numbers 1 and 2 mean 4 and 7;
  // hiding one at a time would make number 2 mean 9.
  std::optional<std::vector<std::uint64_t>> serials =
      store::serialsByNumber(before, !toHidden, numbers);
  if (!serials) return failedWith(std::string(command) + ": bug " + id + " changed meanwhile");
  // Edits go to a copy because learnSerials needs the records as they stood before.
  store::History after = before;
  if (toHidden) {
    store::hideSerials(after, *serials, now);
  } else {
    store::restoreSerials(after, *serials);
  }
  std::vector<std::string> changed;
  // The header and the removed state are passed on as loaded, so a move changes only the comments.
  // A failure returns here, before the filter or the moderation log hears of a move.
  if (std::string error =
          putHistory(dir, bug, after, bug.loaded.header, bug.loaded.removed, changed);
      !error.empty()) {
    Outcome failed = failedWith(std::string(command) + ": " + error);
    failed.out = recoveredNote(bug);
    return failed;
  }
  Outcome outcome;
  outcome.out = recoveredNote(bug) + "bug " + id + ": " + plural(numbers.size(), "comment") +
                (toHidden ? " hidden" : " restored") + droppedNote(bug.loaded.notes) + "\n";
  // A plain hide teaches nothing; a restore takes back what was learnt as spam.
  if (spam || !toHidden) {
    learnSerials(dir, command, id, before, *serials,
                 toHidden ? guard::Learnt::kSpam : guard::Learnt::kNone, outcome);
  }
  // Runs even when learning failed, since the comments have moved by then. runMove accepts --spam
  // for hide alone, so spam never stands beside restore.
  appendModLog(dir, now, spam ? "hide --spam" : command, id, numbers.size(), outcome);
  return outcome;
}

// Drops the post-log lines of mark. Returns false with error set when it could not.
bool forgetPostLog(std::string_view dir, std::string_view mark, std::uint64_t& dropped,
                   std::string& error) {
  // The callback returns true for a line to keep. A line that does not parse is kept too, as its
  // mark cannot be known.
  store::Rewritten rewritten = store::rewriteLines(
      store::Paths(dir).postLog(), kAdminLockWait, [mark](const TextLine& line) {
        std::optional<store::PostLogEntry> entry = store::parsePostLogLine(line.text);
        return !entry || entry->mark != mark;
      });
  // Whether the log was replaced and whether the rewrite finished are tested apart: dropped lines
  // are counted once the file is replaced, even if a later fault makes the result false.
  if (rewritten.replaced) dropped += rewritten.dropped;
  if (!rewritten.done) error = std::move(rewritten.error);
  return rewritten.done;
}

// Works bug by bug, and a fault in one does not stop the others: it sets kFailed, adds a line to
// err and goes on. Only a failure to list the bugs ends the command before any change.
Outcome purge(std::string_view dir, const std::string& mark, bool forget, std::int64_t now) {
  std::string error;
  std::vector<std::int64_t> ids = bugIds(dir, error);
  if (!error.empty()) return failedWith("purge: " + error + "; nothing was changed");
  Outcome outcome;
  std::uint64_t moved = 0;
  std::uint64_t bugs = 0;
  for (std::int64_t number : ids) {
    std::string id = store::idText(number);
    HeldBug bug;
    if (error = holdBug(dir, id, bug); !error.empty()) {
      outcome.status = kFailed;
      outcome.out += recoveredNote(bug);
      outcome.err += "vrelctl: purge: " + error + "\n";
      continue;
    }
    outcome.out += recoveredNote(bug);
    store::History after = bug.loaded.history;
    // Zero means that purgeMark found nothing to do in this bug, so its files are not written
    // again.
    std::uint64_t here = store::purgeMark(after, mark, now, forget);
    if (here == 0) continue;
    // The records that this purge hid, to teach the filter once they are in the archive.
    std::vector<std::uint64_t> hid;
    // Picks the entries that are hidden now but were shown when loaded, matched by serial. If the
    // mark has serial 3, hidden earlier, and serial 8, still shown, only 8 is taught to the
    // filter.
    for (const store::Entry& entry : after.entries) {
      if (!entry.hidden) continue;
      for (const store::Entry& was : bug.loaded.history.entries) {
        if (was.serial == entry.serial && !was.hidden) hid.push_back(entry.serial);
      }
    }
    std::vector<std::string> changed;
    // A bug that could not be written skips the counters below, so the totals cover only changes
    // that were stored.
    if (error = putHistory(dir, bug, after, bug.loaded.header, bug.loaded.removed, changed);
        !error.empty()) {
      outcome.status = kFailed;
      outcome.err += "vrelctl: purge: " + error + "\n";
      continue;
    }
    if (!forget) {
      learnSerials(dir, "purge", id, bug.loaded.history, hid, guard::Learnt::kSpam, outcome);
    }
    moved += here;
    ++bugs;
  }
  outcome.out +=
      (forget ? "forgot " : "hid ") + plural(moved, "comment") + " in " + plural(bugs, "bug");
  if (forget) {
    std::uint64_t lines = 0;
    if (!forgetPostLog(dir, mark, lines, error)) {
      outcome.status = kFailed;
      outcome.err += "vrelctl: purge: " + error + "\n";
    }
    outcome.out += " and " + plural(lines, "post-log line");
  }
  outcome.out += '\n';
  // One log line stands for the whole purge, with the mark as its target in place of a bug id. It
  // is appended also when nothing matched or some bugs failed, with the number actually changed.
  appendModLog(dir, now, forget ? "purge --forget" : "purge", "", moved, outcome,
               store::markTarget(mark));
  return outcome;
}

Outcome runComments(std::string_view dir, const std::vector<std::string_view>& args,
                    std::int64_t /*now*/) {
  std::vector<std::string_view> rest = args;
  Outcome refusal;
  std::optional<std::string> id = takeBugId("comments", rest, refusal);
  if (!id) return refusal;
  std::string error;
  // An empty Accepted allows no option, flag or further word, so the result matters only as a
  // test.
  if (!parseArgs(rest, {}, error)) return usageError("comments: " + error);
  return listComments(dir, *id, false);
}

// hide, and restore with its numbers; restore without them lists the hidden comments.
Outcome runMove(std::string_view command, std::string_view dir,
                const std::vector<std::string_view>& args, std::int64_t now) {
  std::vector<std::string_view> rest = args;
  Outcome refusal;
  std::optional<std::string> id = takeBugId(command, rest, refusal);
  if (!id) return refusal;
  std::string error;
  bool toHidden = command == "hide";
  // Only hide lists --spam, which makes "restore --spam" a usage error. Positional words are let
  // through for commentNumbers to judge.
  std::optional<Args> parsed = parseArgs(
      rest,
      {{},
       toHidden ? std::vector<std::string_view>{"--spam"} : std::vector<std::string_view>{},
       true},
      error);
  if (!parsed) return usageError(std::string(command) + ": " + error);
  std::optional<std::vector<std::uint64_t>> numbers =
      commentNumbers(command, parsed->positional, error);
  // The message already begins with the command's name, so no prefix is added here.
  if (!numbers) return usageError(error);
  // This must come before the check for hide: an empty list is a request to list for restore, but
  // a usage error for hide.
  if (!toHidden && numbers->empty()) return listComments(dir, *id, true);
  if (numbers->empty()) return usageError("hide: the numbers N of the comments are needed");
  return moveComments(dir, command, *id, *numbers, toHidden, parsed->flags.contains("--spam"), now);
}

Outcome runHide(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  return runMove("hide", dir, args, now);
}

Outcome runRestore(std::string_view dir, const std::vector<std::string_view>& args,
                   std::int64_t now) {
  return runMove("restore", dir, args, now);
}

Outcome runPurge(std::string_view dir, const std::vector<std::string_view>& args,
                 std::int64_t now) {
  std::string error;
  // Stray words are refused, so a mark that contains spaces has to reach the command as one
  // argument.
  std::optional<Args> parsed = parseArgs(args, {{"--mark"}, {"--forget"}, false}, error);
  if (!parsed) return usageError("purge: " + error);
  auto mark = parsed->options.find("--mark");
  if (mark == parsed->options.end()) return usageError("purge: --mark TEXT is needed");
  // Checked before any bug is opened, so a malformed mark is a usage error and not a purge that
  // matches nothing.
  if (!isMark(mark->second)) return usageError("purge: " + markRefusal(mark->second));
  return purge(dir, mark->second, parsed->flags.contains("--forget"), now);
}

constexpr Command kCommands[] = {{"comments", kCommentsHelp, runComments},
                                 {"hide", kHideHelp, runHide},
                                 {"restore", kRestoreHelp, runRestore},
                                 {"purge", kPurgeHelp, runPurge}};

}  // namespace

// The returned span points into the constant table, which lasts as long as the program.
std::span<const Command> commentCommands() { return kCommands; }

}  // namespace vrel::admin
