// SPDX-License-Identifier: MIT
// The guards that every CGI program taking visitor input runs first, in one order: the
// settings read once, the client's address, the bans, then the per-address limits.
//
// Each guard that cannot read or write its file lets the visitor through and leaves one line
// for the error log in problems: bans and limits protect the site's resources, and a file
// fault must not turn the site off, while the one-try rule of the captcha holds regardless.
#ifndef VREL_STORE_VISITOR_H_
#define VREL_STORE_VISITOR_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "store/address.h"
#include "store/limits.h"
#include "store/settings.h"

namespace vrel::store {

// The files of the data directory that the guards read, by the paths a program uses.
struct GuardPaths {
  std::string settings;
  std::string bans;
  std::string counters;
};

// Returns the paths relative to the CGI programs' working directory (kSettings and so on).
GuardPaths cgiGuardPaths();

struct Visitor {
  LoadedSettings settings;
  // The client: REMOTE_ADDR, or the last X-Forwarded-For hop of a listed proxy. Missing when
  // there is no REMOTE_ADDR (a run from a console), which nothing limits.
  std::optional<Address> address;
  // Lines for the error log, one per fault met so far.
  std::vector<std::string> problems;
};

// Writes each of the visitor's problems as one error-log line of program to err, and forgets them.
void logProblems(int err, std::string_view program, Visitor& visitor);

// Reads the settings and finds the client of the request.
Visitor readVisitor(const CgiEnvironment& env, const GuardPaths& paths);

// Returns true when a ban in force covers the visitor's address or the mark (the digest its
// user id gives, when the request carries one).
bool isVisitorBanned(Visitor& visitor, const GuardPaths& paths,
                     const std::optional<std::string_view>& mark, std::int64_t now);

// Returns the setting's limit for events of kind; missing when that limit is off.
std::optional<Limit> limitOf(const Settings& settings, LimitKind kind);

// Counts one event of each kind for the visitor, all or none (see CounterTable::charge).
// Allows everything without an address, with every listed limit off, or when the table fails.
CounterTable::Verdict chargeVisitor(Visitor& visitor, const GuardPaths& paths,
                                    std::initializer_list<LimitKind> kinds, std::int64_t now);

// Takes back one counted event of kind (a right answer is no wrong answer). With
// releaseOutstanding it also counts one waiting captcha less, in the same opening of the table.
void refundVisitor(Visitor& visitor, const GuardPaths& paths, LimitKind kind, std::int64_t now,
                   bool releaseOutstanding = false);

}  // namespace vrel::store

#endif  // VREL_STORE_VISITOR_H_
