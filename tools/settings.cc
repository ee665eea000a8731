// SPDX-License-Identifier: MIT
// vrelctl's care of the settings file: init adds it with every default, check reads it as the
// programs do and names what they would not take, settings lists what is in force.
#include "store/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/cgi.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/store.h"
#include "tools/admin.h"
#include "tools/command.h"

namespace vrel::admin {
namespace {

// Returns true when the host of an http:// or https:// address is this machine: localhost, an
// address in 127.0.0.0/8, or ::1.
bool isLoopbackUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  // Handled before the port is cut, since an IPv6 address has colons of its own: "[::1]:80" is cut
  // after the bracket to "[::1]". Without a closing bracket, npos + 1 wraps to 0, and the empty
  // result does not match.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1) == "[::1]";
  host = host.substr(0, host.find(':'));
  // Only digits and dots make an address, so a host name such as "127.example.org" is not taken
  // for loopback.
  bool dotted = host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host.ends_with(".localhost") ||
         (dotted && host.starts_with("127."));
}

constexpr std::string_view kSettingsHelp = R"(  settings DIR
              Prints every setting in force, one a line: NAME = VALUE and in brackets where
              the value came from: "default", or "settings:LINE" with the default after it.
              A line whose value cannot be used leaves its default in force and is named.
              Without DIR/settings it says so: the tracker then has no limits.
)";

std::string missingLine(const std::string& path) {
  return "warning: " + path + ": missing, so no limits hold (vrelctl init adds it with every " +
         "default)\n";
}

// Returns "name = value", with nothing after "=" for an empty value.
std::string assignment(std::string_view name, std::string_view value) {
  std::string line(name);
  line += " =";
  if (!value.empty()) line.append(" ").append(value);
  return line;
}

Outcome runSettings(std::string_view dir, const std::vector<std::string_view>& args,
                    std::int64_t /*now*/) {
  if (std::optional<Outcome> refusal = refuseExtra("settings", args)) return *refusal;
  const std::string path = store::Paths(dir).settings();
  std::string bytes;
  if (!store::readFile(path, bytes)) {
    // A missing file is a state the tracker runs in, so the command succeeds with a warning; any
    // other read error fails it.
    if (errno == ENOENT) return {kOk, missingLine(path), ""};
    return failedWith("settings: " + path + ": cannot be read: " + errnoText());
  }
  // A file of exactly kMostSettingsBytes still passes. For a larger one, listing its values would
  // show settings that are not in force.
  if (bytes.size() > store::kMostSettingsBytes) {
    return failedWith("settings: " + path +
                      ": is larger than 64 KiB, so the programs take the "
                      "defaults");
  }
  const store::ParsedSettings parsed = store::parseSettings(bytes);
  Outcome outcome;
  // parsed.sources runs parallel to settingRules(), so index i names the same setting in both, and
  // the output follows the order of the rules, not that of the file.
  for (std::size_t i = 0; i < store::settingRules().size(); ++i) {
    const store::SettingRule& rule = store::settingRules()[i];
    const store::SettingSource& source = parsed.sources[i];
    if (source.line == 0) {
      outcome.out += assignment(rule.name, rule.value) + " (default";
      if (source.refusedLine != 0) {
        outcome.out += "; settings:" + std::to_string(source.refusedLine) + " cannot be used";
      }
      outcome.out += ")\n";
      continue;
    }
    outcome.out += assignment(rule.name, source.value) +
                   " (settings:" + std::to_string(source.line) + "; default " +
                   (rule.value.empty() ? "empty" : std::string(rule.value)) + ")\n";
  }
  return outcome;
}

constexpr Command kCommands[] = {{"settings", kSettingsHelp, runSettings}};

}  // namespace

// The span points into kCommands, which has static storage, so it stays valid for the whole run.
std::span<const Command> settingsCommands() { return kCommands; }

Outcome addSettings(std::string_view dir) {
  std::string path = store::Paths(dir).settings();
  struct stat st {};
  // lstat does not follow links, so even a symbolic link whose target is missing counts as a
  // settings file and is left alone.
  if (::lstat(path.c_str(), &st) == 0) return {};
  // Written whole beside it and linked to its name, so that no program reads half a settings
  // file and a file that appeared meanwhile is kept.
  std::string temp = path + ".new";
  // O_TRUNC lets a leftover .new file of an interrupted run be reused. The mode 0666 is narrowed
  // by the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {kFailed, "", temp + ": cannot be made: " + errnoText() + "\n"};
  std::string_view text = store::defaultSettingsText();
  // Synced before the name is linked, so that a crash cannot leave the final name on a file whose
  // bytes never reached the disk.
  bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved before close can overwrite errno; it has a meaning only when written is false. A failing
  // close replaces it only if the write and sync had worked.
  std::string reason = errnoText();
  if (::close(fd) != 0 && written) {
    written = false;
    reason = errnoText();
  }
  // link, unlike rename, never replaces an existing name. EEXIST therefore means another file got
  // there first, which counts as success.
  bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  if (written && !linked) reason = errnoText();
  ::unlink(temp.c_str());
  if (!linked) return {kFailed, "", path + ": cannot be written: " + reason + "\n"};
  // Makes the new directory entry durable too; the fsync above covered only the file's contents.
  store::syncDirectoryOf(path);
  return {};
}

// Returns an empty string when there is nothing to report. A missing file gives a "warning: "
// line, since the site runs without it, but an unreadable one gives a line without that prefix.
std::string checkSettings(std::string_view dir) {
  std::string out;
  std::string settingsPath = store::Paths(dir).settings();
  std::string bytes;
  if (!store::readFile(settingsPath, bytes)) {
    if (errno == ENOENT) {
      out += missingLine(settingsPath);
    } else {
      out += settingsPath + ": cannot be read: " + errnoText() + "\n";
    }
  } else {
    store::ParsedSettings parsed = store::parseSettings(bytes);
    for (const store::SettingsProblem& problem : parsed.problems) {
      out += settingsPath;
      // A problem without a positive line number is reported against the path alone.
      if (problem.line > 0) out += ':' + std::to_string(problem.line);
      out += ": " + problem.what + "\n";
    }
    // Tests the value in force after parsing, not the raw text of the file.
    if (isLoopbackUrl(parsed.settings.siteUrl)) {
      out += "warning: ";
      out += settingsPath + ": site.url is " + parsed.settings.siteUrl +
             ", a loopback address; site.url is used only for the links of the feeds and of "
             "notify's mails, which lead nowhere for their readers until it names the site's "
             "address\n";
    }
  }
  return out;
}

}  // namespace vrel::admin
