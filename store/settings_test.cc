// SPDX-License-Identifier: MIT
// Tests of the settings file: the defaults, each value form, the lines that cannot be used and
// what a program gets from a missing, unreadable or malformed file.
#include "store/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/helpers.h"

namespace vrel::store {
namespace {

// Ties the written text, the defaults and an empty text together: all three must give one and the
// same Settings, so a default changed in just one place fails here. The values spelt out after
// that pin a few defaults as numbers, which the comparisons alone would let drift together.
TEST(SettingsTest, TheWrittenDefaultsAreTheDefaults) {
  ParsedSettings parsed = parseSettings(defaultSettingsText());
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_EQ(parsed.settings, defaultSettings());
  // An empty text sets nothing and so gives the defaults, which differ from what absentSettings()
  // gives for a data directory without the file.
  EXPECT_EQ(parseSettings("").settings, defaultSettings());
  EXPECT_EQ(defaultSettings().comments, (Limit{20, 3600}));
  EXPECT_EQ(defaultSettings().postlogMaxAge, 30 * 86400);
  // Without a file nothing is limited, nothing expires and nothing is capped.
  Settings absent = absentSettings();
  // An optional in a condition tests whether it holds a value, so the whole expression is true as
  // soon as one of the five limits is set.
  EXPECT_FALSE(absent.captchas || absent.wrongAnswers || absent.comments || absent.bugs ||
               absent.searches);
  // A search is bounded with or without the file.
  EXPECT_EQ(absent.searchMaxBytes, defaultSettings().searchMaxBytes);
  EXPECT_EQ(defaultSettings().searches, (Limit{30, 60}));
  EXPECT_FALSE(absent.captchaMaxAge || absent.maxOutstanding);
  // The five-field form is taken without a file only; a file that leaves it out turns it off.
  EXPECT_TRUE(absent.fiveField);
  EXPECT_FALSE(defaultSettings().fiveField);
  EXPECT_EQ(absent.minSeconds, 0);
  EXPECT_EQ(defaultSettings().minSeconds, 3);
  EXPECT_EQ(absent.siteUrl, "http://127.0.0.1:8080/");
}

// Every row of the table: its default is a value it takes, init's file sets it to that default
// on a line of its own, and a file that names it with its default changes nothing.
TEST(SettingsTest, EveryRowOfTheTableIsItsOwnDefault) {
  ParsedSettings written = parseSettings(defaultSettingsText());
  // The loop reads written.sources by the row's index, so a size mismatch has to stop the test
  // before an element out of range is read.
  ASSERT_EQ(written.sources.size(), settingRules().size());
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < settingRules().size(); ++i) {
    const SettingRule& rule = settingRules()[i];
    // names holds the rows before this one only, as the name is added after the count; a count
    // above 0 therefore means a name used twice in the table.
    EXPECT_EQ(std::count(names.begin(), names.end(), rule.name), 0) << rule.name;
    names.push_back(rule.name);
    // Starting from the defaults, taking the row's own default must leave every field as it was. A
    // row that stored its value in a field with a different default would break the equality.
    Settings taken = defaultSettings();
    EXPECT_TRUE(rule.take(rule.value, taken)) << rule.name;
    EXPECT_EQ(taken, defaultSettings()) << rule.name;
    std::string line(rule.name);
    line += " =";
    // An empty default gives "name =" with no space behind the sign. The same string is compared
    // byte for byte with init's file below, so the spacing matters.
    if (!rule.value.empty()) line.append(" ").append(rule.value);
    ParsedSettings alone = parseSettings(line + "\n");
    EXPECT_TRUE(alone.problems.empty()) << rule.name;
    EXPECT_EQ(alone.settings, defaultSettings()) << rule.name;
    // sources runs parallel to settingRules(), so i picks the same setting in both. The line is 1
    // because the text has just that line; 0 would mean that the setting was left at its default.
    EXPECT_EQ(alone.sources[i].line, 1) << rule.name;
    EXPECT_EQ(alone.sources[i].value, rule.value) << rule.name;
    // init's file: the setting's line, after a comment that is the row's about.
    const SettingSource& source = written.sources[i];
    ASSERT_GT(source.line, 1) << rule.name;
    EXPECT_EQ(source.value, rule.value) << rule.name;
    std::string_view text = defaultSettingsText();
    std::size_t at = 0;
    for (std::int64_t n = 1; n < source.line; ++n) at = text.find('\n', at) + 1;
    // The extra byte takes in the newline, so a line with anything after the value does not match.
    EXPECT_EQ(text.substr(at, line.size() + 1), line + "\n") << rule.name;
    EXPECT_FALSE(rule.about.empty() || rule.expected.empty()) << rule.name;
  }
  EXPECT_TRUE(defaultSettingsText().starts_with(settingsFilePreamble()));
  EXPECT_TRUE(parseSettings("").sources.size() == settingRules().size());
  EXPECT_EQ(parseSettings("").sources[0].line, 0);
}

TEST(SettingsTest, ValuesTakenAsTheyAreMeant) {
  // One text sets many values at once, in uneven forms: spaces around a line, none around "=", a
  // blank line, a comment and a "\r\n" ending. Each must still reach its own field.
  Settings s = parseSettings(
                   "  limit.captchas=5/60  \n"
                   "limit.wrong_answers = off\n"
                   "# limit.comments = 1/1\n"
                   "\n"
                   "limit.bugs = 65535/31622400\r\n"
                   "captcha.max_age = 2h\n"
                   "captcha.max_outstanding = 7\n"
                   "captcha.five_field = on\n"
                   "captcha.min_seconds = 0\n"
                   "proxies = 127.0.0.1, 10.0.0.0/8 2001:db8::/32\n"
                   "postlog.max_age = 90\n"
                   "site.url = https://bugs.example.org/tracker/\n"
                   "limit.searches = 2/10\n"
                   "search.max_bytes = 3G\n"
                   "cache.max_age = 1m\n"
                   "moderation.max_held = 7\n"
                   "moderation.first_posts = on\n"
                   "filter.hold = unsure\n"
                   "filter.max_links = 0\n"
                   "filter.timeout = 1m\n"
                   "filter.min_trained = 3\n"
                   "filter.spam_cutoff = 0.5\n"
                   "filter.suspect_cutoff = 0.75\n")
                   .settings;
  EXPECT_EQ(s.searches, (Limit{2, 10}));
  // 3G is 3 * 2^30 = 3221225472, more than 32 bits hold, so the operand is made 64 bits wide
  // before the shift.
  EXPECT_EQ(s.searchMaxBytes, std::uint64_t{3} << 30);
  EXPECT_EQ(parseSize("65536"), 65536u);
  EXPECT_EQ(parseSize("64K"), 65536u);
  // 1024G is 2^40 bytes, the largest size taken; the next test has 1025G refused.
  EXPECT_EQ(parseSize("1024G"), std::uint64_t{1} << 40);
  EXPECT_EQ(s.captchas, (Limit{5, 60}));
  EXPECT_FALSE(s.wrongAnswers);
  // The line that would set 1/1 begins with "#", so the default of 20 in 3600 seconds must remain.
  EXPECT_EQ(s.comments, (Limit{20, 3600}));
  // These are the largest count and window taken, as the next test has 65536 and 31622401 refused.
  // The line ends in "\r\n", so this also shows that the carriage return is not counted as part of
  // the value.
  EXPECT_EQ(s.bugs, (Limit{65535, 31622400}));
  EXPECT_EQ(s.captchaMaxAge, 7200);
  EXPECT_EQ(s.maxOutstanding, 7u);
  EXPECT_TRUE(s.fiveField);
  EXPECT_EQ(s.minSeconds, 0);
  // The list mixes a comma followed by a space with a space alone, and neither may yield an empty
  // entry. The count is asserted because an element is read next.
  ASSERT_EQ(s.proxies.size(), 3u);
  EXPECT_EQ(rangeText(s.proxies[1]), "10.0.0.0/8");
  EXPECT_EQ(s.postlogMaxAge, 90);
  EXPECT_EQ(s.siteUrl, "https://bugs.example.org/tracker/");
  EXPECT_EQ(s.cacheMaxAge, 60);
  EXPECT_FALSE(parseSettings("cache.max_age = off\n").settings.cacheMaxAge);
  EXPECT_FALSE(defaultSettings().cacheMaxAge || absentSettings().cacheMaxAge);
  EXPECT_EQ(s.maxHeld, 7u);
  EXPECT_TRUE(s.firstPosts);
  EXPECT_EQ(s.filterHold, Settings::FilterHold::kUnsure);
  EXPECT_EQ(s.filterMaxLinks, 0u);
  EXPECT_EQ(s.filterTimeout, 60);
  EXPECT_EQ(s.filterMinTrained, 3u);
  // This cutoff is kept as the text written, whereas the suspect cutoff below becomes a number.
  EXPECT_EQ(s.filterSpamCutoff, "0.5");
  EXPECT_EQ(s.filterSuspectCutoff, 0.75);
  // The default here is 0.9, so a missing value can only come from "off" being taken.
  EXPECT_FALSE(parseSettings("filter.suspect_cutoff = off\n").settings.filterSuspectCutoff);
  EXPECT_EQ(defaultSettings().filterSuspectCutoff, 0.9);
}

// Many of the values lie just past a bound: a count of 0 or 65536, 3601 seconds where 3600 is the
// most, 61 where 60 is. Others have the wrong form, such as the small k in "64k". Each message
// repeats the refused value and the form expected.
TEST(SettingsTest, LinesThatCannotBeUsedKeepTheDefault) {
  struct Case {
    std::string text;
    std::string what;
  } cases[] = {
      {"limit.captchas", "not a \"name = value\" line"},
      {"limit.captchas = 0/600",
       "limit.captchas: '0/600' is not COUNT/SECONDS or off; the default is used"},
      {"limit.captchas = 65536/600",
       "limit.captchas: '65536/600' is not COUNT/SECONDS or off; the default is used"},
      {"captcha.min_seconds = 3601",
       "captcha.min_seconds: '3601' is not seconds from 0 to 3600; the default is used"},
      {"captcha.five_field = yes",
       "captcha.five_field: 'yes' is not on or off; the default is used"},
      {"limit.comments = 5",
       "limit.comments: '5' is not COUNT/SECONDS or off; the default is used"},
      {"limit.comments = 5/-1",
       "limit.comments: '5/-1' is not COUNT/SECONDS or off; the default is used"},
      {"limit.bugs = 1/31622401",
       "limit.bugs: '1/31622401' is not COUNT/SECONDS or off; the default is used"},
      {"captcha.max_age = 1w",
       "captcha.max_age: '1w' is not seconds, or an age such as 30m or 1h; the default is used"},
      {"captcha.max_age = 0",
       "captcha.max_age: '0' is not seconds, or an age such as 30m or 1h; the default is used"},
      {"captcha.max_age = 3651d",
       "captcha.max_age: '3651d' is not seconds, or an age such as 30m or 1h; the default is used"},
      {"captcha.max_outstanding = many",
       "captcha.max_outstanding: 'many' is not a count from 1 up; the default is used"},
      {"proxies = 10.0.0.0/33",
       "proxies: '10.0.0.0/33' is not addresses or ranges ADDR/PREFIX; the default is used"},
      {"site.url = ftp://x/",
       "site.url: 'ftp://x/' is not an http:// or https:// address ending in /; the default is "
       "used"},
      {"site.url = http://x",
       "site.url: 'http://x' is not an http:// or https:// address ending in /; the default is "
       "used"},
      {"site.url = http://x/\"><script>/",
       "site.url: 'http://x/\"><script>/' is not an http:// or https:// address ending in /; the "
       "default is used"},
      {"search.max_bytes = 1025G",
       "search.max_bytes: '1025G' is not a size in bytes, or such as 64M or 1G; the default is "
       "used"},
      {"search.max_bytes = 64k",
       "search.max_bytes: '64k' is not a size in bytes, or such as 64M or 1G; the default is "
       "used"},
      {"cache.max_age = 0",
       "cache.max_age: '0' is not seconds, an age such as 30s, or off; the default is used"},
      {"filter.timeout = 61",
       "filter.timeout: '61' is not seconds from 1 to 60; the default is used"},
      {"filter.spam_cutoff = 1",
       "filter.spam_cutoff: '1' is not a fraction such as 0.99; the "
       "default is used"},
      {"filter.spam_cutoff = 0.000",
       "filter.spam_cutoff: '0.000' is not a fraction such as 0.99; "
       "the default is used"},
      {"filter.suspect_cutoff = 1.5",
       "filter.suspect_cutoff: '1.5' is not a fraction such as 0.9, or off; the default is used"},
      {"filter.hold = ham", "filter.hold: 'ham' is not spam or unsure; the default is used"},
      {"moderation.max_held = 0",
       "moderation.max_held: '0' is not a count from 1 up; the default is used"},
      {"limit.captchas = \x1b[31m",
       "limit.captchas: '?[31m' is not COUNT/SECONDS or off; the default is used"},
  };
  for (const Case& c : cases) {
    ParsedSettings parsed = parseSettings("limit.wrong_answers = 3/3\n" + c.text + "\n");
    ASSERT_EQ(parsed.problems.size(), 1u) << c.text;
    EXPECT_EQ(parsed.problems[0].line, 2) << c.text;
    EXPECT_EQ(parsed.problems[0].kind, SettingsProblem::Kind::kMalformed) << c.text;
    // The quoted value is not always the raw one: the escape byte in "\x1b[31m" comes out as "?",
    // so it does not reach a terminal or log through the message.
    EXPECT_EQ(parsed.problems[0].what, c.what) << c.text;
    Settings expected = defaultSettings();
    expected.wrongAnswers = Limit{3, 3};
    // Comparing the whole Settings also catches a value that was refused but had already been
    // stored in part.
    EXPECT_EQ(parsed.settings, expected) << c.text;
  }
}

// The mail settings take only what is safe in a header line and in sendmail's argument vector:
// no address that could pass as an option, break a header or name two recipients in one.
TEST(SettingsTest, MailAddressesAndProgram) {
  struct Case {
    std::string_view value;
    bool taken;
  };
  const Case addresses[] = {
      {"mods@example.org", true},
      {"a.b+tag_1%x@mail-1.example.org", true},
      {"root@localhost", true},
      {"-oQ/tmp@example.org", false},
      {".a@example.org", false},
      {"a.@example.org", false},
      {"a..b@example.org", false},
      {"a@-example.org", false},
      {"a@example-.org", false},
      {"a@example..org", false},
      {"a@", false},
      {"@example.org", false},
      {"a", false},
      {"a b@example.org", false},
      {"a@example.org\r\nBcc: x@y", false},
      {"\"a\"@example.org", false},
      {"a@b@example.org", false},
      {"a,b@example.org", false},
      {"a@[127.0.0.1]", false},
      {"\xc3\xa9@example.org", false},
  };
  for (const Case& c : addresses) EXPECT_EQ(isMailAddress(c.value), c.taken) << c.value;
  // 250 letters and the 6 bytes of "@b.org" make 256, two more than the 254 allowed. The form is
  // otherwise good, so the length alone decides.
  EXPECT_FALSE(isMailAddress(std::string(250, 'a') + "@b.org"));

  Settings defaults = defaultSettings();
  EXPECT_TRUE(defaults.mailTo.empty());
  EXPECT_EQ(defaults.mailFrom, "vrel@localhost");
  EXPECT_EQ(defaults.mailSendmail, "/usr/sbin/sendmail");
  EXPECT_EQ(defaults.mailEvery, 600);
  // The white space on both sides of the comma must not become part of either address.
  ParsedSettings parsed = parseSettings(
      "mail.to = a@example.org , b@example.net\nmail.every = 0\nmail.sendmail = /opt/x/sm\n");
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_EQ(parsed.settings.mailTo, (std::vector<std::string>{"a@example.org", "b@example.net"}));
  // mail.every takes 0 although parseDuration() refuses "0", so its row cannot rest on that
  // function alone.
  EXPECT_EQ(parsed.settings.mailEvery, 0);
  EXPECT_EQ(parsed.settings.mailSendmail, "/opt/x/sm");

  const std::string_view refused[] = {
      "mail.to = a@example.org,",
      "mail.to = a@example.org,,b@example.org",
      "mail.to = a@example.org; b@c.d",
      "mail.to = -f@example.org",
      "mail.from = a@example.org, b@example.org",
      "mail.sendmail = sendmail",
      "mail.sendmail = /usr/sbin/send mail",
      "mail.sendmail = /usr/../tmp/x",
      "mail.every = -1",
      "mail.every = soon",
  };
  for (std::string_view line : refused) {
    ParsedSettings bad = parseSettings(std::string(line) + "\n");
    ASSERT_EQ(bad.problems.size(), 1u) << line;
    // For a list with one bad entry this means that the good addresses before it are not kept
    // either.
    EXPECT_EQ(bad.settings, defaultSettings()) << line;
  }
  EXPECT_EQ(parseSettings("mail.to = a@b.c\nmail.from = x@y.z\n").problems.size(), 0u);
}

TEST(SettingsTest, UnknownAndRepeatedNames) {
  ParsedSettings parsed =
      parseSettings("limit.coments = 1/1\nlimit.comments = 2/2\nlimit.comments = 3/3\n");
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_EQ(parsed.problems[0].kind, SettingsProblem::Kind::kUnknown);
  EXPECT_EQ(parsed.problems[0].what, "unknown setting 'limit.coments'");
  EXPECT_EQ(parsed.problems[1].line, 3);
  EXPECT_EQ(parsed.problems[1].what,
            "limit.comments is set already on line 2; this line is ignored");
  // The first line that names a setting wins, so 2/2 stays and the later 3/3 is dropped.
  EXPECT_EQ(parsed.settings.comments, (Limit{2, 2}));
  // Counts up to the row of limit.comments, whose index also serves for sources. The search has no
  // end check, so it needs that name to be in the table.
  std::size_t comments = 0;
  while (settingRules()[comments].name != "limit.comments") ++comments;
  EXPECT_EQ(parsed.sources[comments].line, 2);
  EXPECT_EQ(parsed.sources[comments].value, "2/2");
  // A refused value: the default, and the line is named.
  ParsedSettings refused = parseSettings("limit.comments = many\nlimit.comments = 2/2\n");
  EXPECT_EQ(refused.sources[comments].line, 0);
  EXPECT_EQ(refused.sources[comments].refusedLine, 1);
  EXPECT_EQ(refused.problems.back().what,
            "limit.comments is set already on line 1; this line is ignored");
}

TEST(SettingsTest, Durations) {
  // An expected value that may be missing lets one comparison serve for both taken and refused
  // texts.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1", 1},
      {"90s", 90},
      {"30m", 1800},
      {"1h", 3600},
      {"2d", 172800},
      {"3650d", 315360000},
      {"3651d", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1 h", std::nullopt},
      {"-1", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // 3650d is 3650 * 86400 = 315360000 seconds, exactly the ten years allowed, and 3651d is just
  // over. The row of twenty nines does not fit in 64 bits and must be refused, not wrapped into
  // some smaller age.
  for (const Case& c : cases) EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;
}

// Gives each test its own path for a settings file. SetUp() only builds the name, so a test begins
// without the file until it calls write().
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/settings";
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before loadSettings() reads it. Opening it replaces what the file held, and binary mode keeps
  // the bytes as given.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  testing::TempDir temp_;
  std::string dir_, path_;
};

// Takes one path through three states in turn, so the order matters: the missing case must run
// before the first write(), and the file must be gone before a directory can take its name.
TEST_F(SettingsFileTest, MissingUnreadableAndMalformedFiles) {
  LoadedSettings missing = loadSettings(path_);
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(missing.settings, absentSettings());
  EXPECT_TRUE(missing.errors.empty());

  write("limit.comments = 1/60\nlimit.captchas = lots\nsomething.else = 1\n");
  LoadedSettings malformed = loadSettings(path_);
  EXPECT_TRUE(malformed.present);
  EXPECT_EQ(malformed.settings.comments, (Limit{1, 60}));
  EXPECT_EQ(malformed.settings.captchas, defaultSettings().captchas);
  // Two of the three lines have a problem, yet one error is expected: the unknown something.else
  // is left out of errors.
  ASSERT_EQ(malformed.errors.size(), 1u);
  // The text is the path, the line number and the problem's own sentence, joined by colons.
  EXPECT_EQ(malformed.errors[0], path_ +
                                     ":2: limit.captchas: 'lots' is not COUNT/SECONDS or off; "
                                     "the default is used");

  // A directory in the file's place cannot be read: the guards stay up.
  std::filesystem::remove(path_);
  // Reading a directory fails for root too, whereas permission bits would not stop root from
  // reading a file.
  std::filesystem::create_directory(path_);
  LoadedSettings unreadable = loadSettings(path_);
  EXPECT_TRUE(unreadable.present);
  // A file that is there but unreadable gives the defaults, not absentSettings(), so the limits
  // hold. present is still true, which tells this case from a missing file.
  EXPECT_EQ(unreadable.settings, defaultSettings());
  ASSERT_EQ(unreadable.errors.size(), 1u);
  // The reason in brackets is the system's text for the error. This is the form used in errors;
  // the unreadable field words it differently, with the reason after a colon.
  EXPECT_EQ(unreadable.errors[0],
            path_ + ": cannot be read (Is a directory); the defaults are used");
}

}  // namespace
}  // namespace vrel::store
