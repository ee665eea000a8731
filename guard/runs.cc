// SPDX-License-Identifier: MIT
// The filter's run log: one file per teaching run, written whole and renamed into place.
#include "guard/runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/lines.h"
#include "store/files.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

constexpr std::string_view kMagic = "vrel run 1";
// An untrained run keeps its number under this suffix, so that no later run takes it again.
constexpr std::string_view kUntrainedSuffix = ".untrained";

// Reads a whole decimal number in its one plain spelling. "12" gives 12; an empty text, "012",
// "12x" and a number too large for T are refused. Since runNames uses it on file names, a file
// called "07" cannot pass for run 7.
template <typename T>
bool number(std::string_view text, T& value) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes the line "<key> <value>" off the front of text.
bool takeLine(std::string_view& text, std::string_view key, std::string_view& value) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  // The key must be followed by a space, so that a longer word beginning with the key does not
  // match. "when 5" gives "5"; "when " gives an empty value, which the caller has to judge. On
  // failure neither text nor value is changed.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
    return false;
  }
  value = line.substr(key.size() + 1);
  text.remove_prefix(end + 1);
  return true;
}

std::string runsDir(std::string_view dir) { return store::inDir(dir, kRunsName); }

struct RunName {
  std::uint64_t number = 0;
  bool untrained = false;
};

bool byNumber(const RunName& a, const RunName& b) { return a.number < b.number; }

std::string nameOf(const RunName& run) {
  std::string name = std::to_string(run.number);
  if (run.untrained) name += kUntrainedSuffix;
  return name;
}

// The runs in the log folder, untrained ones too, ascending; false when it cannot be listed.
bool runNames(const std::string& folder, std::vector<RunName>& runs) {
  std::vector<std::string> names;
  // A missing folder is an empty log, not a failure: nothing has been recorded yet.
  if (!store::listDir(folder, names)) return errno == ENOENT;
  for (std::string_view name : names) {
    RunName run;
    run.untrained = name.ends_with(kUntrainedSuffix);
    if (run.untrained) name.remove_suffix(kUntrainedSuffix.size());
    // Other names are passed over, such as the ".new-7" that recordRun writes before its rename.
    // Run numbers start at 1, so "0" is passed over too.
    if (number(name, run.number) && run.number > 0) runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(), byNumber);
  return true;
}

}  // namespace

// parseRun expects these lines in this order, so the two must change together. The run's number is
// not written, as the file's name carries it. The mailbox comes last, after its length, so its
// bytes need no escaping.
std::string runText(const TeachingRun& run) {
  std::string text(kMagic);
  text += "\nwhen " + std::to_string(run.when);
  text += "\ncommand " + run.command;
  text += run.learnt == Learnt::kGood ? "\nlearnt good" : "\nlearnt spam";
  text += "\nmessages " + std::to_string(run.messages);
  for (const auto& [bug, serial] : run.records) {
    text += "\nrecord " + bug + " " + std::to_string(serial);
  }
  text += run.kept ? "\nkept yes" : "\nkept no";
  text += "\nbytes " + std::to_string(run.kept ? run.mailbox.size() : 0) + "\n";
  if (run.kept) text += run.mailbox;
  return text;
}

std::optional<TeachingRun> parseRun(std::string_view text) {
  TeachingRun run;
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, end) != kMagic) return std::nullopt;
  text.remove_prefix(end + 1);
  std::string_view when, command, learnt, messages, kept, bytes;
  if (!takeLine(text, "when", when) || !number(when, run.when) ||
      !takeLine(text, "command", command) || !takeLine(text, "learnt", learnt) ||
      (learnt != "spam" && learnt != "good") || !takeLine(text, "messages", messages) ||
      !(messages == "0" || number(messages, run.messages))) {
    return std::nullopt;
  }
  run.command = command;
  run.learnt = learnt == "good" ? Learnt::kGood : Learnt::kSpam;
  for (std::string_view record; text.starts_with("record ");) {
    takeLine(text, "record", record);
    std::size_t space = record.find(' ');
    std::uint64_t serial = 0;
    if (space == std::string_view::npos || space == 0 ||
        !number(record.substr(space + 1), serial)) {
      return std::nullopt;
    }
    run.records.emplace_back(std::string(record.substr(0, space)), serial);
  }
  std::size_t size = 0;
  // The stated length must match what is left exactly, which refuses a file that was cut short or
  // has bytes added. A run that kept no mailbox must state 0 and end there.
  if (!takeLine(text, "kept", kept) || (kept != "yes" && kept != "no") ||
      !takeLine(text, "bytes", bytes) || !(bytes == "0" || number(bytes, size)) ||
      size != text.size() || (kept == "no" && size != 0)) {
    return std::nullopt;
  }
  run.kept = kept == "yes";
  run.mailbox = text;
  return run;
}

std::optional<std::uint64_t> recordRun(std::string_view dir, TeachingRun run, std::string& error) {
  const std::string folder = runsDir(dir);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = store::failureText(folder, "cannot be made");
    return std::nullopt;
  }
  std::vector<RunName> names;
  if (!runNames(folder, names)) {
    error = store::failureText(folder, "cannot be listed");
    return std::nullopt;
  }
  // Untrained runs count here as well: with 3, 4 and 5.untrained in the folder the new run is 6,
  // so 5 is not given out twice.
  run.number = names.empty() ? 1 : names.back().number + 1;
  // A mailbox over the limit is left out, but the run itself is still recorded, with "kept no" and
  // "bytes 0".
  if (run.mailbox.size() > kRunMostBytes) run.kept = false;
  if (!run.kept) run.mailbox.clear();
  const std::string path = store::inDir(folder, std::to_string(run.number));
  std::string hidden = ".new-";
  hidden += std::to_string(run.number);
  const std::string temporary = store::inDir(folder, hidden);
  // The text goes to the temporary name first, so that a reader of the numbered name finds a whole
  // run or no file.
  if (!store::writeFile(temporary, runText(run), false) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = store::failureText(path, "cannot be written");
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  names.push_back({run.number, false});
  // Removes the oldest runs, untrained ones included, until kMostRuns are left; the names are
  // ascending and the new one was added at the end. With two names too many, i takes 0 and 1.
  // Adding to i, rather than subtracting from the size, avoids an unsigned wrap when there are few
  // runs.
  for (std::size_t i = 0; i + kMostRuns < names.size(); ++i) {
    const std::string old = store::inDir(folder, nameOf(names[i]));
    // A file that is already gone is as good as removed.
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      error = store::failureText(old, "cannot be removed");
      break;
    }
  }
  // Makes the rename and the removals durable. It runs even after a failed removal, since the new
  // run is in place by then.
  if (!store::syncDirectoryOf(path)) {
    error = store::failureText(folder, "cannot be synced");
    return std::nullopt;
  }
  // A failed removal is reported here, after the sync. A text already in error would be taken for
  // one, so callers must pass it empty.
  if (!error.empty()) return std::nullopt;
  return run.number;
}

// Appends the runs still trained to runs, oldest first. The first file that cannot be read or
// parsed ends the listing with false, and the runs before it stay in the vector.
bool listRuns(std::string_view dir, std::vector<TeachingRun>& runs, std::string& error) {
  const std::string folder = runsDir(dir);
  std::vector<RunName> names;
  if (!runNames(folder, names)) {
    error = store::failureText(folder, "cannot be listed");
    return false;
  }
  for (const RunName& name : names) {
    if (name.untrained) continue;
    const std::uint64_t n = name.number;
    const std::string path = store::inDir(folder, nameOf(name));
    std::string bytes;
    if (!store::readFile(path, bytes)) {
      if (errno == ENOENT) continue;  // untrained meanwhile
      error = store::failureText(path, "cannot be read");
      return false;
    }
    std::optional<TeachingRun> run = parseRun(bytes);
    if (!run) {
      error = path + ": is no run of the filter";
      return false;
    }
    // The number comes from the file's name, as parseRun cannot know it.
    run->number = n;
    runs.push_back(std::move(*run));
  }
  return true;
}

// The rename takes the run out of listRuns while runNames still sees its number. A second call for
// the same run fails, because the plain name is gone.
bool markUntrained(std::string_view dir, std::uint64_t number, std::string& error) {
  const std::string path = store::inDir(runsDir(dir), nameOf({number, false}));
  const std::string untrained = store::inDir(runsDir(dir), nameOf({number, true}));
  if (::rename(path.c_str(), untrained.c_str()) != 0 || !store::syncDirectoryOf(untrained)) {
    error = store::failureText(path, "cannot be renamed");
    return false;
  }
  return true;
}

}  // namespace vrel::guard
