// SPDX-License-Identifier: MIT
// vrelctl's sweep: expires captchas with their ties and audio, recounts the captchas waiting for
// an answer, trims the post log and the moderation log, and applies the search index's queue.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "guard/limits.h"
#include "guard/waiting.h"
#include "store/captcha.h"
#include "store/files.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/searchindex.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/admin.h"
#include "tools/command.h"

namespace vrel::admin {

using store::failureText;
using store::Paths;

namespace {

constexpr std::string_view kSweepHelp = R"(  sweep DIR [--older-than AGE]
              Removes the captcha pictures (*.png), answer files (*.txt), ties (*.words) and
              audio (*.wav) in DIR/captchas/ that are older than AGE (3600, 90s, 30m, 1h, 2d);
              without it, captcha.max_age of DIR/settings. Recounts the captchas waiting for
              an answer and drops the lines of DIR/postlog and DIR/modlog older than
              postlog.max_age, and the held posts sent longer ago than that, as rejected
              (the spam filter learns nothing of them). Applies the changes waiting for the
              search index, as a search does, which keeps DIR/index/queue small on a site
              seldom searched. This is how captchas expire; run it from cron.
)";

// With --older-than absent, seconds stays empty and sweepAll picks the age. A bad option list or a
// bad age returns before a file is touched.
Outcome runSweep(std::string_view dir, const std::vector<std::string_view>& args,
                 std::int64_t now) {
  std::string error;
  std::optional<Args> options = parseArgs(args, {{"--older-than"}, {}, false}, error);
  if (!options) return usageError("sweep: " + error);
  std::optional<std::int64_t> seconds;
  if (auto age = options->options.find("--older-than"); age != options->options.end()) {
    Outcome refusal;
    // ageArg fills refusal when it returns nothing, so the two are read together.
    seconds = ageArg("sweep", "--older-than", age->second, refusal);
    if (!seconds) return refusal;
  }
  return sweepAll(dir, seconds, now);
}

constexpr Command kCommands[] = {{"sweep", kSweepHelp, runSweep}};

}  // namespace

std::span<const Command> sweepCommands() { return kCommands; }

Outcome sweep(std::string_view dir, std::int64_t olderThan, std::int64_t now,
              std::uint64_t* removed) {
  Outcome outcome;
  std::string captchas = Paths(dir).captchasFolder();
  std::vector<std::string> names;
  if (!store::listDir(captchas, names)) {
    outcome.err = failureText(captchas, "cannot be listed") + "\n";
    outcome.status = kFailed;
    return outcome;
  }
  for (const std::string& name : names) {
    // Pictures, answer files, the temporary answer files of captcha runs that ended early, and
    // indexes of words (one last written that long ago names only expired pictures) and the
    // tombstones of claimed pictures, which tell "used" only as long as an answer is good.
    if (!name.ends_with(store::kImageSuffix) && !name.ends_with(store::kAnswerSuffix) &&
        !name.starts_with(store::kAnswerTempPrefix) && !name.ends_with(store::kIndexSuffix) &&
        !name.ends_with(store::kTombstoneSuffix)) {
      continue;
    }
    std::string path = captchas + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_mtime) <= olderThan) continue;
    if (::unlink(path.c_str()) == 0) {
      if (removed != nullptr) ++*removed;
    } else if (errno != ENOENT) {
      outcome.err += failureText(path, "cannot be removed") + "\n";
      outcome.status = kFailed;
    }
  }
  return outcome;
}

Outcome sweepAll(std::string_view dir, std::optional<std::int64_t> olderThan, std::int64_t now) {
  store::LoadedSettings loaded = store::loadSettings(store::Paths(dir).settings());
  std::int64_t age = olderThan.value_or(
      loaded.settings.captchaMaxAge.value_or(*store::defaultSettings().captchaMaxAge));
  // What the steps did, for the last line of a sweep that failed in part.
  std::uint64_t files = 0;
  std::uint64_t forgotten = 0;
  std::uint64_t dropped = 0;
  std::uint64_t trimmed = 0;
  Outcome outcome = sweep(dir, age, now, &files);
  auto fail = [&](const std::string& line) {
    outcome.status = kFailed;
    outcome.err += line + "\n";
  };
  // Ties, audio and the temporaries of ties: when they are old, or their picture is gone.
  std::string captchas = store::Paths(dir).captchasFolder();
  std::vector<std::string> names;
  if (!store::listDir(captchas, names)) {
    fail(failureText(captchas, "cannot be listed"));
  } else {
    for (const std::string& name : names) {
      std::string path = captchas + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (name.ends_with(store::kImageSuffix) && store::captchaFileNumber(name)) continue;
      bool tie = name.ends_with(store::kTieSuffix) || name.ends_with(store::kAudioSuffix);
      std::optional<std::uint32_t> number = store::captchaFileNumber(name);
      bool orphan = false;
      if (tie && number) {
        struct stat picture {};
        orphan = ::lstat(store::picturePath(captchas, *number).c_str(), &picture) != 0;
      }
      bool old = now - static_cast<std::int64_t>(st.st_mtime) > age;
      if (!((tie && number && (old || orphan)) ||
            (name.starts_with(store::kTieTempPrefix) && old))) {
        continue;
      }
      if (::unlink(path.c_str()) == 0) {
        ++files;
      } else if (errno != ENOENT) {
        fail(path + ": cannot be removed: " + errnoText());
      }
    }
  }
  // The waiting list forgets the pictures that are gone.
  std::string waiting = store::Paths(dir).waiting();
  struct stat st {};
  if (loaded.settings.maxOutstanding && (loaded.present || ::stat(waiting.c_str(), &st) == 0)) {
    guard::WaitingList list(waiting, *loaded.settings.maxOutstanding, guard::kCounterLockWait);
    list.removeIf([&](std::uint32_t number) {
      struct stat picture {};
      bool gone = ::lstat(store::picturePath(captchas, number).c_str(), &picture) != 0;
      forgotten += gone ? 1 : 0;
      return gone;
    });
    if (list.failed()) fail(list.error());
  }
  outcome = joinOutcomes(std::move(outcome),
                         sweepHeld(dir, loaded.settings.postlogMaxAge, now, &dropped));
  for (std::string_view log : {store::kPostLogName, store::kModLogName}) {
    std::uint64_t removed = 0;
    std::string error;
    if (!store::trimLog(store::Paths(dir).at(log), now, loaded.settings.postlogMaxAge, removed,
                        error)) {
      fail(error);
    }
    trimmed += removed;
  }
  if (std::string error = store::catchUpIndex(dir); !error.empty()) fail(error);
  if (outcome.status == kOk) return outcome;
  std::vector<std::string> done;
  if (files > 0) done.push_back("removed " + plural(files, "captcha file"));
  if (forgotten > 0) done.push_back("forgot " + plural(forgotten, "waiting picture"));
  if (dropped > 0) done.push_back("dropped " + plural(dropped, "held post"));
  if (trimmed > 0) done.push_back("trimmed " + plural(trimmed, "log line"));
  std::string line = "vrelctl: sweep: ";
  if (done.empty()) line += "nothing was changed";
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) line += i + 1 == done.size() ? " and " : ", ";
    line += done[i];
  }
  outcome.err += line + "\n";
  return outcome;
}

}  // namespace vrel::admin
