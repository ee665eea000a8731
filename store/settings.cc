// SPDX-License-Identifier: MIT
// The settings file's parser, its defaults and the text that init writes.
#include "store/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "common/io.h"
#include "common/text.h"

namespace vrel::store {
namespace {

// Turns the text of a settings file into a Settings value, driven by one table: an entry of kRules
// pairs a name and a default text with the function that parses a value into its field. The same
// table yields the defaults, the commented text for a new file and the lookup in parseSettings().
// That function tries each value on a copy of the settings, so a refused line changes nothing.
// loadSettings() picks the base: absentSettings() when there is no file, the defaults when it
// cannot be read or is too large, else the parsed values over the defaults.
constexpr std::int64_t kDay = 86400;
// Ten years of 365 days, or 315,360,000 seconds. parseDuration() holds its result to this bound
// whatever the unit.
constexpr std::int64_t kMostAge = 3650 * kDay;
constexpr std::uint32_t kMostCount = 65535;        // the counters hold 16 bits
constexpr std::uint32_t kMostWindow = 366 * kDay;  // a year and a day
constexpr std::uint64_t kMostOutstanding = 100'000'000;
constexpr std::size_t kMostUrl = 200;
constexpr std::uint64_t kMostSize = std::uint64_t{1} << 40;

constexpr std::string_view kPreamble =
    R"(# Settings of this vrel data directory. One "name = value" a line; lines that begin with
# "#" are comments. A setting left out takes the default shown here, and so does a line that
# cannot be used (vrelctl check reports it). Without this file at all the tracker has no
# per-address limits, no expiry of captchas at answer time, no cap on waiting captchas, and
# answers are taken by any method, from any site's page and in the five-field form.
#
# Limits are COUNT/SECONDS: at most COUNT events per client address in each fixed window of
# SECONDS, or "off". An address counts whole for IPv4 and by its /64 for IPv6 (and its /56 and
# /48 too, see limit.ipv6_56). Over a limit the visitor gets "429 Too Many Requests" with the
# seconds to wait.
)";

// The width of the comment lines that defaultSettingsText() wraps.
constexpr std::size_t kCommentWidth = 96;

// Narrows the view without copying, so the result points into the caller's text and lives no
// longer than that does. Text of nothing but white space comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Returns the value of a plain decimal number within 1 to most.
template <typename T>
std::optional<T> parseCount(std::string_view text, T most) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character that is no digit, so only the test on end refuses
  // "10x" or "10 ". A number too large for T comes back as an error in ec, and a minus sign, which
  // signed types do read, fails the lower bound of 1. Leading zeros pass: "007" is 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

// A limit's value: "COUNT/SECONDS" or "off". Returns false for any other text.
bool parseLimit(std::string_view text, std::optional<Limit>& limit) {
  // "off" empties the optional. A count of 0 is no other way to write it, as parseCount() starts
  // at 1.
  if (text == "off") {
    limit.reset();
    return true;
  }
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // "30/600" gives a count of 30 and 600 seconds. A missing half is empty text and a second slash
  // stays in the seconds, so parseCount() refuses both, as it does the spaces in "30 / 600".
  std::optional<std::uint32_t> count = parseCount(text.substr(0, slash), kMostCount);
  std::optional<std::uint32_t> seconds = parseCount(text.substr(slash + 1), kMostWindow);
  if (!count || !seconds) return false;
  // Written only once both halves are good, so a bad text leaves the caller's limit as it was.
  limit = Limit{*count, *seconds};
  return true;
}

bool parseProxies(std::string_view text, std::vector<AddressRange>& proxies) {
  std::vector<AddressRange> ranges;
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && text[end] != ',' && !isSpace(text[end])) ++end;
    if (end > 0) {
      std::optional<AddressRange> range = parseRange(text.substr(0, end));
      if (!range) return false;
      ranges.push_back(*range);
    }
    // Takes the entry and the one separator after it. The last entry has no separator, and
    // removing end + 1 there would run past the end of the view.
    text.remove_prefix(end < text.size() ? end + 1 : end);
  }
  proxies = std::move(ranges);
  return true;
}

bool parseUrl(std::string_view text, std::string& url) {
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || !text.ends_with('/') || text.size() > kMostUrl) {
    return false;
  }
  // Only the characters an address may hold unescaped; the feeds put it in XML attributes.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' ||
        c == '{' || c == '}' || c == '|' || c == '^' || c == '\'' || c == '&') {
      return false;
    }
  }
  url = text;
  return true;
}

// Takes the two words in lower case only; "On", "yes" or "1" is refused and value stays as it was.
bool parseSwitch(std::string_view text, bool& value) {
  if (text != "on" && text != "off") return false;
  value = text == "on";
  return true;
}

// The bound for both captcha.min_seconds and captcha.min_life. parseCountOrZero() deduces one type
// from the bound and the field together, so this constant and those fields must have the same
// integer type or the calls do not compile.
constexpr std::int64_t kMostMinSeconds = 3600;

// "off", or seconds as parseDuration() takes them.
bool parseCacheAge(std::string_view text, std::optional<std::int64_t>& age) {
  if (text == "off") {
    age.reset();
    return true;
  }
  // Bad text empties age as well as returning false, so a caller that wants to keep the old value
  // has to parse into a copy, as parseSettings() does. "0" counts as bad text here; "off" is the
  // way to have no age.
  age = parseDuration(text);
  return age.has_value();
}

constexpr std::uint64_t kMostHeld = 1'000'000;
constexpr std::uint32_t kMostLinks = 1000;
constexpr std::int64_t kMostFilterSeconds = 60;
constexpr std::uint32_t kMostTrained = 1'000'000;

// A cutoff: "0." and one to six digits, above 0.
bool parseCutoff(std::string_view text, std::string& cutoff) {
  // The fixed "0." keeps the value below 1, and the length of 3 to 8 leaves room for one to six
  // digits: "0." and "0.1234567" both fail.
  if (text.size() < 3 || text.size() > 8 || !text.starts_with("0.")) return false;
  bool nonZero = false;
  for (char c : text.substr(2)) {
    if (!isDigit(c)) return false;
    nonZero = nonZero || c != '0';
  }
  // "0.000" has passed the digit test by now but is still zero, so it is refused here.
  if (!nonZero) return false;
  // Keeps the digits as written and not a number, so "0.50" stays "0.50".
  cutoff = text;
  return true;
}

// A count from 0 up to most.
template <typename T>
bool parseCountOrZero(std::string_view text, T most, T& value) {
  // parseCount() starts at 1, so zero needs its own branch. It is taken in this one spelling: "00"
  // goes on to parseCount() and is refused.
  if (text == "0") {
    value = 0;
    return true;
  }
  std::optional<T> count = parseCount(text, most);
  if (count) value = *count;
  return count.has_value();
}

constexpr std::size_t kMostAddress = 254;
constexpr std::size_t kMostAddresses = 20;
constexpr std::size_t kMostPath = 1024;

bool isLetterOrDigit(char c) { return isDigit(c) || (toLower(c) >= 'a' && toLower(c) <= 'z'); }

// Addresses separated by commas (spaces around them allowed); empty: none.
bool parseAddresses(std::string_view text, std::vector<std::string>& addresses) {
  std::vector<std::string> taken;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    // With no comma left, comma is npos and substr() returns all the rest, which is the last
    // address.
    std::string_view one = trim(text.substr(0, comma));
    // The count is tested before the append, so the twentieth address is taken and a twenty-first
    // refuses the whole list. An empty piece, as in "a@b,,c@d", is no address and fails here too.
    if (!isMailAddress(one) || taken.size() == kMostAddresses) return false;
    taken.emplace_back(one);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // Without this test "a@b," would leave empty text, end the loop and be accepted.
    if (trim(text).empty()) return false;
  }
  addresses = std::move(taken);
  return true;
}

// An absolute path of printable bytes, no "." or ".." part.
bool parseProgramPath(std::string_view text, std::string& path) {
  if (!text.starts_with('/') || text.size() > kMostPath) return false;
  for (char c : text) {
    if (isControlByte(c) || isSpace(c)) return false;
  }
  // The added slash lets the last part be found like those in the middle: "/usr/.." becomes
  // "/usr/../" and is refused, while "/usr/..x" passes.
  std::string slashed = std::string(text) + "/";
  if (slashed.find("/./") != std::string::npos || slashed.find("/../") != std::string::npos) {
    return false;
  }
  path = text;
  return true;
}

// A multiplier of the limits, or "off".
bool parseTimes(std::string_view text, std::optional<std::uint32_t>& times) {
  if (text == "off") {
    times.reset();
    return true;
  }
  std::optional<std::uint32_t> value = parseCount(text, kMostCount);
  if (value) times = value;
  return value.has_value();
}

// The settings, in the order init writes them. Each about is one paragraph: init wraps it into
// comment lines, the manual's generator into roff.
constexpr SettingRule kRules[] = {
    {"limit.captchas", "30/600", "COUNT/SECONDS or off",
     "Captchas (pictures, and each fetch of their audio) that one address may ask for.",
     [](std::string_view v, Settings& s) { return parseLimit(v, s.captchas); }},
    {"limit.wrong_answers", "10/600", "COUNT/SECONDS or off",
     "Refused captcha answers from one address; over it, until the window ends, only a right "
     "answer to a picture is taken (a wrong one still uses its picture up).",
     [](std::string_view v, Settings& s) { return parseLimit(v, s.wrongAnswers); }},
    {"limit.comments", "20/3600", "COUNT/SECONDS or off", "Comments that one address may post.",
     [](std::string_view v, Settings& s) { return parseLimit(v, s.comments); }},
    {"limit.bugs", "5/86400", "COUNT/SECONDS or off",
     "Bugs that one address may file from the web.",
     [](std::string_view v, Settings& s) { return parseLimit(v, s.bugs); }},
    {"limit.searches", "30/60", "COUNT/SECONDS or off",
     "Searches (and filtered lists) that one address may ask for.",
     [](std::string_view v, Settings& s) { return parseLimit(v, s.searches); }},
    {"limit.ipv6_56", "4", "a count from 1 up, or off",
     "How many times each limit above the /56 around an IPv6 address may spend in all, counted "
     "besides its /64 (whoever holds a /48 has 65,536 /64s), or \"off\" to count no such block.",
     [](std::string_view v, Settings& s) { return parseTimes(v, s.times56); }},
    {"limit.ipv6_48", "16", "a count from 1 up, or off",
     "The same for the /48 around an IPv6 address.",
     [](std::string_view v, Settings& s) { return parseTimes(v, s.times48); }},
    {"captcha.max_age", "3600", "seconds, or an age such as 30m or 1h",
     "Seconds an answer stays good after its picture was made (or an age such as 30m, 1h, 2d).",
     [](std::string_view v, Settings& s) {
       // parseDuration() refuses both "off" and 0, so no line in the file can switch expiry off;
       // in this code only absentSettings() leaves captchaMaxAge empty.
       std::optional<std::int64_t> age = parseDuration(v);
       if (age) s.captchaMaxAge = age;
       return age.has_value();
     }},
    {"captcha.min_seconds", "3", "seconds from 0 to 3600",
     "Seconds an answer must come after its picture was made; a quicker one (a program's, not a "
     "person's) is held for a moderator rather than shown. 0 turns this off.",
     [](std::string_view v, Settings& s) {
       // Goes through parseCountOrZero() and not parseDuration(), so this is plain seconds: "5" is
       // good and "1m" is refused, unlike in captcha.max_age.
       return parseCountOrZero(v, kMostMinSeconds, s.minSeconds);
     }},
    {"captcha.five_field", "off", "on or off",
     "Whether a comment may be answered with the old five-field form, whose answer names words "
     "rather than a picture (\"on\" or \"off\"). Left out, it is off: only answers to a picture "
     "are taken.",
     [](std::string_view v, Settings& s) { return parseSwitch(v, s.fiveField); }},
    {"captcha.max_outstanding", "10000", "a count from 1 up",
     "Most captchas waiting for an answer, site-wide; past it, expired ones are removed, and if "
     "that is not enough new captchas get \"503 Service Unavailable\" until some are answered or "
     "expire.",
     [](std::string_view v, Settings& s) {
       std::optional<std::uint64_t> most = parseCount(v, kMostOutstanding);
       if (most) s.maxOutstanding = most;
       return most.has_value();
     }},
    {"captcha.min_life", "300", "seconds from 0 to 3600",
     "Seconds a waiting picture is kept whatever comes, so that a person has the time to answer "
     "it: at the cap a younger one never gives way, and when all are younger new captchas get "
     "\"503 Service Unavailable\". 0 lets the oldest give way at any age.",
     [](std::string_view v, Settings& s) {
       return parseCountOrZero(v, kMostMinSeconds, s.captchaMinLife);
     }},
    {"proxies", "", "addresses or ranges ADDR/PREFIX",
     "Addresses or ranges (ADDR or ADDR/PREFIX, separated by spaces or commas) of reverse "
     "proxies in front of the web server, whose X-Forwarded-For header names the client (its "
     "last entry). Leave it empty when visitors reach the web server directly.",
     [](std::string_view v, Settings& s) { return parseProxies(v, s.proxies); }},
    {"postlog.max_age", "30d", "seconds, or an age such as 30d",
     "How long the post log (time, address, bug, mark of each comment) and the moderation log "
     "keep a line; vrelctl sweep drops older ones. The post log holds personal data: keep it "
     "short.",
     [](std::string_view v, Settings& s) {
       // postlogMaxAge always holds a figure: "off" and 0 are refused, and the longest age that
       // can be set is 3650d.
       std::optional<std::int64_t> age = parseDuration(v);
       if (age) s.postlogMaxAge = *age;
       return age.has_value();
     }},
    {"site.url", "http://127.0.0.1:8080/", "an http:// or https:// address ending in /",
     "The site's address, used only for the absolute links of the Atom feeds and of the mails "
     "of vrelctl notify; it must end in "
     "\"/\". Answers are taken from pages on this address or on the one a request came to (its "
     "Host); a page of any other scheme, host or port is refused.",
     [](std::string_view v, Settings& s) { return parseUrl(v, s.siteUrl); }},
    {"search.max_bytes", "64M", "a size in bytes, or such as 64M or 1G",
     "Bytes of bug files that one search reads at most (or a size such as 64M, 1G). A search "
     "that reaches it answers what it found so far and where to go on. 64M is some 30,000 bugs, "
     "about a fifth of a second from a warm cache.",
     [](std::string_view v, Settings& s) {
       std::optional<std::uint64_t> size = parseSize(v);
       if (size) s.searchMaxBytes = *size;
       return size.has_value();
     }},
    {"cache.max_age", "off", "seconds, an age such as 30s, or off",
     "Seconds that an HTTP cache in front (Varnish, a CDN) may keep the bug page, the bug list, "
     "the feeds and the search answers (an age such as 30s also does), or \"off\". With a "
     "figure the readers send Cache-Control and validators and answer a request that holds them "
     "with 304.",
     [](std::string_view v, Settings& s) { return parseCacheAge(v, s.cacheMaxAge); }},
    {"moderation.max_held", "1000", "a count from 1 up",
     "Most posts held for a moderator at once (vrelctl held lists them), each at most about "
     "27 KB; past it a new post takes the place of the oldest post of the address that had the "
     "most posts held in the last hour, and one of that address gets \"429 Too Many Requests\".",
     [](std::string_view v, Settings& s) {
       std::optional<std::uint64_t> most = parseCount(v, kMostHeld);
       if (most) s.maxHeld = *most;
       return most.has_value();
     }},
    {"moderation.max_doubtful", "200", "a count from 1 up",
     "Most posts held only for haste or the honeypot at once, apart from moderation.max_held: "
     "past it the oldest of them gives way to a new one.",
     [](std::string_view v, Settings& s) {
       std::optional<std::uint64_t> most = parseCount(v, kMostHeld);
       if (most) s.maxDoubtful = *most;
       return most.has_value();
     }},
    {"moderation.first_posts", "off", "on or off",
     "Whether a comment from a user id that has no accepted comment yet is held for a moderator "
     "(\"on\" or \"off\"). The empty user id never counts as known.",
     [](std::string_view v, Settings& s) { return parseSwitch(v, s.firstPosts); }},
    {"filter.hold", "spam", "spam or unsure",
     "Which verdicts of the spam filter (bogofilter, learning from approve and reject) hold a "
     "post: \"spam\", or \"unsure\" to hold the unsure ones too.",
     [](std::string_view v, Settings& s) {
       if (v != "spam" && v != "unsure") return false;
       s.filterHold = v == "spam" ? Settings::FilterHold::kSpam : Settings::FilterHold::kUnsure;
       return true;
     }},
    {"filter.max_links", "2", "a count from 0 up",
     "Most links (http://, https://, www.) a comment or bug may carry while the spam filter "
     "cannot judge (not trained yet, not installed or failing); one with more is held. A "
     "trained filter weighs links itself.",
     [](std::string_view v, Settings& s) {
       return parseCountOrZero(v, kMostLinks, s.filterMaxLinks);
     }},
    {"filter.timeout", "2", "seconds from 1 to 60",
     "Seconds the spam filter may take on one post before it is killed and the post let "
     "through.",
     [](std::string_view v, Settings& s) {
       std::optional<std::int64_t> seconds = parseDuration(v);
       // parseDuration() takes units too, so the bound is tested on the seconds: "1m" is 60 and
       // passes, "2m" is 120 and does not. Zero has already been refused by parseDuration().
       if (!seconds || *seconds > kMostFilterSeconds) return false;
       s.filterTimeout = *seconds;
       return true;
     }},
    {"filter.min_trained", "50", "a count from 1 up",
     "Messages of each kind (spam, good) the filter must have learnt before its verdicts count; "
     "until then every post counts as good.",
     [](std::string_view v, Settings& s) {
       std::optional<std::uint32_t> least = parseCount(v, kMostTrained);
       if (least) s.filterMinTrained = *least;
       return least.has_value();
     }},
    {"filter.spam_cutoff", "0.5", "a fraction such as 0.99",
     "The filter's spam cutoff: a post that scores at least this is spam (bogofilter's -o). 0.5 "
     "held 96 % of spam and 0.46 % of good mail in the bench (docs/filter.md); raise it to hold "
     "less.",
     [](std::string_view v, Settings& s) { return parseCutoff(v, s.filterSpamCutoff); }},
    {"filter.suspect_cutoff", "0.9", "a fraction such as 0.9, or off",
     "A comment that the filter scores at least this makes its user id suspect: that id's later "
     "comments wait for a moderator until one of them is approved (\"off\" never). Good mail "
     "scored at most 0.52 in the bench, three spams in four at least 0.9.",
     [](std::string_view v, Settings& s) {
       if (v == "off") {
         s.filterSuspectCutoff.reset();
         return true;
       }
       // parseCutoff() fills a string, so the digits go through a local one before they become a
       // number. They are checked by then, which is why the result of from_chars() is not looked
       // at; the value lies above 0 and below 1.
       std::string cutoff;
       if (!parseCutoff(v, cutoff)) return false;
       double value = 0;
       std::from_chars(cutoff.data(), cutoff.data() + cutoff.size(), value);
       s.filterSuspectCutoff = value;
       return true;
     }},
    {"mail.to", "", "mail addresses separated by commas",
     "Where vrelctl notify mails the moderators (addresses such as mods@example.org, separated "
     "by commas): a mail about newly held posts and one per bug with new activity. Empty, mail "
     "is off.",
     [](std::string_view v, Settings& s) { return parseAddresses(v, s.mailTo); }},
    {"mail.from", "vrel@localhost", "a mail address",
     "The sender of those mails (From:); the mail server may need it to name a real domain.",
     [](std::string_view v, Settings& s) {
       if (!isMailAddress(v)) return false;
       s.mailFrom = v;
       return true;
     }},
    {"mail.sendmail", "/usr/sbin/sendmail", "an absolute path",
     "The program that takes each mail, run without a shell as \"PATH -i -t\" with the mail on "
     "its standard input and the recipients in its headers (postfix, exim4, msmtp-mta and "
     "nullmailer all ship /usr/sbin/sendmail).",
     [](std::string_view v, Settings& s) { return parseProgramPath(v, s.mailSendmail); }},
    {"mail.every", "600", "seconds, or an age such as 10m",
     "Seconds that the mail about held posts, and the mail about each bug, wait after the last "
     "one of that kind: what comes meanwhile goes in the next (0: a mail on every run).",
     [](std::string_view v, Settings& s) {
       // parseDuration() has no zero, so "0" is taken here. "0s" still goes to parseDuration() and
       // is refused.
       if (v == "0") {
         s.mailEvery = 0;
         return true;
       }
       std::optional<std::int64_t> age = parseDuration(v);
       if (age) s.mailEvery = *age;
       return age.has_value();
     }},
};
// Also the length of ParsedSettings::sources, where the entry at an index belongs to the rule at
// the same index.
constexpr std::size_t kRuleCount = std::size(kRules);

// Appends text to out as "# " lines of at most kCommentWidth characters, broken at spaces.
void appendComment(std::string_view text, std::string& out) {
  while (!text.empty()) {
    // The prefix "# " takes two of the 96 columns, which leaves 94 for text.
    std::size_t room = kCommentWidth - 2;
    std::size_t cut = text.size();
    if (cut > room) {
      // The search starts at position 94, just behind the last column, so a line may hold exactly
      // 94 characters of text when a space follows them.
      cut = text.rfind(' ', room);
      // No space fits when the first word is longer than the line. The cut then moves to the space
      // after that word, or to the end of the text, so a long word overruns the width but is not
      // split.
      if (cut == std::string_view::npos || cut == 0) cut = text.find(' ');
      if (cut == std::string_view::npos) cut = text.size();
    }
    out += "# ";
    out += text.substr(0, cut);
    out += '\n';
    text.remove_prefix(cut);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
}

// Builds text that parseSettings() reads back as the defaults: the preamble and the wrapped
// paragraphs are comment lines, and each setting stands on its own line with its default. A
// preamble line without its "#" would break this, since it would be read as a setting.
std::string makeDefaultText() {
  std::string text(kPreamble);
  for (const SettingRule& rule : kRules) {
    text += '\n';
    appendComment(rule.about, text);
    text += rule.name;
    text += " =";
    // An empty default is written as "name =" with no space at the end. parseSettings() reads that
    // as an empty value, which the rules for proxies and mail.to take as an empty list.
    if (!rule.value.empty()) {
      text += ' ';
      text += rule.value;
    }
    text += '\n';
  }
  return text;
}

// Makes text from the file fit for one line of a message. At most 60 bytes are shown, then three
// dots, so a value of 70 bytes takes 65 with its quotes.
std::string quoted(std::string_view text) {
  std::string shown = "'";
  for (char c : text.substr(0, 60)) {
    auto byte = static_cast<unsigned char>(c);
    // Control characters, tabs among them, would upset the line in a log or on a terminal, so each
    // becomes a question mark. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    shown += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  if (text.size() > 60) shown += "...";
  shown += "'";
  return shown;
}

}  // namespace

// The span points at the constant table itself and stays valid for the whole run. Its order
// matters to callers that match it with ParsedSettings::sources by index.
std::span<const SettingRule> settingRules() { return kRules; }

Settings defaultSettings() {
  // Built by the first call, which the language makes safe between threads. Callers get a copy, so
  // they may change it freely.
  static const Settings defaults = [] {
    Settings settings;
    // The results of take() are not looked at, which relies on each default in kRules being a text
    // that its own function accepts. Check that when adding a rule or tightening a parser.
    for (const SettingRule& rule : kRules) rule.take(rule.value, settings);
    return settings;
  }();
  return defaults;
}

Settings absentSettings() {
  // What the tracker did before it had settings: the limits and the captcha's guards are off.
  Settings settings = defaultSettings();
  // The loop goes over pointers so that reset() reaches the members of settings and not copies of
  // them. A new COUNT/SECONDS setting has to be added to this list to be off without a file.
  for (std::optional<Limit>* limit : {&settings.captchas, &settings.wrongAnswers,
                                      &settings.comments, &settings.bugs, &settings.searches}) {
    limit->reset();
  }
  settings.captchaMaxAge.reset();
  settings.maxOutstanding.reset();
  settings.minSeconds = 0;
  settings.fiveField = true;
  // What is not changed above keeps its default even without a file: maxHeld is still 1000, for
  // example, and postlogMaxAge is 30 days.
  return settings;
}

// The text is made once and kept in a static string, so the returned view stays valid after the
// call.
std::string_view defaultSettingsText() {
  static const std::string text = makeDefaultText();
  return text;
}

std::string_view settingsFilePreamble() { return kPreamble; }

// Returns seconds, from a plain number or from a number with one unit letter: "90" is 90, and
// "30m" has unit 60 and count 30, which makes 1800. Units do not combine, so "1h30m" is refused:
// the last letter is taken off and "1h30" is no number.
std::optional<std::int64_t> parseDuration(std::string_view text) {
  std::int64_t unit = 1;
  // Empty text skips the unit, as back() needs at least one character, and is refused by
  // parseCount(). A lone "d" ends the same way once its letter is removed.
  if (!text.empty() && !isDigit(text.back())) {
    switch (text.back()) {
      case 's':
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = kDay;
        break;
      default:
        return std::nullopt;
    }
    text.remove_suffix(1);
  }
  std::optional<std::int64_t> count = parseCount(text, kMostAge);
  // The bound is on the seconds and not on the count. With "d" the quotient is 3650, so "3650d"
  // passes and "3651d" does not.
  if (!count || *count > kMostAge / unit) return std::nullopt;
  return *count * unit;
}

// Units are powers of two in capital letters: "64M" is 64 times 1,048,576, or 67,108,864 bytes,
// and "64m" is refused. A bare number is bytes.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty() && !isDigit(text.back())) {
    switch (text.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        return std::nullopt;
    }
    text.remove_suffix(1);
  }
  std::optional<std::uint64_t> count = parseCount(text, kMostSize);
  // The count alone may be as large as 2^40, and that times 2^30 would wrap round in 64 bits, so
  // the bound is divided before anything is multiplied. With "G" it is 1024: "1024G" passes and
  // "1025G" does not.
  if (!count || *count > kMostSize / unit) return std::nullopt;
  return *count * unit;
}

// Takes a narrow form of address: no quoted names, no comments and no bytes beyond ASCII letters,
// digits and a few signs. A domain without a dot is good, which the default "vrel@localhost"
// needs.
bool isMailAddress(std::string_view text) {
  std::size_t at = text.find('@');
  // Refusing an "@" at position 0 also makes sure that local is not empty, which front() and
  // back() below depend on.
  if (text.size() > kMostAddress || at == std::string_view::npos || at == 0) return false;
  std::string_view local = text.substr(0, at);
  // Cut at the first "@", so a second one falls into the domain and fails there as a character no
  // label may hold.
  std::string_view domain = text.substr(at + 1);
  if (local.front() == '-' || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  // White space, commas and line ends are not among these characters, so an accepted address can
  // stand in a comma-separated list without quotes.
  for (char c : local) {
    if (!isLetterOrDigit(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') {
      return false;
    }
  }
  // Each pass checks one label, and the one with no dot after it ends the loop: "example.org"
  // gives "example" and then "org". A dot at the end leaves an empty label, so "example." is
  // refused, as is "a..b".
  while (true) {
    std::size_t dot = domain.find('.');
    std::string_view label = domain.substr(0, dot);
    // 63 is the longest label that DNS allows. The test for an empty label comes first because
    // front() and back() need a character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

ParsedSettings parseSettings(std::string_view text) {
  // All fields start at their defaults, so a setting that no line names needs no further step. In
  // a source entry, 0 in both line numbers means that no line has named that setting so far.
  ParsedSettings parsed{defaultSettings(), {}, std::vector<SettingSource>(kRuleCount)};
  std::int64_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves on before the line is looked at, so the continue statements below cannot
    // stall the loop. A last line without a newline has end at npos and uses up the rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number in a message is the one
    // an editor shows.
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" divides the line, so a value may hold further ones.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      parsed.problems.push_back(
          {SettingsProblem::Kind::kMalformed, number, "not a \"name = value\" line"});
      continue;
    }
    std::string_view name = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    std::size_t index = 0;
    while (index < kRuleCount && kRules[index].name != name) ++index;
    if (index == kRuleCount) {
      parsed.problems.push_back(
          {SettingsProblem::Kind::kUnknown, number, "unknown setting " + quoted(name)});
      continue;
    }
    const SettingRule& rule = kRules[index];
    SettingSource& source = parsed.sources[index];
    if (source.line != 0 || source.refusedLine != 0) {
      parsed.problems.push_back(
          {SettingsProblem::Kind::kMalformed, number,
           std::string(name) + " is set already on line " +
               std::to_string(source.line != 0 ? source.line : source.refusedLine) +
               "; this line is ignored"});
      continue;
    }
    // A rule may change its field and then fail, as parseCacheAge() does when it empties the age.
    // Working on a copy keeps the default in place in that case.
    Settings trial = parsed.settings;
    if (!rule.take(value, trial)) {
      source.refusedLine = number;
      parsed.problems.push_back({SettingsProblem::Kind::kMalformed, number,
                                 std::string(name) + ": " + quoted(value) + " is not " +
                                     std::string(rule.expected) + "; the default is used"});
      continue;
    }
    parsed.settings = std::move(trial);
    source.line = number;
    source.value = value;
  }
  return parsed;
}

LoadedSettings loadSettings(const std::string& path) {
  LoadedSettings loaded;
  loaded.settings = absentSettings();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing file is a normal state with no message. Other failures, such as a lack of
    // permission, go on to the defaults, so a file that is there but unreadable does not switch
    // the limits off.
    if (errno == ENOENT) return loaded;
    loaded.present = true;
    loaded.settings = defaultSettings();
    loaded.unreadable = path + ": cannot be read: " + std::strerror(errno);
    loaded.errors.push_back(path + ": cannot be read (" + std::strerror(errno) +
                            "); the defaults are used");
    return loaded;
  }
  loaded.present = true;
  std::string text;
  bool failed = !readAll(fd.get(), text, kMostSettingsBytes);
  // Saved before close(), which may set errno itself; the messages below are built after it.
  int error = errno;
  fd.close();
  if (failed || text.size() > kMostSettingsBytes) {
    // A file that is too large is dropped whole: the part already in text is not parsed, and the
    // defaults stand.
    loaded.settings = defaultSettings();
    loaded.unreadable = path + (failed ? std::string(": cannot be read: ") + std::strerror(error)
                                       : std::string(": is larger than 64 KiB"));
    loaded.errors.push_back(path + ": " +
                            (failed ? std::string("cannot be read (") + std::strerror(error) + ")"
                                    : std::string("is larger than 64 KiB")) +
                            "; the defaults are used");
    return loaded;
  }
  ParsedSettings parsed = parseSettings(text);
  loaded.settings = std::move(parsed.settings);
  for (const SettingsProblem& problem : parsed.problems) {
    // An unknown name is left out of errors, so a misspelt setting has no message here;
    // parseSettings() still lists it for callers that want it. The other problems become
    // "path:line: what".
    if (problem.kind == SettingsProblem::Kind::kUnknown) continue;
    loaded.errors.push_back(path + ":" + std::to_string(problem.line) + ": " + problem.what);
  }
  return loaded;
}

}  // namespace vrel::store
