// SPDX-License-Identifier: MIT
// The admin tool's commands init, new and sweep (check is in check.cc).
#include "tools/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "store/files.h"
#include "store/newbug.h"
#include "store/store.h"

namespace vrel::admin {

using store::failureText;
using store::inDir;

namespace {

// How long new waits for other filings: an admin at a terminal can wait longer than a web
// request.
constexpr std::chrono::milliseconds kFilingWait{60000};

}  // namespace

Outcome init(std::string_view dir, std::string_view adjectives, std::string_view nouns) {
  Outcome outcome;
  std::string root = inDir(dir, "");
  for (const std::string& path :
       {root, inDir(dir, store::kBugsName), inDir(dir, store::kCaptchasName)}) {
    if (!store::makeDirs(path)) {
      outcome.err += failureText(path, "cannot make the directory") + "\n";
      outcome.status = kFailed;
      return outcome;
    }
  }
  struct File {
    std::string_view name, bytes;
  } files[] = {
      {store::kLastBugName, "0\n"},
      {store::kAdjectivesName, adjectives},
      {store::kNounsName, nouns},
  };
  for (const File& file : files) {
    std::string path = inDir(dir, file.name);
    if (!store::writeFile(path, file.bytes, true) && errno != EEXIST) {
      outcome.err += failureText(path, "cannot be written") + "\n";
      outcome.status = kFailed;
    }
  }
  return outcome;
}

Outcome newBug(std::string_view dir, std::string_view header) {
  store::FiledBug filed = store::fileBug(dir, header, kFilingWait);
  if (!filed.id) return {kFailed, "", filed.error + "\n"};
  return {kOk, store::idText(*filed.id) + "\n", ""};
}

Outcome sweep(std::string_view dir, std::int64_t olderThan, std::int64_t now) {
  Outcome outcome;
  std::string captchas = inDir(dir, std::string(store::kCaptchasName) + "/");
  std::vector<std::string> names;
  if (!store::listDir(captchas, names)) {
    outcome.err = failureText(captchas, "cannot be listed") + "\n";
    outcome.status = kFailed;
    return outcome;
  }
  for (const std::string& name : names) {
    // Pictures, answer files, and the temporary answer files of captcha runs that ended early.
    if (!name.ends_with(store::kImageSuffix) && !name.ends_with(store::kAnswerSuffix) &&
        !name.starts_with(store::kAnswerTempPrefix)) {
      continue;
    }
    std::string path = captchas + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_mtime) <= olderThan) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      outcome.err += failureText(path, "cannot be removed") + "\n";
      outcome.status = kFailed;
    }
  }
  return outcome;
}

}  // namespace vrel::admin
