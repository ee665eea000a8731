// SPDX-License-Identifier: MIT
#include "store/paths.h"

#include <string>

#include "store/files.h"
#include "store/identity.h"
#include "store/moderators.h"
#include "store/secret.h"
#include "store/store.h"

namespace vrel::store {

namespace {

// Returns folder, a slash and name.
std::string under(std::string_view folder, std::string_view name) {
  // The result has no root, so callers pass it through at(): under("held", "17") gives "held/17",
  // and at() then puts the root before it.
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

}  // namespace

// Every other path method ends here, so the rule for the slash after the root is applied in one
// place. The path is built anew on each call and root_ stays as it was given.
std::string Paths::at(std::string_view name) const { return inDir(root_, name); }

std::string Paths::bugs() const { return at(kBugsName); }
std::string Paths::bugsFolder() const { return bugs() + '/'; }
std::string Paths::bug(std::int64_t id) const { return at(bugName(id)); }
// The text is joined as it stands and no number is parsed from it, so "007" names bugs/007, not
// bugs/7.
std::string Paths::bug(std::string_view idText) const { return at(under(kBugsName, idText)); }
std::string Paths::lastBug() const { return at(kLastBugName); }
std::string Paths::bugLock() const { return at(kBugLockName); }
// Stands in bugs/ beside the file it replaces, because rename() cannot move a file to another
// filesystem.
std::string Paths::lastBugTemp() const { return at(kLastBugTempName); }
// In bugs/ for a similar reason: the finished file gets its id as a second hard link, and link()
// cannot cross filesystems either.
std::string Paths::newBugTemp() const { return at(kNewBugTempName); }

std::string Paths::captchas() const { return at(kCaptchasName); }
std::string Paths::captchasFolder() const { return captchas() + '/'; }
std::string Paths::adjectives() const { return at(kAdjectivesName); }
std::string Paths::nouns() const { return at(kNounsName); }

std::string Paths::settings() const { return at(kSettingsName); }
std::string Paths::counters() const { return at(kCountersName); }
std::string Paths::waiting() const { return at(kWaitingName); }
std::string Paths::bans() const { return at(kBansName); }
std::string Paths::bansLock() const { return at(kBansLockName); }
std::string Paths::postLog() const { return at(kPostLogName); }
std::string Paths::modLog() const { return at(kModLogName); }
std::string Paths::archive() const { return at(kArchiveName); }
std::string Paths::rewriteLock() const { return at(kRewriteLockName); }
std::string Paths::held() const { return at(kHeldName); }
std::string Paths::heldFolder() const { return held() + '/'; }
std::string Paths::heldPost(std::string_view id) const { return at(under(kHeldName, id)); }
std::string Paths::marks() const { return at(kMarksName); }
std::string Paths::suspects() const { return at(kSuspectsName); }
std::string Paths::filter() const { return at(kFilterDirName); }
std::string Paths::moderators() const { return at(kModeratorsName); }
std::string Paths::moderatorsLock() const { return at(kModeratorsLockName); }
std::string Paths::secret() const { return at(kSecretName); }
std::string Paths::toolHome() const { return at(kToolHomeName); }

std::string Paths::records() const { return at(kRecordsName); }
std::string Paths::record(std::string_view id) const { return at(under(kRecordsName, id)); }
// Shares its folder with the sidecars, so record("planned") would be this same path; a bug's id
// must never be that word.
std::string Paths::planned() const { return at(under(kRecordsName, kPlannedName)); }

std::string Paths::index() const { return at(kIndexName); }
// The index constants already hold their folder, as in "index/search.db", so at() is enough;
// kPlannedName is bare and needs under().
std::string Paths::searchDb() const { return at(kSearchDbName); }
std::string Paths::searchQueue() const { return at(kSearchQueueName); }
std::string Paths::searchLock() const { return at(kSearchLockName); }

}  // namespace vrel::store
