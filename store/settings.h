// SPDX-License-Identifier: MIT
// The settings file of a data directory: what the admin may tune without rebuilding.
//
// The file `settings` holds "name = value" lines; blank lines and lines that begin with "#" are
// ignored. A data directory without the file keeps the behaviour the tracker always had: no
// per-address limits, no expiry of captchas at answer time, no cap on waiting captchas, answers by
// any method from any page, and the five-field form is taken. When
// the file is there, every setting it leaves out takes its default (the value `vrelctl init`
// writes), and so does a setting whose line cannot be used, so that a typo weakens no guard.
// Programs read the file once per run through loadSettings(). Every setting is one row of
// settingRules(): its default, what it takes and what it does, so that the parser, the file init
// writes, `vrelctl settings` and the manual's SETTINGS section cannot disagree.
#ifndef VREL_STORE_SETTINGS_H_
#define VREL_STORE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/address.h"

namespace vrel::store {

// A per-address limit: at most count events in each fixed window of seconds.
struct Limit {
  std::uint32_t count = 0;
  std::uint32_t seconds = 0;

  bool operator==(const Limit&) const = default;
};

// The settings in force. A value-initialized one is no use: take defaultSettings().
struct Settings {
  // Each missing when the limit is off.
  std::optional<Limit> captchas;
  std::optional<Limit> wrongAnswers;
  std::optional<Limit> comments;
  std::optional<Limit> bugs;
  std::optional<Limit> searches;
  // How many times each limit an IPv6 address's /56 and /48 may spend, each counted besides its
  // /64; missing: that block is not counted.
  std::optional<std::uint32_t> times56;
  std::optional<std::uint32_t> times48;
  // Seconds an answer stays good; missing: answers do not expire at answer time.
  std::optional<std::int64_t> captchaMaxAge;
  // Seconds an answer must come after its picture was made, or its post is held.
  std::int64_t minSeconds = 0;
  // Seconds a waiting picture is never given way to make room for another.
  std::int64_t captchaMinLife = 0;
  // The five-field form, whose answer names words rather than a picture, is taken.
  bool fiveField = false;
  // Most captchas waiting for an answer, site-wide; missing: no cap.
  std::optional<std::uint64_t> maxOutstanding;
  // Peers whose X-Forwarded-For names the client.
  std::vector<AddressRange> proxies;
  // Seconds that post-log and moderation-log lines are kept.
  std::int64_t postlogMaxAge = 0;
  // The site's address for absolute links, ending in "/".
  std::string siteUrl;
  // Bytes of bug files that one search reads at most before it answers what it found so far.
  std::uint64_t searchMaxBytes = 0;
  // Seconds that a cache in front may keep the readers' answers; missing: no cache headers.
  std::optional<std::int64_t> cacheMaxAge;
  // Most posts held for a moderator at once; past it new posts are refused with 503.
  std::uint64_t maxHeld = 0;
  std::uint64_t maxDoubtful = 0;
  // A comment whose mark has no accepted comment yet is held.
  bool firstPosts = false;
  // Which of the spam filter's verdicts hold a post: spam only, or unsure too.
  enum class FilterHold : std::uint8_t { kSpam, kUnsure };
  FilterHold filterHold = FilterHold::kSpam;
  // Most links a post may carry before it is held.
  std::uint32_t filterMaxLinks = 0;
  // Seconds the filter may run before it is killed (and the post counts as good).
  std::int64_t filterTimeout = 0;
  // Messages of each kind the filter must have learnt before its verdicts count.
  std::uint32_t filterMinTrained = 0;
  // The filter's spam cutoff (bogofilter's -o), a decimal fraction as written.
  std::string filterSpamCutoff;
  // A comment scored at least this by the filter makes its mark suspect; missing: never.
  std::optional<double> filterSuspectCutoff;
  // Where vrelctl notify mails the moderators; empty: mail is off.
  std::vector<std::string> mailTo;
  // The sender of those mails.
  std::string mailFrom;
  // The program that takes a mail on standard input (run as "sendmail -i -t").
  std::string mailSendmail;
  // Seconds between two mails of one kind (the held posts, one bug).
  std::int64_t mailEvery = 0;

  bool operator==(const Settings&) const = default;
};

// One setting of the file.
struct SettingRule {
  std::string_view name;
  std::string_view value;     // the default, as `vrelctl init` writes it
  std::string_view expected;  // what a value must look like, for a problem's text
  std::string_view about;     // what it does, one paragraph
  // Takes a value into settings; false (settings unchanged) when the value is refused.
  bool (*take)(std::string_view value, Settings& settings);
};

// Returns every setting, in the order init writes them.
std::span<const SettingRule> settingRules();

// Returns the settings of a data directory without a settings file.
Settings absentSettings();

// Returns the defaults, the settings of a file that sets nothing.
Settings defaultSettings();

// Returns the text that `vrelctl init` writes: every setting with its default and a comment.
std::string_view defaultSettingsText();

// Returns the opening comment of that text, "# " lines.
std::string_view settingsFilePreamble();

// One line of a settings file that cannot be used as it stands.
struct SettingsProblem {
  enum class Kind {
    kMalformed,  // no "name = value", a bad value, or a name given twice: the default is used
    kUnknown,    // a name that no setting has: the line is ignored
  };
  Kind kind = Kind::kMalformed;
  std::int64_t line = 0;  // from 1; 0 for the file as a whole
  std::string what;       // a short sentence without a full stop
};

// Where one setting's value came from.
struct SettingSource {
  std::int64_t line = 0;         // the line that set it, from 1; 0: it has its default
  std::string value;             // that line's value, as written
  std::int64_t refusedLine = 0;  // the first line whose value was refused; 0: none
};

struct ParsedSettings {
  Settings settings;
  std::vector<SettingsProblem> problems;
  std::vector<SettingSource> sources;  // one per setting, in the order of settingRules()
};

// Returns the settings that the text of a settings file gives, and the lines it could not use.
// Any bytes are taken.
ParsedSettings parseSettings(std::string_view text);

// What a program gets from the file at path.
struct LoadedSettings {
  bool present = false;  // the file exists (readable or not)
  Settings settings;
  // Malformed lines and read failures, each "path:line: what" or "path: what", for the error
  // log. Unknown names are not among them.
  std::vector<std::string> errors;
  // Set when the file is there but cannot be read: "path: cannot be read: <errno's text>", for a
  // program that refuses rather than run on the defaults.
  std::optional<std::string> unreadable;
};

// A settings file larger than this is no settings file: it is not read.
inline constexpr std::size_t kMostSettingsBytes = 64 * 1024;

// Reads the settings file at path: absentSettings() when there is none, the defaults when it
// cannot be read (with the reason among errors, and in unreadable).
LoadedSettings loadSettings(const std::string& path);

// Returns the bytes of a size: decimal digits, optionally followed by a unit K, M or G (powers
// of 1024), from 1 to 1 TiB ("65536", "64M", "1G"). Nothing for any other text.
std::optional<std::uint64_t> parseSize(std::string_view text);

// Returns true for a mail address that the mail settings take: LOCAL@DOMAIN, the local part of
// letters, digits and . _ % + - (not starting with "-" or ".", no ".."), the domain of
// dot-separated labels of letters, digits and "-" (none starting or ending with "-"), at most 254
// bytes. No white space, comma, quote or control byte can pass, so an address is safe in a header
// line.
bool isMailAddress(std::string_view text);

// Returns the seconds of an age: decimal digits, optionally followed by a unit s, m, h or d
// ("3600", "90s", "30m", "1h", "2d"), at most ten years. Nothing for any other text.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace vrel::store

#endif  // VREL_STORE_SETTINGS_H_
