// SPDX-License-Identifier: MIT
// The spam filter's runs, its counts, and the ledger of what it learnt of which record.
#include "guard/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/command.h"
#include "common/entities.h"
#include "common/lines.h"
#include "common/text.h"
#include "store/durable.h"
#include "store/files.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

// Runs bogofilter to judge a post or to learn from texts, and keeps two text files in the same
// folder: the counts of spam and good messages learnt, and a ledger of what was learnt of which
// record. classify reads the counts first and starts the program only when both are high enough.
// train and trainMailbox both end in runTraining, which holds the lock from reading the counts
// until they are written back. The ledger is separate: a caller asks learntOf, turns the answer
// into a training with trainingFor, trains, and then calls noteLearnt.
constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kDatabaseTool = "bogoutil";
// How long a training waits for another to end.
constexpr std::chrono::milliseconds kTrainingWait{20000};
// bogofilter -T prints one short line: "S 0.999999".
constexpr std::size_t kMostOutput = 256;

// Returns true when the program run was not there to be started.
bool notInstalled(const RunResult& run) {
  // Both tests are needed: ENOENT is 2 on Linux, and a bogofilter that did run may also end with
  // 2, which classify takes as unsure.
  return run.ended == Ended::kNotStarted && run.code == ENOENT;
}

std::string filterPath(std::string_view dir, std::string_view name) {
  return store::inDir(dir, name);
}

// Only the text is lowered, so word must be given in lower case. at must not be past the end of
// text, or the unsigned subtraction below wraps.
bool startsAt(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (toLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

template <typename T>
bool number(std::string_view text, T& value) {
  // The whole text must be a number: "12 " and a value too large for T are refused. T is an
  // unsigned integer for the counts and a double for the score.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// In bogofilter's flags a small letter registers a text as spam (s) or good (n) and a capital
// takes such a registration back, so "-Ns" moves a text from good to spam in one run.
std::string_view flagsOf(Training training) {
  switch (training) {
    case Training::kSpam:
      return "-s";
    case Training::kGood:
      return "-n";
    case Training::kGoodToSpam:
      return "-Ns";
    case Training::kSpamToGood:
      return "-Sn";
    case Training::kUnspam:
      return "-S";
    case Training::kUngood:
      return "-N";
    case Training::kNone:
      break;
  }
  return "";
}

void applyTo(TrainedCounts& counts, Training training) {
  // Stops at zero, since an unsigned count would otherwise wrap to a huge number and pass the
  // minimum that classify asks for.
  auto down = [](std::uint64_t& n) { n = n > 0 ? n - 1 : 0; };
  switch (training) {
    case Training::kSpam:
      ++counts.spam;
      break;
    case Training::kGood:
      ++counts.good;
      break;
    case Training::kGoodToSpam:
      down(counts.good);
      ++counts.spam;
      break;
    case Training::kSpamToGood:
      down(counts.spam);
      ++counts.good;
      break;
    case Training::kUnspam:
      down(counts.spam);
      break;
    case Training::kUngood:
      down(counts.good);
      break;
    case Training::kNone:
      break;
  }
}

// learntOf reads these words back, so "spam" and "good" must be spelled the same there; "none"
// reaches its fallback.
std::string_view learntText(Learnt learnt) {
  switch (learnt) {
    case Learnt::kSpam:
      return "spam";
    case Learnt::kGood:
      return "good";
    case Learnt::kNone:
      break;
  }
  return "none";
}

}  // namespace

std::string filterText(bool bug, std::string_view bytes) {
  // A comment record's first byte is not text and is cut off; the test for empty bytes is there
  // because substr(1) of an empty view throws.
  std::vector<std::string_view> lines =
      splitLines(bug ? bytes : bytes.substr(bytes.empty() ? 0 : 1));
  // A record: name, digest, comment. A header: title, status, reporter, component, date, details.
  std::vector<std::size_t> kept =
      bug ? std::vector<std::size_t>{0, 2, 3, 5} : std::vector<std::size_t>{0, 2};
  std::string text;
  for (std::size_t i : kept) {
    // A record with fewer lines than expected simply gives less text.
    if (i >= lines.size()) continue;
    text += unescapeText(lines[i]);
    text += '\n';
  }
  return text;
}

std::size_t countLinks(std::string_view text) {
  std::size_t links = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool scheme = startsAt(text, i, "http://") || startsAt(text, i, "https://");
    const bool bare = startsAt(text, i, "www.") && !(i >= 2 && text.substr(i - 2, 2) == "//");
    if (scheme || bare) ++links;
  }
  return links;
}

bool readCounts(std::string_view dir, TrainedCounts& counts, std::string& error) {
  counts = {};
  const std::string path = filterPath(dir, kFilterCountsName);
  std::string bytes;
  if (!store::readFile(path, bytes)) {
    // A filter that has learnt nothing yet has no counts file; that is success with both counts at
    // zero.
    if (errno == ENOENT) return true;
    error = store::failureText(path, "cannot be read");
    return false;
  }
  std::vector<std::string_view> lines = splitLines(bytes);
  if (lines.size() != 2 || !lines[0].starts_with("spam ") || !lines[1].starts_with("good ") ||
      !number(lines[0].substr(5), counts.spam) || !number(lines[1].substr(5), counts.good)) {
    // The first number may have been stored before the second was refused, so both are cleared.
    counts = {};
    error = path + ": is not \"spam N\" and \"good N\"";
    return false;
  }
  return true;
}

std::vector<std::string> classifyArgs(std::string_view dir, std::string_view cutoff) {
  double spam = 0, ham = 0;
  std::from_chars(cutoff.data(), cutoff.data() + cutoff.size(), spam);
  std::from_chars(kHamCutoff.data(), kHamCutoff.data() + kHamCutoff.size(), ham);
  std::string cutoffs(cutoff);
  cutoffs += ',';
  // A spam cutoff below kHamCutoff is used for both values, so the good cutoff never lies above
  // the spam one.
  cutoffs += spam < ham ? cutoff : kHamCutoff;
  // -C keeps bogofilter from reading its configuration files, so that the cutoffs given here are
  // the ones that count.
  return {std::string(kFilterProgram), "-C", "-d", std::string(dir), "-T", "-o", cutoffs};
}

std::optional<double> scoreOf(std::string_view output) {
  std::size_t space = output.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view text = output.substr(space + 1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  double score = 0;
  // Written as a negated range test because from_chars accepts "nan", which fails both comparisons
  // and so is refused too.
  if (!number(text, score) || !(score >= 0 && score <= 1)) return std::nullopt;
  return score;
}

FilterVerdict classify(std::string_view dir, std::string_view text,
                       const store::Settings& settings) {
  FilterVerdict verdict;
  TrainedCounts counts;
  if (!readCounts(dir, counts, verdict.problem)) {
    verdict.kind = FilterVerdict::Kind::kFailed;
    return verdict;
  }
  // Both kinds must reach the minimum: with a minimum of 20, 500 spam and 19 good messages still
  // mean that bogofilter is not started.
  if (counts.spam < settings.filterMinTrained || counts.good < settings.filterMinTrained) {
    return verdict;
  }
  // bogofilter reads a mail message; the empty line ends an empty header, so the post is taken as
  // body. train does the same, so that words are learnt as they are later judged.
  std::string input = "\n";
  input += text;
  std::string output;
  RunResult run =
      runCommand(classifyArgs(dir, settings.filterSpamCutoff),
                 std::chrono::seconds(settings.filterTimeout), input, output, kMostOutput);
  if (run.ended == Ended::kExited && run.code >= 0 && run.code <= 2) {
    // The order is that of bogofilter's exit status: 0 spam, 1 good, 2 unsure. The status alone
    // decides the verdict; a score that cannot be read is just left out.
    constexpr FilterVerdict::Kind kKinds[] = {
        FilterVerdict::Kind::kSpam, FilterVerdict::Kind::kGood, FilterVerdict::Kind::kUnsure};
    verdict.kind = kKinds[run.code];
    verdict.score = scoreOf(output);
    return verdict;
  }
  if (notInstalled(run)) {
    verdict.kind = FilterVerdict::Kind::kOff;
    return verdict;
  }
  verdict.kind = FilterVerdict::Kind::kFailed;
  verdict.problem = describeRun(kFilterProgram, run) + "; the post was let through unjudged";
  return verdict;
}

Training trainingFor(Learnt before, Learnt after) {
  // Teaching a record what it is already held as does nothing, so an answer given twice does not
  // weigh twice.
  if (before == after) return Training::kNone;
  switch (after) {
    case Learnt::kSpam:
      return before == Learnt::kGood ? Training::kGoodToSpam : Training::kSpam;
    case Learnt::kGood:
      return before == Learnt::kSpam ? Training::kSpamToGood : Training::kGood;
    case Learnt::kNone:
      // Only spam trainings are taken back: a text learnt as good stays good.
      return before == Learnt::kSpam ? Training::kUnspam : Training::kNone;
  }
  return Training::kNone;
}

std::string trainingLockPath(std::string_view dir) { return filterPath(dir, kLockName); }

namespace {

// Runs bogofilter with flags on input under the filter's lock, and adds messages of training
// to the counts.
Trained runTraining(std::string_view dir, const std::vector<std::string>& flags,
                    std::string_view input, std::uint64_t messages, Training training,
                    std::chrono::milliseconds timeout, std::string& error) {
  const std::string lockPath = trainingLockPath(dir);
  store::LockedFile lock;
  // Taken before the counts are read: otherwise two trainings could both read 7 and both write 8,
  // and one would be lost.
  if (store::LockedFile::Opened opened = lock.open(lockPath, O_RDWR | O_CREAT, kTrainingWait);
      opened != store::LockedFile::Opened::kLocked) {
    error = store::lockFailureText(lockPath, opened);
    return Trained::kFailed;
  }
  TrainedCounts counts;
  // Done before bogofilter runs, so that a counts file that cannot be read stops the training
  // while the database is still unchanged.
  if (!readCounts(dir, counts, error)) return Trained::kFailed;
  std::vector<std::string> args = {std::string(kFilterProgram), "-C", "-d", std::string(dir)};
  args.insert(args.end(), flags.begin(), flags.end());
  RunResult run = runCommand(args, timeout, input);
  if (notInstalled(run)) return Trained::kOff;
  if (!run.succeeded()) {
    error = describeRun(kFilterProgram, run) + " while learning (" + std::string(dir) + ")";
    return Trained::kFailed;
  }
  // Applied once per message, each step stopping at zero: three spam messages on a count of 10
  // give 13.
  for (std::uint64_t i = 0; i < messages; ++i) applyTo(counts, training);
  const std::string path = filterPath(dir, kFilterCountsName);
  const std::string bytes =
      "spam " + std::to_string(counts.spam) + "\ngood " + std::to_string(counts.good) + "\n";
  // The database has learnt the text by now: a failure says so.
  store::Replaced replaced = store::replaceDurably(path, bytes);
  if (!replaced.done) {
    // teachAll searches the error for kLearntNote to tell that the database did learn, so the note
    // must stay in this text.
    error = replaced.error + std::string(kLearntNote);
    // When the rename went through, the new counts are in place although a later step failed, so
    // this part is left out.
    if (!replaced.renamed) error += ", but the counts do not show it";
    return Trained::kFailed;
  }
  return Trained::kDone;
}

}  // namespace

Trained train(std::string_view dir, std::string_view text, Training training,
              std::chrono::milliseconds timeout, std::string& error) {
  if (training == Training::kNone) return Trained::kDone;
  std::string input = "\n";
  input += text;
  return runTraining(dir, {std::string(flagsOf(training))}, input, 1, training, timeout, error);
}

std::string mailboxOf(const std::vector<std::string>& texts) {
  std::string mailbox;
  for (const std::string& text : texts) {
    mailbox += "From vrel\n\n";
    for (std::string_view line : splitLines(text)) {
      // In a mailbox a line that begins with "From " starts a new message. Quoting it keeps one
      // text one message, and the number of messages equal to the number of texts.
      if (line.starts_with("From ")) mailbox += '>';
      mailbox += line;
      mailbox += '\n';
    }
    mailbox += '\n';
  }
  return mailbox;
}

Trained trainMailbox(std::string_view dir, std::string_view mailbox, std::uint64_t messages,
                     Training training, std::chrono::milliseconds timeout, std::string& error) {
  if (training == Training::kNone || messages == 0) return Trained::kDone;
  // -M makes bogofilter read the input as a mailbox. The counts rise by messages as passed, not by
  // what the program found, so it must be the number of texts in mailbox.
  return runTraining(dir, {std::string(flagsOf(training)), "-M"}, mailbox, messages, training,
                     timeout, error);
}

Learnt learntOf(std::string_view dir, std::string_view bug, std::uint64_t serial) {
  std::string bytes;
  if (!store::readFile(filterPath(dir, kFilterTrainedName), bytes)) return Learnt::kNone;
  // The space at the end keeps serial 1 from matching the lines of serial 12.
  const std::string prefix = std::string(bug) + " " + std::to_string(serial) + " ";
  Learnt learnt = Learnt::kNone;
  for (std::string_view line : splitLines(bytes)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view kind = line.substr(prefix.size());
    // Lines are only added to the ledger, so the last match wins: "4 2 spam" followed by "4 2
    // none" gives kNone.
    learnt = kind == "spam" ? Learnt::kSpam : kind == "good" ? Learnt::kGood : Learnt::kNone;
  }
  return learnt;
}

bool noteLearnt(std::string_view dir, std::string_view bug, std::uint64_t serial, Learnt learnt,
                std::string& error) {
  const std::string path = filterPath(dir, kFilterTrainedName);
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  std::string line = std::string(bug) + " " + std::to_string(serial) + " ";
  line += learntText(learnt);
  line += '\n';
  // The line counts as noted only when one write took all of it and fdatasync succeeded; O_APPEND
  // puts it after whatever the file holds by then.
  if (!fd.ok() ||
      ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fdatasync(fd.get()) != 0) {
    error = store::failureText(path, "cannot be written");
    return false;
  }
  return true;
}

bool makeFilter(std::string_view dir, std::string& error) {
  const std::string folder(dir);
  // A folder that is there already is fine, so this can be called again on a filter that was made
  // before.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = store::failureText(folder, "cannot be made");
    return false;
  }
  const std::string database = filterPath(dir, kFilterDatabaseName);
  struct stat st {};
  // An existing database is left alone, with all it has learnt.
  if (::stat(database.c_str(), &st) == 0) return true;
  RunResult run =
      runCommand({std::string(kDatabaseTool), "-l", database}, std::chrono::seconds(20));
  if (run.ended == Ended::kNotStarted) {
    error = describeRun(kDatabaseTool, run) +
            ": the spam filter stays off until bogofilter-bdb "
            "is installed";
    // True with error set: the folder is made but the tool could not be started, so a caller must
    // look at error on success too.
    return true;
  }
  if (!run.succeeded()) {
    error = describeRun(kDatabaseTool, run) + " while making " + database;
    return false;
  }
  return true;
}

}  // namespace vrel::guard
