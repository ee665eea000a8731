// SPDX-License-Identifier: MIT
// The moderation commands of vrelctl and its care of settings, bans, logs and archives.
#include "tools/moderate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "common/cgi.h"
#include "common/record.h"
#include "store/archive.h"
#include "store/bans.h"
#include "store/captcha.h"
#include "store/files.h"
#include "store/limits.h"
#include "store/locked.h"
#include "store/postlog.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/bugtext.h"

namespace vrel::admin {
namespace {

// Commands enter through runModeration, which parses the arguments and calls one function for each
// command. Those that move comments let openBug take the locks and merge bug file and archive into
// one sequence, change a copy of that sequence, and give it to commitBug, which orders the writes
// so that a crash leaves a record twice rather than nowhere. Bans are rewritten under a lock of
// their own. Results travel as an Outcome of status, output and error text, and appendModLog runs
// only after the data is written. The last functions serve init, sweeping and checking.
constexpr std::chrono::milliseconds kAdminLockWait{kAdminLockWaitMs};
// The bytes of a comment's first line that comments and restore show.
constexpr std::size_t kShownComment = 80;
// Most problem lines check prints for one log.
constexpr std::size_t kMaxLogProblems = 20;

constexpr std::string_view kHelp =
    R"help(Moderation (BUG is a bug id; N the number of a comment as comments or restore list it):
  comments DIR BUG
              Lists the bug's comments, one a line, with tabs between: the number (from 1 in
              file order), the name, the mark, the comment's first line, and from the post
              log the time it was sent and the sender's address ("-" where unknown).

  hide DIR BUG N...
              Moves those comments out of the bug file into DIR/archive/BUG, which is never
              served. A number that the bug has no comment for changes nothing.

  restore DIR BUG [N...]
              Without N lists the hidden comments, numbered, with the time each was hidden;
              with N puts those back in their old places.

  hide-bug DIR BUG, restore-bug DIR BUG
              Keeps the whole bug file in DIR/archive/BUG.bug and leaves in its place a header
              with the title "(removed)" and the status "removed", to which no comment can be
              added; restore-bug puts the bug back.

  ban DIR (--mark TEXT | --address ADDR[/PREFIX]) [--for AGE]
  unban DIR (--mark TEXT | --address ADDR[/PREFIX])
  bans DIR    Bans a mark (20 characters, as comments prints it) or an address range for
              good or for AGE (3600, 90s, 30m, 1h, 2d), lifts a ban, lists the bans: kind,
              until when, what.

  purge DIR --mark TEXT [--forget]
              Hides every comment with that mark in every bug. With --forget they are
              erased instead, from the bug files and the archives, and so are the mark's
              lines in the post log: for a person who asks to be forgotten.

  set DIR BUG [--latin1] [--title T] [--status S] [--reporter R] [--component C]
          [--details D]
              Rewrites those lines of the bug's header and keeps its date line and every
              comment. Values follow the rules of new; the status "removed" is hide-bug's.

  Every hide, restore, hide-bug, restore-bug, set, ban, unban and purge appends a line to
  DIR/modlog: the time, the command, the bug and the count of comments or bans.
)help";

// For refusals of the command line itself, found before a file is changed; they point to the help.
// What goes wrong with the data or the files is told through failedWith, with another status.
Outcome usageError(std::string_view message) {
  return {kUsage, "", "vrelctl: " + std::string(message) + "\nSee vrelctl --help.\n"};
}

Outcome failedWith(std::string_view message) {
  return {kFailed, "", "vrelctl: " + std::string(message) + "\n"};
}

// Reads errno at the moment of the call, so it has to come before any other call that could set
// errno again; addSettings keeps the text in a variable for that reason.
std::string errnoText() { return std::strerror(errno); }

// The arguments after DIR: options with values, flags, and the rest.
struct Args {
  // The transparent comparison lets find and contains take a string_view or a literal without
  // building a string first.
  std::map<std::string, std::string, std::less<>> options;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string_view> positional;
};

// Sorts the arguments by the two lists of names. An argument in neither list is positional when
// the command allows that and it does not start with "-"; otherwise it is refused. On a refusal
// error holds the reason without the command's name, which runModeration puts in front.
std::optional<Args> parseArgs(const std::vector<std::string_view>& args,
                              const std::vector<std::string_view>& valued,
                              const std::vector<std::string_view>& flags, bool positional,
                              std::string& error) {
  Args parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Without "=" find gives npos and the name is the whole argument. Only the first "=" splits:
    // "--title=a=b" gives the name "--title" and, further down, the value "a=b".
    std::string_view name = arg.substr(0, arg.find('='));
    bool isFlag = std::find(flags.begin(), flags.end(), name) != flags.end();
    bool isValued = std::find(valued.begin(), valued.end(), name) != valued.end();
    if (!isFlag && !isValued) {
      if (positional && !arg.starts_with("-")) {
        parsed.positional.push_back(arg);
        continue;
      }
      error = "unknown option or extra argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (isFlag) {
      // A name shorter than the argument means that an "=" followed it, so "--forget=1" is refused
      // and not read as "--forget".
      if (name.size() < arg.size()) {
        error = std::string(name) + " takes no value";
        return std::nullopt;
      }
      if (!parsed.flags.emplace(name).second) {
        error = std::string(name) + " is given twice";
        return std::nullopt;
      }
      continue;
    }
    std::string value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, because a mark may itself start
      // with "-". The increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      error = std::string(name) + " needs a value";
      return std::nullopt;
    }
    // emplace leaves an existing entry alone and reports it, so a repeated option is an error and
    // neither value silently wins.
    if (!parsed.options.emplace(name, value).second) {
      error = std::string(name) + " is given twice";
      return std::nullopt;
    }
  }
  return parsed;
}

// Returns the canonical text of a bug id argument; nothing for anything else.
std::optional<std::string> bugIdArg(std::string_view text) {
  std::int64_t id = 0;
  // The whole text must be used up, so "12x" fails; a number too large for 64 bits fails through
  // ec, and zero and negative numbers through the last test.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  // Ids become file names, so one bug may have one spelling only: "007" parses as 7, but is not
  // the text that idText gives for 7.
  if (store::idText(id) != text) return std::nullopt;
  return std::string(text);
}

// Accepts the raw form of a mark, the one that store::rawMark gives and purge compares with. The
// cast makes bytes from 0x80 up count as 128 and more, beyond the upper bound of 123.
bool isMark(std::string_view text) {
  return text.size() == store::kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
           auto code = static_cast<unsigned char>(c);
           return code >= 32 && code <= 123;
         });
}

std::string markRefusal(std::string_view text) {
  return "--mark '" + std::string(text) +
         "' is not a mark (20 characters from space to \"{\", as comments prints it)";
}

// The comment numbers of hide and restore, from 1, each once.
std::optional<std::vector<std::uint64_t>> commentNumbers(std::string_view command,
                                                         const std::vector<std::string_view>& args,
                                                         std::string& error) {
  // Runs before any bug is opened, so a bad number changes nothing. No arguments give an empty
  // list, not an error: runModeration then lists the hidden comments for restore and refuses hide.
  std::vector<std::uint64_t> numbers;
  for (std::string_view arg : args) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n == 0) {
      error = std::string(command) + ": '" + std::string(arg) + "' is not a comment number";
      return std::nullopt;
    }
    // A repeated number would change no further comment but would still be counted, since the
    // message and the moderation log take their count from the size of this list.
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) {
      error = std::string(command) + ": comment " + std::to_string(n) + " is given twice";
      return std::nullopt;
    }
    numbers.push_back(n);
  }
  return numbers;
}

// Returns text as a terminal shows it: ISO-8859-1 as UTF-8, control bytes as "?" and tabs as
// spaces, so that a line keeps its columns.
std::string terminalText(std::string_view text) {
  std::string shown;
  for (char c : text) {
    auto code = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += ' ';
    } else if (isDroppedControl(code)) {
      shown += '?';
    } else if (code >= 0xA0) {
      // Two UTF-8 bytes for one ISO-8859-1 byte: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
      // 0xA9. Codes from 0xA0 to 0xFF all fit this two-byte form.
      shown += static_cast<char>(0xC0 | (code >> 6));
      shown += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      shown += c;
    }
  }
  return shown;
}

// Returns stored text (with entities) as a terminal shows it.
std::string shown(std::string_view stored) { return terminalText(store::decodeEntities(stored)); }

// Returns the first line of a stored comment (a sent line feed is stored as backslash, n).
std::string firstLine(std::string_view comment) {
  // Looks for the two characters backslash and n, not for a real line feed. Without them the whole
  // comment is its first line.
  std::string_view line = comment.substr(0, comment.find("\\n"));
  bool cut = line.size() > kShownComment;
  // The limit counts stored bytes. Decoding entities can shorten the text afterwards and the
  // change to UTF-8 can lengthen it, so the column has no fixed width.
  std::string text = shown(line.substr(0, kShownComment));
  if (cut || line.size() < comment.size()) text += " ...";
  return text;
}

// Post-log entries of one bug by record key.
std::map<std::string, store::PostLogEntry> postLogOf(std::string_view dir, std::string_view bug) {
  // The log only adds detail to a listing, so one that is missing or unreadable gives an empty
  // map, and recordLine then shows "-" for time and address.
  std::map<std::string, store::PostLogEntry> entries;
  std::string bytes;
  if (!store::readFile(store::inDir(dir, store::kPostLogName), bytes)) return entries;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    std::optional<store::PostLogEntry> entry = store::parsePostLogLine(line);
    // Lines that do not parse are passed over. When two lines have the same key, the later one in
    // the file replaces the earlier.
    if (entry && entry->bug == bug) entries[entry->key] = *entry;
  }
  return entries;
}

// One line of comments or restore.
std::string recordLine(std::size_t number, std::string_view record,
                       const std::map<std::string, store::PostLogEntry>& log) {
  store::RecordFields fields = store::recordFields(record);
  std::string line = std::to_string(number) + "\t" + shown(fields.name) + "\t" +
                     terminalText(store::rawMark(fields.mark)) + "\t" + firstLine(fields.comment);
  // The log is matched by the key computed from the record's bytes, not by position, so the sender
  // is still found after a comment was moved to the archive. Without a match two "-" fields keep
  // the number of columns the same.
  auto found = log.find(store::recordKey(record));
  if (found == log.end()) return line + "\t-\t-";
  return line + "\t" + store::utcText(found->second.time) + "\t" + found->second.address;
}

// Call this only after the change is on disk. A failure here undoes nothing: outcome keeps its
// output text, gets the failed status and an error line saying that the change stands.
bool appendModLog(std::string_view dir, std::int64_t now, std::string_view command,
                  std::string_view bug, std::uint64_t count, Outcome& outcome) {
  std::string error;
  if (store::appendLogLine(store::inDir(dir, store::kModLogName),
                           store::modLogLine(now, command, bug, count), error)) {
    return true;
  }
  outcome.status = kFailed;
  outcome.err += "vrelctl: " + error + " (the change itself is made)\n";
  return false;
}

// A bug opened for a rewrite: its file under its lock, its archives, and the whole sequence of
// its records. For a bug hidden with hide-bug the records are those of archive/<id>.bug and
// any that were appended to the stand-in header since.
struct OpenBug {
  // The stored fields tell what is on disk, and header and sequence what the bug really consists
  // of; for a bug that is not hidden the two headers are equal. commitBug compares the kept bytes
  // with the new text to avoid needless writes.
  std::string id;
  std::string path;
  // Taken before the bug file's lock: a rewrite that puts records back renames the bug file
  // before it writes the archive, and the new file is not locked yet.
  store::LockedFile rewriters;
  store::LockedFile file;
  std::string bytes;
  store::BugText stored;  // the file as it is
  bool removed = false;   // the file is the stand-in of hide-bug, and the copy is there
  std::string bugCopyPath;
  std::string bugCopy;
  std::string header;  // the bug's real header
  std::string archivePath;
  // Kept apart from archiveBytes because a missing archive and an empty one are treated
  // differently: commitBug makes a new archive only when there are hidden records to put in it.
  bool archiveExisted = false;
  std::string archiveBytes;
  // Visible and hidden records in one order, each item with its hidden flag. Its doubles count
  // archived copies of comments that the bug file holds as well, which an interrupted rewrite can
  // leave.
  store::Sequence sequence;
};

// Reads a file that may be missing. Returns false with error set when it is there but cannot
// be read.
bool readOptional(const std::string& path, std::string& bytes, bool& existed, std::string& error) {
  // errno is tested directly after the read, with nothing between that could change it. Only
  // ENOENT counts as missing; a file that exists but cannot be read must stop the caller, or it
  // would be rewritten as if it had been empty.
  existed = store::readFile(path, bytes);
  if (existed || errno == ENOENT) {
    if (!existed) bytes.clear();
    return true;
  }
  error = path + ": cannot be read: " + errnoText();
  return false;
}

// Opens bug id of dir, under its lock when forWrite. Returns an error line, empty on success.
std::string openBug(std::string_view dir, const std::string& id, bool forWrite, OpenBug& bug) {
  bug.id = id;
  bug.path = store::inDir(dir, std::string(store::kBugsName) + "/" + id);
  if (forWrite) {
    // The lock file is created when needed. The order is fixed, the rewriters' lock first and the
    // bug file's second, and code that takes both must keep to it, or two programs could each wait
    // for the other.
    std::string lockPath = store::inDir(dir, kRewriteLockName);
    store::LockedFile::Opened locked =
        bug.rewriters.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
    if (locked != store::LockedFile::Opened::kLocked) {
      return lockPath + ": cannot be locked: " +
             (locked == store::LockedFile::Opened::kBusy ? "busy" : errnoText());
    }
    // No O_CREAT here, so a mistyped id is reported as missing and does not make an empty bug
    // file.
    switch (bug.file.open(bug.path, O_RDWR, kAdminLockWait)) {
      case store::LockedFile::Opened::kLocked:
        break;
      case store::LockedFile::Opened::kMissing:
        return "bug " + id + " does not exist (" + bug.path + ")";
      case store::LockedFile::Opened::kBusy:
        return bug.path + ": another process held the lock for " +
               std::to_string(kAdminLockWaitMs / 1000) + " s; nothing was changed";
      case store::LockedFile::Opened::kFailed:
        return bug.path + ": cannot be opened: " + errnoText();
    }
    // Read through the locked file and not again by its path, so that the bytes belong to the file
    // that the lock covers.
    if (!bug.file.readAll(bug.bytes)) return bug.path + ": cannot be read: " + errnoText();
  } else if (!store::readFile(bug.path, bug.bytes)) {
    if (errno == ENOENT) return "bug " + id + " does not exist (" + bug.path + ")";
    return bug.path + ": cannot be read: " + errnoText();
  }
  std::int64_t line = 0;
  // A file that does not split into whole records is refused here, before any write, because a
  // rewrite is built from the records found and would lose what could not be read.
  std::optional<store::BugText> split = store::splitBug(bug.bytes, &line);
  if (!split) {
    return bug.path + ":" + std::to_string(line) +
           ": not whole comment records; mend the file first (vrelctl check)";
  }
  bug.stored = *split;
  bug.header = bug.stored.header;
  std::vector<std::string> records = bug.stored.records;
  bug.bugCopyPath = store::archivedBugPath(dir, id);
  std::string error;
  bool copied = false;
  if (store::isRemoved(bug.stored.header)) {
    if (!readOptional(bug.bugCopyPath, bug.bugCopy, copied, error)) return error;
  }
  if (copied) {
    std::optional<store::BugText> copy = store::splitBug(bug.bugCopy, &line);
    if (!copy) return bug.bugCopyPath + ":" + std::to_string(line) + ": not a whole bug file";
    bug.removed = true;
    bug.header = copy->header;
    records = copy->records;
    records.insert(records.end(), bug.stored.records.begin(), bug.stored.records.end());
  }
  bug.archivePath = store::archivePath(dir, id);
  if (!readOptional(bug.archivePath, bug.archiveBytes, bug.archiveExisted, error)) return error;
  store::ParsedArchive archive;
  if (bug.archiveExisted) {
    // The archive is later written anew from the sequence alone, so an archive that does not parse
    // ends the command here rather than lose its hidden records.
    archive = store::parseArchive(bug.archiveBytes);
    if (!archive.error.empty()) return bug.archivePath + ": " + archive.error;
  }
  bug.sequence = store::mergeSequence(records, archive.records);
  return "";
}

// Makes the archive folder of dir unless it is there.
std::string makeArchiveDir(std::string_view dir) {
  std::string path = store::inDir(dir, store::kArchiveName);
  // Trying mkdir and accepting EEXIST needs no test beforehand and holds when another program
  // makes the folder at the same time. A new folder is synced before anything is put in it, so
  // that its name outlasts a crash.
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (!store::syncDirectoryOf(path)) return path + ": cannot be synced: " + errnoText();
    return "";
  }
  if (errno == EEXIST) return "";
  return path + ": cannot be made: " + errnoText();
}

// Writes the bug's new sequence. When records leave the bug (recordsLeave) the archive is
// written first, the bug's records after; when they come back, the other way round; so that a
// record is always in one place at least. A removed bug's records live in its copy, which takes
// the place of the bug file in that order, and its stand-in, which may have had comments
// appended, is written last. Returns an error line, empty on success.
std::string commitBug(std::string_view dir, OpenBug& bug,
                      const std::vector<store::SequenceItem>& items, bool recordsLeave) {
  std::vector<store::ArchivedRecord> hidden = store::hiddenRecords(items);
  std::string archiveText = store::archiveText(hidden);
  // An existing archive is written only when its text changes, a missing one only when something
  // is hidden. After the last hidden comment is restored the archive is rewritten with no records,
  // not deleted.
  bool writeArchive = bug.archiveExisted ? archiveText != bug.archiveBytes : !hidden.empty();
  std::string bugText = store::joinBug({bug.header, store::visibleRecords(items)});
  std::string error;
  auto archive = [&] {
    if (!writeArchive) return true;
    if (error = makeArchiveDir(dir); !error.empty()) return false;
    return store::writeDurably(bug.archivePath, archiveText, error);
  };
  auto records = [&] {
    // Equal text is not written again. When purge --forget finds only hidden comments of the mark,
    // for example, the archive changes and the bug file stays untouched.
    if (!bug.removed) return bugText == bug.bytes || bug.file.replace(bugText, error);
    return bugText == bug.bugCopy || store::writeDurably(bug.bugCopyPath, bugText, error);
  };
  auto standIn = [&] {
    return !bug.removed || bug.stored.header == bug.bytes ||
           bug.file.replace(bug.stored.header, error);
  };
  // The second write is tried only when the first succeeded. If hiding fails at the archive, the
  // bug file has not been touched; if it fails after that, the comment is in both places, and the
  // next openBug counts it among the doubles.
  bool done = recordsLeave ? archive() && records() : records() && archive();
  if (done && standIn()) return "";
  return error;
}

// Numbers only the items in the asked state, in sequence order, which is the numbering that
// moveComments reads back. The numbers are not lasting: once comment 1 is hidden, the former
// comment 2 is listed as 1.
Outcome listComments(std::string_view dir, const std::string& id, bool hidden) {
  OpenBug bug;
  if (std::string error = openBug(dir, id, false, bug); !error.empty()) return failedWith(error);
  std::map<std::string, store::PostLogEntry> log = postLogOf(dir, id);
  Outcome outcome;
  std::size_t number = 0;
  for (const store::SequenceItem& item : bug.sequence.items) {
    if (item.hidden != hidden) continue;
    outcome.out += recordLine(++number, item.bytes, log);
    if (hidden) outcome.out += "\thidden " + store::utcText(item.hiddenAt);
    outcome.out += '\n';
  }
  return outcome;
}

// Any count but 1 takes the plural, so zero gives "0 comments". The third argument is for words
// that do not simply add an "s", such as copies.
std::string plural(std::uint64_t count, std::string_view one, std::string_view many = "") {
  std::string word(one);
  if (count != 1) word = many.empty() ? word + "s" : std::string(many);
  return std::to_string(count) + " " + word;
}

// Hides (toHidden) or restores the listed comments of a bug.
Outcome moveComments(std::string_view dir, std::string_view command, const std::string& id,
                     const std::vector<std::uint64_t>& numbers, bool toHidden, std::int64_t now) {
  OpenBug bug;
  if (std::string error = openBug(dir, id, true, bug); !error.empty()) return failedWith(error);
  std::vector<store::SequenceItem> items = bug.sequence.items;
  // Maps listed numbers to places in the sequence. With visible, hidden, visible, hide finds
  // places {0, 2}, so its number 2 means the third item. The map is made before any change, so
  // "hide 1 2" takes the first two as listed and not the first and third.
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].hidden != toHidden) places.push_back(i);
  }
  for (std::uint64_t n : numbers) {
    // An early return is harmless even after some numbers were handled: so far only the local copy
    // of the items has changed, and the files are written after the loop.
    if (n > places.size()) {
      return failedWith(std::string(command) + ": bug " + id + " has no " +
                        (toHidden ? "comment " : "hidden comment ") + std::to_string(n) +
                        " (it has " + std::to_string(places.size()) + "); nothing was changed");
    }
    store::SequenceItem& item = items[places[n - 1]];
    item.hidden = toHidden;
    item.hiddenAt = toHidden ? now : 0;
  }
  // The direction also decides the order of the writes: hiding takes records out of the bug file,
  // so the archive has to come first.
  if (std::string error = commitBug(dir, bug, items, toHidden); !error.empty()) {
    return failedWith(std::string(command) + ": " + error + "; the bug file is as it was");
  }
  Outcome outcome;
  outcome.out =
      "bug " + id + ": " + plural(numbers.size(), "comment") + (toHidden ? " hidden" : " restored");
  // The merged sequence holds such a comment once, so rewriting the archive from it drops the
  // extra copy. The message tells why the archive shrank by more than was asked for.
  if (bug.sequence.doubles > 0) {
    outcome.out += "; dropped " + plural(bug.sequence.doubles, "archived copy", "archived copies") +
                   " of comments that the bug file holds";
  }
  outcome.out += '\n';
  appendModLog(dir, now, command, id, numbers.size(), outcome);
  return outcome;
}

Outcome hideBug(std::string_view dir, const std::string& id, std::int64_t now) {
  OpenBug bug;
  if (std::string error = openBug(dir, id, true, bug); !error.empty()) return failedWith(error);
  if (store::isRemoved(bug.stored.header)) {
    return failedWith("hide-bug: bug " + id + " is removed already");
  }
  std::string error = makeArchiveDir(dir);
  if (error.empty() && store::writeDurably(bug.bugCopyPath, bug.bytes, error) &&
      bug.file.replace(store::removedHeader(bug.stored.header), error)) {
    Outcome outcome;
    outcome.out = "bug " + id + " removed; restore-bug puts it back\n";
    appendModLog(dir, now, "hide-bug", id, 1, outcome);
    return outcome;
  }
  return failedWith("hide-bug: " + error + "; the bug file is as it was");
}

Outcome restoreBug(std::string_view dir, const std::string& id, std::int64_t now) {
  OpenBug bug;
  if (std::string error = openBug(dir, id, true, bug); !error.empty()) return failedWith(error);
  std::string copyPath = store::archivedBugPath(dir, id);
  if (!bug.removed && store::isRemoved(bug.stored.header)) {
    return failedWith("restore-bug: bug " + id + " is removed, but " + copyPath +
                      " that holds it is missing");
  }
  if (!bug.removed) {
    struct stat st {};
    if (::stat(copyPath.c_str(), &st) != 0) {
      return failedWith("restore-bug: bug " + id + " is not removed");
    }
    // The copy of a hide-bug or restore-bug that ended early: the bug file holds all of it.
    if (::unlink(copyPath.c_str()) != 0) {
      return failedWith("restore-bug: " + copyPath + ": cannot be removed: " + errnoText());
    }
    store::syncDirectoryOf(copyPath);
    return {kOk, "bug " + id + " is not removed; dropped the copy that an earlier run left\n", ""};
  }
  std::string error;
  store::BugText whole{bug.header, store::visibleRecords(bug.sequence.items)};
  // The bug file is complete again before the copy is deleted. A stop between the two leaves both,
  // and a second restore-bug then takes the branch above and only drops the copy.
  if (!bug.file.replace(store::joinBug(whole), error)) return failedWith("restore-bug: " + error);
  Outcome outcome;
  outcome.out = "bug " + id + " restored\n";
  // The bug is already back at this point, so a copy that cannot be deleted makes the status
  // failed but does not end the command; the restore is still logged.
  if (::unlink(copyPath.c_str()) != 0 || !store::syncDirectoryOf(copyPath)) {
    outcome.status = kFailed;
    outcome.err =
        "vrelctl: " + copyPath + ": cannot be removed: " + errnoText() + " (the bug is restored)\n";
  }
  appendModLog(dir, now, "restore-bug", id, 1, outcome);
  return outcome;
}

// The bug ids of dir that have a bug file, in order.
std::vector<std::int64_t> bugIds(std::string_view dir, std::string& error) {
  // On failure error is set and the list is empty; on success error is left as it was. A caller
  // that tests it must therefore pass an empty string, since an empty list alone can also mean
  // that there are no bugs.
  std::vector<std::int64_t> ids;
  std::string path = store::inDir(dir, store::kBugsName);
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) {
    error = path + ": cannot be listed: " + errnoText();
    return ids;
  }
  while (const dirent* entry = ::readdir(listing)) {
    // bugIdArg also passes over ".", ".." and names such as "12.new". It has already parsed the
    // text as a 64-bit number, so stoll cannot throw.
    if (std::optional<std::string> id = bugIdArg(entry->d_name)) ids.push_back(std::stoll(*id));
  }
  ::closedir(listing);
  // Sorted as numbers, so 2 comes before 10; readdir promises no order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Drops the post-log lines of mark. Returns false with error set when it could not.
bool forgetPostLog(std::string_view dir, std::string_view mark, std::uint64_t& dropped,
                   std::string& error) {
  // The log is read and replaced under its lock, so that lines appended by other programs that
  // take the lock are not lost in between. A missing log counts as success with nothing dropped.
  std::string path = store::inDir(dir, store::kPostLogName);
  store::LockedFile log;
  switch (log.open(path, O_RDWR, kAdminLockWait)) {
    case store::LockedFile::Opened::kLocked:
      break;
    case store::LockedFile::Opened::kMissing:
      return true;
    case store::LockedFile::Opened::kBusy:
      error = path + ": the lock stayed busy";
      return false;
    case store::LockedFile::Opened::kFailed:
      error = path + ": cannot be opened: " + errnoText();
      return false;
  }
  std::string bytes;
  if (!log.readAll(bytes)) {
    error = path + ": cannot be read: " + errnoText();
    return false;
  }
  std::string kept;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    // The line keeps its line feed here, so that kept lines are copied byte for byte; the parser
    // gets it without. A line that does not parse has no known mark and is kept.
    std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    std::optional<store::PostLogEntry> entry =
        store::parsePostLogLine(line.substr(0, line.find('\n')));
    if (entry && entry->mark == mark) {
      ++dropped;
    } else {
      kept += line;
    }
  }
  // The log is replaced only when a line was dropped.
  return dropped == 0 || log.replace(kept, error);
}

// Works through the bugs one at a time and goes on past one that fails, noting the error and the
// failed status. The totals count only bugs whose new files were written, so the output stays true
// after a partial run.
Outcome purge(std::string_view dir, const std::string& mark, bool forget, std::int64_t now) {
  std::string error;
  std::vector<std::int64_t> ids = bugIds(dir, error);
  if (!error.empty()) return failedWith("purge: " + error);
  Outcome outcome;
  std::uint64_t moved = 0;
  std::uint64_t bugs = 0;
  for (std::int64_t number : ids) {
    std::string id = store::idText(number);
    OpenBug bug;
    if (error = openBug(dir, id, true, bug); !error.empty()) {
      outcome.status = kFailed;
      outcome.err += "vrelctl: purge: " + error + "\n";
      continue;
    }
    std::vector<store::SequenceItem> items;
    std::uint64_t here = 0;
    for (store::SequenceItem item : bug.sequence.items) {
      bool matches = store::rawMark(store::recordFields(item.bytes).mark) == mark;
      // Without forget only visible comments count, and those hidden earlier keep their time. With
      // forget hidden ones match too and are left out of items, which erases them. For 3 visible
      // and 2 hidden comments of the mark the count is 3 without forget and 5 with it.
      if (matches && (forget || !item.hidden)) {
        ++here;
        if (forget) continue;
        item.hidden = true;
        item.hiddenAt = now;
      }
      items.push_back(std::move(item));
    }
    if (here == 0) continue;
    // Records leave the bug file in both modes, so the archive is written first. With forget the
    // erased records are in neither of the new texts.
    if (error = commitBug(dir, bug, items, true); !error.empty()) {
      outcome.status = kFailed;
      outcome.err += "vrelctl: purge: " + error + "; the bug file is as it was\n";
      continue;
    }
    moved += here;
    ++bugs;
  }
  outcome.out =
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
  // Logged with an empty bug field, because the count covers all bugs. The line is written also
  // when nothing matched or some bugs failed.
  appendModLog(dir, now, forget ? "purge --forget" : "purge", "", moved, outcome);
  return outcome;
}

Outcome setHeader(std::string_view dir, const std::string& id, const Args& args, std::int64_t now) {
  // Header lines by option; line 5, the date, is kept.
  static constexpr std::pair<std::string_view, std::size_t> kLines[] = {
      {"--title", 0}, {"--status", 1}, {"--reporter", 2}, {"--component", 3}, {"--details", 5}};
  bool latin1 = args.flags.contains("--latin1");
  std::vector<std::pair<std::size_t, std::string>> changes;
  // All values are converted and tested before the bug is opened, so a bad one leaves the header
  // as it was, even when others given with it are good.
  for (auto [name, line] : kLines) {
    auto found = args.options.find(name);
    if (found == args.options.end()) continue;
    HeaderValue value = headerValue(found->second, latin1);
    if (!value.error.empty()) {
      return usageError("set: the value of " + std::string(name) + " " + value.error);
    }
    if (line == 1 && value.line == store::kRemovedStatus) {
      return usageError("set: the status 'removed' is set by hide-bug");
    }
    changes.emplace_back(line, std::move(value.line));
  }
  if (changes.empty()) {
    return usageError(
        "set: give at least one of --title, --status, --reporter, --component, "
        "--details");
  }
  OpenBug bug;
  if (std::string error = openBug(dir, id, true, bug); !error.empty()) return failedWith(error);
  if (bug.removed) return failedWith("set: bug " + id + " is removed; restore-bug it first");
  std::vector<std::string> lines = store::headerLines(bug.stored.header);
  // The largest index is 5, so headerLines has to give at least six lines. Lines without a change
  // are written back as they were.
  for (auto& [line, text] : changes) lines[line] = text;
  store::BugText changed{"", bug.stored.records};
  for (const std::string& line : lines) changed.header += line + "\n";
  std::string error;
  if (!bug.file.replace(store::joinBug(changed), error)) {
    return failedWith("set: " + error + "; the bug file is as it was");
  }
  Outcome outcome;
  outcome.out = "bug " + id + ": " + plural(changes.size(), "header line") + " set\n";
  appendModLog(dir, now, "set", id, changes.size(), outcome);
  return outcome;
}

// The ban that the options of ban and unban name (until left open), or a usage error.
std::optional<store::Ban> banOf(std::string_view command, const Args& args, Outcome& refusal) {
  auto mark = args.options.find("--mark");
  auto address = args.options.find("--address");
  bool hasMark = mark != args.options.end();
  // The two tests are equal when both options are given or neither is; exactly one is accepted.
  if (hasMark == (address != args.options.end())) {
    refusal = usageError(std::string(command) + ": give --mark TEXT or --address ADDR[/PREFIX]");
    return std::nullopt;
  }
  store::Ban ban;
  if (hasMark) {
    if (!isMark(mark->second)) {
      refusal = usageError(std::string(command) + ": " + markRefusal(mark->second));
      return std::nullopt;
    }
    ban.kind = store::Ban::Kind::kMark;
    ban.mark = mark->second;
    return ban;
  }
  std::optional<store::AddressRange> range = store::parseRange(address->second);
  if (!range) {
    refusal = usageError(std::string(command) + ": --address '" + address->second +
                         "' is not an address or ADDR/PREFIX");
    return std::nullopt;
  }
  ban.kind = store::Ban::Kind::kAddress;
  ban.range = *range;
  return ban;
}

// The end of a ban is not compared, so a new ban on the same target replaces an old one with a
// different end, and unban needs no date.
bool sameTarget(const store::Ban& a, const store::Ban& b) {
  if (a.kind != b.kind) return false;
  return a.kind == store::Ban::Kind::kMark ? a.mark == b.mark : a.range == b.range;
}

// Rewrites the bans file under its lock: every line kept but those naming target's sender,
// and added (when given) at the end. Returns an error line, empty on success.
std::string rewriteBans(std::string_view dir, const store::Ban& target,
                        const std::optional<store::Ban>& added, std::uint64_t& dropped) {
  // The lock is a file of its own, made when missing, so it also works before the first ban, when
  // there is no bans file yet.
  store::LockedFile lock;
  std::string lockPath = store::inDir(dir, kBansLockName);
  store::LockedFile::Opened opened = lock.open(lockPath, O_RDWR | O_CREAT, kAdminLockWait);
  if (opened != store::LockedFile::Opened::kLocked) {
    return lockPath + ": cannot be locked: " +
           (opened == store::LockedFile::Opened::kBusy ? "busy" : errnoText());
  }
  std::string path = store::inDir(dir, store::kBansName);
  std::string bytes;
  bool existed = false;
  std::string error;
  if (!readOptional(path, bytes, existed, error)) return error;
  std::string kept;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    store::ParsedBans parsed = store::parseBans(line);
    // Each line is parsed alone. One that does not give exactly one ban, because it is malformed
    // or holds something else, is kept as it stands and not lost in the rewrite.
    if (parsed.bans.size() == 1 && sameTarget(parsed.bans[0], target)) {
      ++dropped;
      continue;
    }
    kept += line;
    // A last line without a line feed gets one, or the ban added below would continue that line.
    if (!kept.ends_with('\n')) kept += '\n';
  }
  if (added) kept += store::banLine(*added);
  // Nothing was asked to be added and nothing matched, so the file is not written; unban tells
  // this from the count of zero.
  if (!added && dropped == 0) return "";
  if (!store::writeDurably(path, kept, error)) return error;
  return "";
}

std::string targetText(const store::Ban& ban) {
  return ban.kind == store::Ban::Kind::kMark ? "mark '" + ban.mark + "'"
                                             : "address " + store::rangeText(ban.range);
}

Outcome ban(std::string_view dir, const Args& args, std::int64_t now) {
  Outcome refusal;
  std::optional<store::Ban> ban = banOf("ban", args, refusal);
  if (!ban) return refusal;
  if (auto age = args.options.find("--for"); age != args.options.end()) {
    std::optional<std::int64_t> seconds = store::parseDuration(age->second);
    // Zero is refused because such a ban would have ended at once. An age of 90m parses to 5400
    // seconds and ends the ban at now + 5400; without --for, until stays unset and the ban has no
    // end.
    if (!seconds || *seconds == 0) {
      return usageError("ban: --for '" + age->second +
                        "' is not an age (digits and s, m, h or d, as 90m or 30d)");
    }
    ban->until = now + *seconds;
  }
  std::uint64_t replaced = 0;
  // The ban is both the target and the line to add, so banning someone again replaces the earlier
  // ban instead of adding a second line.
  if (std::string error = rewriteBans(dir, *ban, ban, replaced); !error.empty()) {
    return failedWith("ban: " + error);
  }
  Outcome outcome;
  outcome.out = "banned " + targetText(*ban) +
                (ban->until ? " until " + store::utcText(*ban->until) : std::string(" for good")) +
                "\n";
  appendModLog(dir, now, "ban", "", 1, outcome);
  return outcome;
}

Outcome unban(std::string_view dir, const Args& args, std::int64_t now) {
  // runModeration accepts the same options for ban and unban, so --for has to be refused here.
  if (args.options.contains("--for")) return usageError("unban: --for is ban's");
  Outcome refusal;
  std::optional<store::Ban> ban = banOf("unban", args, refusal);
  if (!ban) return refusal;
  std::uint64_t dropped = 0;
  if (std::string error = rewriteBans(dir, *ban, std::nullopt, dropped); !error.empty()) {
    return failedWith("unban: " + error);
  }
  // A ban that was not there is a failure and is not logged, so a mistyped mark or address does
  // not look lifted.
  if (dropped == 0) return failedWith("unban: no ban on " + targetText(*ban));
  Outcome outcome;
  outcome.out = "lifted the ban on " + targetText(*ban) + "\n";
  appendModLog(dir, now, "unban", "", dropped, outcome);
  return outcome;
}

Outcome listBans(std::string_view dir, std::int64_t now) {
  std::string path = store::inDir(dir, store::kBansName);
  store::LoadedBans loaded = store::loadBans(path);
  if (!loaded.error.empty()) return failedWith(loaded.error);
  Outcome outcome;
  for (const store::Ban& ban : loaded.bans) {
    bool mark = ban.kind == store::Ban::Kind::kMark;
    std::string until = "forever";
    // A ban that has run out stays in the file and is listed with "ended ". One that ends exactly
    // now counts as ended.
    if (ban.until) until = (*ban.until <= now ? "ended " : "") + store::utcText(*ban.until);
    outcome.out += std::string(mark ? "mark" : "address") + "\t" + until + "\t" +
                   (mark ? ban.mark : store::rangeText(ban.range)) + "\n";
  }
  return outcome;
}

// Appends "path:line: what" lines of a log whose lines isLine accepts.
template <typename Accept>
void checkLog(const std::string& path, Accept isLine, std::string& out) {
  // A missing log is no problem and prints nothing. isLine gets the line without its line feed.
  std::string bytes;
  if (!store::readFile(path, bytes)) {
    if (errno != ENOENT) out += path + ": cannot be read: " + errnoText() + "\n";
    return;
  }
  std::size_t problems = 0;
  std::int64_t number = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ++number;
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    std::string what;
    // Tested before isLine, because an unfinished append can leave a shortened line that still
    // parses.
    if (lf == std::string_view::npos) {
      what = "the last line has no line feed";
    } else if (!isLine(line)) {
      what = "not a line of this log";
    }
    if (what.empty()) continue;
    // Problem 21 prints the closing line and ends the check, so a file that is no log at all
    // cannot flood the output.
    if (++problems > kMaxLogProblems) {
      out += path + ": further problems are not listed\n";
      return;
    }
    out += path;
    out += ":" + std::to_string(number) + ": ";
    out += what;
    out += '\n';
  }
}

bool isModLogLine(std::string_view line) {
  // Three tabs separate four fields: time, command, bug and count. A ban leaves the bug field
  // empty but keeps its tab, so its line passes too.
  std::size_t tabs = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
  return tabs == 3 && store::logLineTime(line).has_value();
}

// Reports stand-ins of removed bugs whose copy is gone: restore-bug has nothing to put back.
void checkRemovedBugs(std::string_view dir, std::string& out) {
  std::string error;
  for (std::int64_t number : bugIds(dir, error)) {
    std::string id = store::idText(number);
    std::string path = store::inDir(dir, store::bugName(number));
    std::string bytes;
    if (!store::readFile(path, bytes) || !store::isRemoved(bytes)) continue;
    struct stat st {};
    std::string copy = store::archivedBugPath(dir, id);
    if (::stat(copy.c_str(), &st) != 0) {
      out += path;
      out += ": removed, but " + copy + " that holds the bug is missing\n";
    }
  }
}

void checkArchives(std::string_view dir, std::string& out) {
  checkRemovedBugs(dir, out);
  std::string folder = store::inDir(dir, store::kArchiveName);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    // A missing archive folder is normal; it is made at the first hide.
    if (errno != ENOENT) out += folder + ": cannot be listed: " + errnoText() + "\n";
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder;
    path += '/';
    path += name;
    std::string_view base = name;
    // Tested before the id, or a left-over temporary would be reported as having a wrong name.
    if (base.ends_with(".new")) {
      out += path + ": left by a rewrite that ended early; it may be removed\n";
      continue;
    }
    bool copy = base.ends_with(".bug");
    // "12.bug" becomes "12", so the copy and the archive of a bug lead to the same id and differ
    // only in the copy flag.
    if (copy) base.remove_suffix(4);
    std::optional<std::string> id = bugIdArg(base);
    if (!id) {
      out += path + ": not an archive's name (a bug id, or a bug id and .bug)\n";
      continue;
    }
    OpenBug bug;
    // Opening is the check: openBug parses the bug file, the copy and the archive, and its error
    // names the bad one. No lock is taken, so a check does not hold up the programs that write.
    std::string error = openBug(dir, *id, false, bug);
    if (!error.empty()) {
      // Errors that name no file are about the bug file.
      if (error.starts_with("bug ")) out += path + ": ";
      out += error;
      out += '\n';
      continue;
    }
    if (copy && !bug.removed) {
      out += path + ": bug " + *id +
             " is not removed; a hide-bug or restore-bug ended early (vrelctl restore-bug " +
             "drops the copy)\n";
    } else if (!copy && bug.sequence.doubles > 0) {
      out += path + ": " + plural(bug.sequence.doubles, "comment") +
             " also in the bug file, left by a rewrite that ended early (the next hide or "
             "restore of the bug drops the copies)\n";
    }
  }
}

}  // namespace

std::string_view moderationHelp() { return kHelp; }

// Keep this list in step with runModeration: a name added only here would pass all its tests and
// run as purge, which is what remains at the end.
bool isModerationCommand(std::string_view command) {
  static constexpr std::string_view kCommands[] = {"comments",    "hide", "restore", "hide-bug",
                                                   "restore-bug", "ban",  "unban",   "bans",
                                                   "purge",       "set"};
  return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

HeaderValue headerValue(std::string_view value, bool latin1) {
  HeaderText line = lineFromValue(value, latin1 ? Encoding::kLatin1 : Encoding::kUtf8);
  return {std::move(line.header), std::move(line.error)};
}

// Takes the bug id off first, then parses the rest with the options of that command, then
// dispatches. The command must be one that isModerationCommand accepts. Usage errors found here
// come before any file is opened.
Outcome runModeration(std::string_view command, std::string_view dir,
                      const std::vector<std::string_view>& args, std::int64_t now) {
  std::string cmd(command);
  bool takesBug = command == "comments" || command == "hide" || command == "restore" ||
                  command == "hide-bug" || command == "restore-bug" || command == "set";
  std::vector<std::string_view> rest = args;
  std::string id;
  if (takesBug) {
    // An option in the id's place means that the id was left out, which deserves a clearer message
    // than a bad id.
    if (rest.empty() || rest[0].starts_with("-"))
      return usageError(cmd + ": the bug id BUG is needed");
    std::optional<std::string> parsed = bugIdArg(rest[0]);
    if (!parsed) return usageError(cmd + ": '" + std::string(rest[0]) + "' is not a bug id");
    id = *parsed;
    rest.erase(rest.begin());
  }
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  // Only these two take comment numbers; for the other commands parseArgs refuses any extra word.
  bool positional = command == "hide" || command == "restore";
  if (command == "ban" || command == "unban") valued = {"--mark", "--address", "--for"};
  if (command == "purge") {
    valued = {"--mark"};
    flags = {"--forget"};
  }
  if (command == "set") {
    valued = {"--title", "--status", "--reporter", "--component", "--details"};
    flags = {"--latin1"};
  }
  std::string error;
  std::optional<Args> parsed = parseArgs(rest, valued, flags, positional, error);
  if (!parsed) return usageError(cmd + ": " + error);

  if (command == "comments") return listComments(dir, id, false);
  if (command == "hide" || command == "restore") {
    std::optional<std::vector<std::uint64_t>> numbers =
        commentNumbers(command, parsed->positional, error);
    if (!numbers) return usageError(error);
    // Without numbers restore only reads: it lists the hidden comments with the numbers that a
    // second restore takes.
    if (command == "restore" && numbers->empty()) return listComments(dir, id, true);
    if (numbers->empty()) return usageError("hide: the numbers N of the comments are needed");
    return moveComments(dir, command, id, *numbers, command == "hide", now);
  }
  if (command == "hide-bug") return hideBug(dir, id, now);
  if (command == "restore-bug") return restoreBug(dir, id, now);
  if (command == "set") return setHeader(dir, id, *parsed, now);
  if (command == "ban") return ban(dir, *parsed, now);
  if (command == "unban") return unban(dir, *parsed, now);
  if (command == "bans") return listBans(dir, now);
  // purge
  auto mark = parsed->options.find("--mark");
  // purge is the command left when none above matched. The mark is required and tested in full,
  // since a partial one would match nothing and look like a purge without finds.
  if (mark == parsed->options.end()) return usageError("purge: --mark TEXT is needed");
  if (!isMark(mark->second)) return usageError("purge: " + markRefusal(mark->second));
  return purge(dir, mark->second, parsed->flags.contains("--forget"), now);
}

Outcome addSettings(std::string_view dir) {
  std::string path = store::inDir(dir, store::kSettingsName);
  struct stat st {};
  // lstat and not stat, so a symbolic link whose target is missing also counts as present and is
  // left alone.
  if (::lstat(path.c_str(), &st) == 0) return {};
  // Written whole beside it and linked to its name, so that no program reads half a settings
  // file and a file that appeared meanwhile is kept.
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {kFailed, "", temp + ": cannot be made: " + errnoText() + "\n"};
  std::string_view text = store::defaultSettingsText();
  // Synced before the name is linked, so that the settings name does not come to stand for
  // unwritten data after a crash.
  bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // Taken before close, which could change errno; it is used only when a step failed.
  std::string reason = errnoText();
  if (::close(fd) != 0 && written) {
    written = false;
    reason = errnoText();
  }
  // link refuses an existing name, where rename would replace it. EEXIST therefore means that
  // another program put the file there first, and that counts as success.
  bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  if (written && !linked) reason = errnoText();
  ::unlink(temp.c_str());
  if (!linked) return {kFailed, "", path + ": cannot be written: " + reason + "\n"};
  store::syncDirectoryOf(path);
  return {};
}

Outcome sweepAll(std::string_view dir, std::optional<std::int64_t> olderThan, std::int64_t now) {
  store::LoadedSettings loaded = store::loadSettings(store::inDir(dir, store::kSettingsName));
  // The age comes from the command line if given, else from the settings, else from the default
  // settings.
  std::int64_t age = olderThan.value_or(
      loaded.settings.captchaMaxAge.value_or(*store::defaultSettings().captchaMaxAge));
  // Runs before the loop below, so that a picture it removes is already gone when its tie and
  // audio files are tested.
  Outcome outcome = sweep(dir, age, now);
  auto fail = [&](const std::string& line) {
    outcome.status = kFailed;
    outcome.err += line + "\n";
  };
  // Ties, audio and the temporaries of ties: when they are old, or their picture is gone.
  std::string captchas = store::inDir(dir, std::string(store::kCaptchasName) + "/");
  std::uint64_t pictures = 0;
  if (DIR* listing = ::opendir(captchas.c_str())) {
    // Names are collected first, so that the folder is not changed while readdir walks it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
      std::string path = captchas + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (name.ends_with(store::kImageSuffix) && store::captchaFileNumber(name)) {
        // Pictures that are still there are not removed here, only counted; the total later
        // corrects the counter table.
        ++pictures;
        continue;
      }
      bool tie = name.ends_with(store::kTieSuffix) || name.ends_with(store::kAudioSuffix);
      std::optional<std::uint32_t> number = store::captchaFileNumber(name);
      bool orphan = false;
      if (tie && number) {
        struct stat picture {};
        orphan = ::lstat(store::picturePath(captchas, *number).c_str(), &picture) != 0;
      }
      // Strictly older: with an age of 3600 a file of exactly 3600 seconds stays.
      bool old = now - static_cast<std::int64_t>(st.st_mtime) > age;
      // A tie or audio file goes when it is old or has no picture. A temporary has to be old,
      // because a young one may still be being written.
      if (!((tie && number && (old || orphan)) ||
            (name.starts_with(store::kTieTempPrefix) && old))) {
        continue;
      }
      // ENOENT is no failure: another program removed the file first, which is the wanted result.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(path + ": cannot be removed: " + errnoText());
      }
    }
  }
  std::string counters = store::inDir(dir, store::kCountersName);
  struct stat st {};
  // A directory with neither a settings file nor counters is left without a counter table.
  if (loaded.present || ::stat(counters.c_str(), &st) == 0) {
    store::CounterTable table(counters, true);
    if (!table.failed()) table.setOutstanding(pictures);
    if (table.failed()) fail(table.error());
  }
  // Both logs are trimmed to the same age, and a failure with the first does not keep the second
  // from being tried.
  for (std::string_view log : {store::kPostLogName, store::kModLogName}) {
    std::uint64_t removed = 0;
    std::string error;
    if (!store::trimLog(store::inDir(dir, log), now, loaded.settings.postlogMaxAge, removed,
                        error)) {
      fail(error);
    }
  }
  return outcome;
}

Outcome checkModeration(std::string_view dir) {
  std::string out;
  std::string settingsPath = store::inDir(dir, store::kSettingsName);
  std::string bytes;
  if (!store::readFile(settingsPath, bytes)) {
    // Without settings the programs still run, so this is a warning. Its prefix matters: the loop
    // at the end uses it to choose the status.
    if (errno == ENOENT) {
      out += "warning: " + settingsPath +
             ": missing, so no limits hold (vrelctl init adds it with every default)\n";
    } else {
      out += settingsPath + ": cannot be read: " + errnoText() + "\n";
    }
  } else {
    for (const store::SettingsProblem& problem : store::parseSettings(bytes).problems) {
      out += settingsPath + (problem.line > 0 ? ":" + std::to_string(problem.line) : "") + ": " +
             problem.what + "\n";
    }
  }
  std::string bansPath = store::inDir(dir, store::kBansName);
  if (store::readFile(bansPath, bytes)) {
    for (const store::BanProblem& problem : store::parseBans(bytes).problems) {
      out += bansPath + ":" + std::to_string(problem.line) + ": " + problem.what + "\n";
    }
  } else if (errno != ENOENT) {
    out += bansPath + ": cannot be read: " + errnoText() + "\n";
  }
  checkLog(
      store::inDir(dir, store::kPostLogName),
      [](std::string_view line) { return store::parsePostLogLine(line).has_value(); }, out);
  checkLog(store::inDir(dir, store::kModLogName), isModLogLine, out);
  checkArchives(dir, out);
  // The status is read back from the text: it is good when there are no lines or all start with
  // "warning: ". One other line makes the check fail.
  bool warningsOnly = true;
  for (std::string_view rest = out; !rest.empty();) {
    std::size_t lf = rest.find('\n');
    if (!rest.starts_with("warning: ")) warningsOnly = false;
    // Relies on every line in out ending with a line feed. Without one lf would be npos, lf + 1
    // would wrap to 0 and the loop would not move on, so new messages must end their line.
    rest.remove_prefix(lf + 1);
  }
  return {warningsOnly ? kOk : kFailed, out, ""};
}

// The first failure decides the status and a later success does not clear it; both texts are kept,
// in order.
Outcome joinOutcomes(Outcome first, const Outcome& second) {
  first.out += second.out;
  first.err += second.err;
  if (second.status != kOk && first.status == kOk) first.status = second.status;
  return first;
}

}  // namespace vrel::admin
