// SPDX-License-Identifier: MIT
// vrelctl acting as the data directory's owner, and check's lines about who may use the files.
#include "tools/owner.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "store/files.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::admin {
namespace {

// Most lines check prints about files the owner cannot use before it sums up the rest.
constexpr std::size_t kMaxListed = 20;

// The user that a warning about a directory left to root suggests: Debian's web server user.
constexpr std::string_view kWebUser = "www-data";

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The groups of owner: its login group and, for an account with a name, those it is a member
// of.
std::vector<gid_t> groupsOf(const Owner& owner) {
  std::vector<gid_t> groups{owner.gid};
  if (owner.name.empty()) return groups;
  int count = 64;
  for (int tries = 0; tries < 4; ++tries) {
    groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(owner.name.c_str(), owner.gid, groups.data(), &wanted) >= 0) {
      groups.resize(static_cast<std::size_t>(wanted));
      return groups;
    }
    count = std::max(wanted, count * 2);
  }
  return {owner.gid};
}

// Whether owner may do need (a mask of 4 read, 2 write, 1 enter) to a file of that status.
bool mayUse(const struct stat& st, const Owner& owner, const std::vector<gid_t>& groups,
            mode_t need) {
  if (owner.uid == 0) return true;
  mode_t bits = st.st_mode & 07;
  if (st.st_uid == owner.uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & need) == need;
}

// The walk of check through the data directory.
class AccessWalk {
 public:
  AccessWalk(const Owner& owner, std::string root, std::string& out)
      : owner_(owner), groups_(groupsOf(owner)), root_(std::move(root)), out_(out) {}

  // Looks at path and, for a directory, at everything below it. Symbolic links are not
  // followed, but for the settings, which the programs read through a link in Debian's package.
  void visit(const std::string& path, bool isSettings) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      if (isSettings && ::stat(path.c_str(), &st) == 0 && !mayUse(st, owner_, groups_, 04)) {
        report(path + ": " + accountText(owner_) +
               " (the data directory's owner) cannot read the file this link leads to; chmod "
               "a+r it, or chown " +
               chownTarget() + " it");
      }
      return;
    }
    bool folder = S_ISDIR(st.st_mode);
    mode_t need = folder ? 07 : 06;
    if (!mayUse(st, owner_, groups_, need)) {
      std::string verb = folder ? "cannot read, write and enter it" : "cannot read and write it";
      if (st.st_uid != owner_.uid) {
        report(path + ": belongs to " + accountText(accountOf(st.st_uid, st.st_gid)) + ", so " +
               accountText(owner_) + " (the data directory's owner) " + verb + "; chown " +
               chownTarget() + " '" + path + "'");
      } else {
        report(path + ": mode " + modeText(st.st_mode) + ", so " + accountText(owner_) +
               " (its owner) " + verb + "; chmod " + (folder ? "u+rwx" : "u+rw") + " '" + path +
               "'");
      }
    }
    if (!folder) return;
    std::vector<std::string> names;
    if (!store::listDir(path, names)) return;  // reported above, or by the other checks
    for (const std::string& name : names) {
      std::string child = path;
      if (!child.ends_with('/')) child += '/';
      child += name;
      visit(child, path == root_ && name == store::kSettingsName);
    }
  }

  // The line that sums up what was not listed.
  void finish(std::string_view dir) {
    if (listed_ <= kMaxListed) return;
    out_ += std::string(dir) + ": " + std::to_string(listed_ - kMaxListed) +
            " more files or folders that " + accountText(owner_) + " cannot use; chown -R " +
            chownTarget() + " '" + std::string(dir) + "' mends them all\n";
  }

 private:
  std::string chownTarget() const {
    return (owner_.name.empty() ? std::to_string(owner_.uid) : owner_.name) + ":";
  }

  void report(const std::string& line) {
    if (++listed_ <= kMaxListed) out_ += line + "\n";
  }

  const Owner& owner_;
  std::vector<gid_t> groups_;
  std::string root_;
  std::string& out_;
  std::size_t listed_ = 0;
};

}  // namespace

std::optional<Owner> accountNamed(std::string_view name, std::string& error) {
  std::string text(name);
  errno = 0;
  const passwd* account = ::getpwnam(text.c_str());
  if (account == nullptr) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (!name.empty() && ec == std::errc() && end == name.data() + name.size()) {
      account = ::getpwuid(uid);
    }
  }
  if (account == nullptr) {
    error = "no user '" + text + "'";
    return std::nullopt;
  }
  return Owner{account->pw_uid, account->pw_gid, account->pw_name};
}

Owner accountOf(uid_t uid, gid_t fallbackGid) {
  if (const passwd* account = ::getpwuid(uid)) {
    return {account->pw_uid, account->pw_gid, account->pw_name};
  }
  return {uid, fallbackGid, ""};
}

std::string accountText(const Owner& owner) {
  return owner.name.empty() ? "uid " + std::to_string(owner.uid) : owner.name;
}

std::string becomeAccount(const Owner& owner) {
  auto failed = [](std::string_view step) { return std::string(step) + ": " + errnoText(); };
  if (owner.name.empty() ? ::setgroups(1, &owner.gid) != 0
                         : ::initgroups(owner.name.c_str(), owner.gid) != 0) {
    return failed(owner.name.empty() ? "setgroups" : "initgroups");
  }
  if (::setgid(owner.gid) != 0) return failed("setgid");
  if (::setuid(owner.uid) != 0) return failed("setuid");
  if (owner.uid != 0 && (::setuid(0) == 0 || ::geteuid() != owner.uid)) {
    return "setuid: root could be taken back";
  }
  return "";
}

std::optional<Outcome> actAsOwnerOf(std::string_view dir) {
  std::string path = store::Paths(dir).at("");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // init makes it; others say why
  Owner owner = accountOf(st.st_uid, st.st_gid);
  if (::geteuid() == 0) {
    if (st.st_uid == 0) return std::nullopt;
    std::string error = becomeAccount(owner);
    if (error.empty()) return std::nullopt;
    return failedWith("cannot act as " + accountText(owner) + ", the owner of " + path + ": " +
                      error + "; nothing was changed");
  }
  if (::access(path.c_str(), W_OK | X_OK) == 0 || errno != EACCES) return std::nullopt;
  Owner self = accountOf(::geteuid(), ::getegid());
  return failedWith(path + " belongs to " + accountText(owner) + ", and " + accountText(self) +
                    " cannot write in it; run vrelctl as " + accountText(owner) + " (runuser -u " +
                    accountText(owner) + " -- vrelctl ...) or as root");
}

std::string checkOwnership(std::string_view dir) {
  std::string out;
  std::string root = store::Paths(dir).at("");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;  // check says so
  Owner owner = accountOf(st.st_uid, st.st_gid);
  if (owner.uid == 0) {
    out += "warning: " + root +
           ": belongs to root, so the CGI programs (run as the web server's user) cannot write "
           "in it; give it to that user (chown -R " +
           std::string(kWebUser) + ": '" + root + "'), or make it with vrelctl init --owner\n";
  } else {
    AccessWalk walk(owner, root, out);
    walk.visit(root, false);
    walk.finish(root);
  }
  for (std::string_view name : {std::string_view(), store::kPostLogName, store::kModLogName}) {
    std::string path = name.empty() ? root : store::Paths(dir).at(name);
    struct stat part {};
    if (::lstat(path.c_str(), &part) != 0 || S_ISLNK(part.st_mode)) continue;
    if ((part.st_mode & 07) == 0) continue;
    out += "warning: " + path + ": other local users may ";
    out += name.empty() ? "look into it" : "read it";
    out += " (mode " + modeText(part.st_mode) + "); chmod o-rwx '" + path + "'\n";
  }
  return out;
}

}  // namespace vrel::admin
