// SPDX-License-Identifier: MIT
// Tests that every path of the data directory is its root and the name it is documented under.
#include "store/paths.h"

#include <string>

#include "gtest/gtest.h"

namespace vrel::store {
namespace {

TEST(PathsTest, EveryMemberIsRootAndItsName) {
  // One root ends in a slash and the other does not, so both ways of joining root and name are
  // run.
  for (std::string_view root : {"../vrel/", "/srv/vrel"}) {
    const Paths paths(root);
    // The expected prefix is worked out here without the store's own joining code: "/srv/vrel"
    // becomes "/srv/vrel/", while "../vrel/" stays as it is.
    const std::string r = root.ends_with('/') ? std::string(root) : std::string(root) + "/";
    // Names are spelled out as literals instead of taken from the store's constants. A changed
    // constant therefore fails here, before a program looks for existing data under a new name. A
    // new path method needs its own row.
    struct Case {
      std::string path;
      std::string_view name;
    } cases[] = {
        {paths.bugs(), "bugs"},
        {paths.bugsFolder(), "bugs/"},
        {paths.bug(std::int64_t{42}), "bugs/42"},
        {paths.bug(std::string_view("007")), "bugs/007"},
        {paths.lastBug(), "bugs/lastbug"},
        {paths.bugLock(), "bugs/lastbug.lock"},
        {paths.lastBugTemp(), "bugs/lastbug.tmp"},
        {paths.newBugTemp(), "bugs/newbug.tmp"},
        {paths.captchas(), "captchas"},
        {paths.captchasFolder(), "captchas/"},
        {paths.adjectives(), "adj.txt"},
        {paths.nouns(), "nouns.txt"},
        {paths.settings(), "settings"},
        {paths.counters(), "counters"},
        {paths.waiting(), "waiting"},
        {paths.bans(), "bans"},
        {paths.bansLock(), "bans.lock"},
        {paths.postLog(), "postlog"},
        {paths.modLog(), "modlog"},
        {paths.archive(), "archive"},
        {paths.rewriteLock(), "archive.lock"},
        {paths.held(), "held"},
        {paths.heldFolder(), "held/"},
        {paths.heldPost("17"), "held/17"},
        {paths.marks(), "marks"},
        {paths.suspects(), "suspects"},
        {paths.filter(), "filter"},
        {paths.moderators(), "moderators"},
        {paths.moderatorsLock(), "moderators.lock"},
        {paths.secret(), "secret"},
        {paths.toolHome(), ".cache"},
        {paths.records(), "records"},
        {paths.record("42"), "records/42"},
        {paths.planned(), "records/planned"},
        {paths.index(), "index"},
        {paths.searchDb(), "index/search.db"},
        {paths.searchQueue(), "index/queue"},
        {paths.searchLock(), "index/lock"},
        {paths.at("x"), "x"},
    };
    // EXPECT_EQ does not stop the loop, so one run shows all wrong paths, and the streamed root
    // tells which of the two passes failed.
    for (const Case& c : cases) EXPECT_EQ(c.path, r + std::string(c.name)) << root;
    // root() must return the text as given: for "/srv/vrel" no slash is added.
    EXPECT_EQ(paths.root(), root);
  }
}

}  // namespace
}  // namespace vrel::store
