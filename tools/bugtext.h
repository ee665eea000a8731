// SPDX-License-Identifier: MIT
// Texts of the admin tool that need no file system: bug headers as `vrelctl new` writes them,
// the checks that `vrelctl check` runs over bug files and bugs/lastbug, and the age of a sweep.
//
// A bug header is six lines, each ended by one line feed. Built from options it has the
// documented layout: title, status, reporter, component, the date it was filed (UTC, YYYY-MM-DD)
// and details; the first five lines are what the bug list shows.
#ifndef VREL_TOOLS_BUGTEXT_H_
#define VREL_TOOLS_BUGTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::admin {

// The status a bug made from options has when none is given.
inline constexpr std::string_view kDefaultStatus = "open";

// The lines of a bug header made from options. Each value is one line without its line feed.
struct BugFields {
  std::string title;
  std::string status{kDefaultStatus};
  std::string reporter;
  std::string component;
  std::string details;
};

// Returns the six-line header of fields filed on date: title, status, reporter, component, date,
// details, each followed by a line feed. Values are taken as given: check them with lineError.
std::string headerFromFields(const BugFields& fields, std::string_view date);

// Returns why value cannot stand as one header line (it holds a line feed or a NUL byte), or
// nothing when it can. Every other byte, a carriage return included, is fine.
std::optional<std::string> lineError(std::string_view value);

// A header read as text: the six lines, or why the text was refused.
struct HeaderText {
  std::string header;
  // Empty when the text was taken.
  std::string error;
};

// Returns text as a six-line header: up to six lines, a last line without its line feed given
// one, padded with empty lines to six. Text of more than six lines, or holding a NUL byte, is
// refused with the reason.
HeaderText headerFromText(std::string_view text);

// Returns the UTC calendar date of a time in seconds since 1970 as YYYY-MM-DD.
std::string utcDate(std::int64_t seconds);

// Returns the number of seconds that an age such as "90s", "30m", "1h" or "2d" stands for: one
// to nine decimal digits and a unit (s, m, h, d). Nothing for any other text, a bare number
// included.
std::optional<std::int64_t> parseAge(std::string_view text);

// One problem that a check found: the line it is on (counted from 1; 0 for the file as a whole)
// and what is wrong, as a short sentence without a full stop.
struct Problem {
  std::int64_t line = 0;
  std::string what;

  bool operator==(const Problem&) const = default;
};

// Most problems listed for one file; a last problem says that more were left out.
inline constexpr std::size_t kMaxProblemsPerFile = 20;

// Returns the problems of a bug file's bytes: a header of fewer than six lines, a NUL byte in the
// bug summary (lines 1 to 5), and after the header anything but comment records of four line
// feeds each (an empty line, the name, a digest of 20 characters from space to "{", the comment,
// none holding a NUL byte). Empty when the file is sound.
std::vector<Problem> checkBugText(std::string_view bytes);

// The highest bug id that bugs/lastbug holds, or the problem that keeps it from holding one.
struct LastBug {
  std::int64_t id = 0;
  std::optional<Problem> problem;
};

// Returns the id that the bytes of bugs/lastbug hold, read as the bug readers read it (white
// space, then a decimal number; what follows it is ignored). No number, or a negative one, is a
// problem.
LastBug readLastBug(std::string_view bytes);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_BUGTEXT_H_
