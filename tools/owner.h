// SPDX-License-Identifier: MIT
// Who vrelctl acts as: the data directory's owner. The CGI programs run as the web server's user
// and must be able to append to and replace every file of the data directory, so vrelctl run as
// root on a directory that another user owns takes that user's groups, gid and uid before it
// touches the directory (files named on the command line outside it are opened first, as the
// caller), and every file it makes belongs to the owner. Run as another user who cannot write the
// directory, it refuses. check's reports of files the owner cannot use, of a directory left to
// root and of modes that let other local users read the logs are here too.
#ifndef VREL_TOOLS_OWNER_H_
#define VREL_TOOLS_OWNER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tools/command.h"

namespace vrel::admin {

// The mode init gives a data directory it makes: other local users get nothing (the post log
// in it holds visitors' addresses), the owner's group may read, as Debian's package sets it. The
// logs are made with store::kLogMode.
inline constexpr mode_t kDataDirMode = 0750;

// A user account: its uid, its login group and its name ("" when no account has the uid).
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// Returns the account named name (or given by its decimal uid); nothing, with error set, when
// there is none.
std::optional<Owner> accountNamed(std::string_view name, std::string& error);

// Returns the account of uid; for a uid no account has, the name is empty and the gid is
// fallbackGid.
Owner accountOf(uid_t uid, gid_t fallbackGid);

// Returns the account's name, or "uid N" when it has none.
std::string accountText(const Owner& owner);

// Takes owner's supplementary groups, gid and uid, checking each step and that root cannot be
// taken back. Returns an error line naming the failed step, empty on success.
std::string becomeAccount(const Owner& owner);

// Makes vrelctl act as the owner of dir before a command touches it: as root on a directory
// another user owns, takes that user's identity; as root on root's own directory or on one that
// does not exist yet, stays root; as another user, refuses when dir cannot be written. Returns
// the refusal (one line), nothing when the command may go on.
std::optional<Outcome> actAsOwnerOf(std::string_view dir);

// Returns check's lines about who may use dir: a warning while the directory belongs to root,
// one line per file or folder that the owner cannot read and write (with the chown or chmod
// that mends it), and a line per part (the directory, the two logs) that other local users may
// use. Lines of problems the site runs with start with "warning: ".
std::string checkOwnership(std::string_view dir);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_OWNER_H_
