// SPDX-License-Identifier: MIT
// The paths of the data directory's files and folders, each built from the directory's root
// (the CGI programs' "../vrel/", or the DIR given to vrelctl) and the one name that store.h,
// identity.h, moderators.h and secret.h give it; callers ask this object rather than glue paths.
#ifndef VREL_STORE_PATHS_H_
#define VREL_STORE_PATHS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::store {

class Paths {
 public:
  // root names the data directory; a slash is put after it unless it ends in one or is empty.
  explicit Paths(std::string_view root) : root_(root) {}

  const std::string& root() const { return root_; }

  // bugs/ and its files: a bug by id or by its id's text as given, the highest id, and the
  // files that filing a bug takes or writes before they are put in place.
  std::string bugs() const;
  // bugs/ with its slash, to which a bug's name is appended; so captchasFolder() and heldFolder().
  std::string bugsFolder() const;
  std::string bug(std::int64_t id) const;
  std::string bug(std::string_view idText) const;
  std::string lastBug() const;
  std::string bugLock() const;
  std::string lastBugTemp() const;
  std::string newBugTemp() const;

  // The captchas' folder and the two word lists.
  std::string captchas() const;
  std::string captchasFolder() const;
  std::string adjectives() const;
  std::string nouns() const;

  // The files beside bugs/ that are never served.
  std::string settings() const;
  std::string counters() const;
  std::string waiting() const;
  std::string bans() const;
  std::string bansLock() const;
  std::string postLog() const;
  std::string modLog() const;
  std::string archive() const;
  std::string rewriteLock() const;
  std::string held() const;
  std::string heldFolder() const;
  std::string heldPost(std::string_view id) const;
  std::string marks() const;
  std::string suspects() const;
  std::string filter() const;
  std::string moderators() const;
  std::string moderatorsLock() const;
  std::string secret() const;
  std::string toolHome() const;

  // The records' folder, a bug's sidecar in it, and the marker that plans may be left.
  std::string records() const;
  std::string record(std::string_view id) const;
  std::string planned() const;

  // The search index's folder, its database, its queue and its lock.
  std::string index() const;
  std::string searchDb() const;
  std::string searchQueue() const;
  std::string searchLock() const;

  // Any other name inside the data directory.
  std::string at(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace vrel::store

#endif  // VREL_STORE_PATHS_H_
