// SPDX-License-Identifier: MIT
#include "store/visitor.h"

#include <vector>

#include "common/cgi.h"
#include "store/bans.h"
#include "store/store.h"

namespace vrel::store {

// Carries one Visitor through the guards of a request. readVisitor must come first, because it
// fills the settings and the address that the later calls use. isVisitorBanned, chargeVisitor and
// refundVisitor each add their file faults to the visitor's problems and still give their answer,
// and logProblems writes out what has gathered.
GuardPaths cgiGuardPaths() {
  return {std::string(kSettings), std::string(kBans), std::string(kCounters)};
}

void logProblems(int err, std::string_view program, Visitor& visitor) {
  for (const std::string& problem : visitor.problems) logLine(err, program, problem);
  // Emptied so that a later call writes only the faults met since.
  visitor.problems.clear();
}

Visitor readVisitor(const CgiEnvironment& env, const GuardPaths& paths) {
  Visitor visitor;
  visitor.settings = loadSettings(paths.settings);
  for (const std::string& error : visitor.settings.errors) visitor.problems.push_back(error);
  // The settings must be loaded by now: their proxies decide whether the forwarded address counts.
  visitor.address =
      clientAddress(env.remoteAddr, env.forwardedFor, visitor.settings.settings.proxies);
  return visitor;
}

bool isVisitorBanned(Visitor& visitor, const GuardPaths& paths,
                     const std::optional<std::string_view>& mark, std::int64_t now) {
  LoadedBans bans = loadBans(paths.bans);
  if (!bans.error.empty()) visitor.problems.push_back(bans.error);
  // The bans that were loaded are applied even when loadBans also reported an error.
  return isBanned(bans.bans, visitor.address, mark, now);
}

std::optional<Limit> limitOf(const Settings& settings, LimitKind kind) {
  switch (kind) {
    case LimitKind::kCaptchas:
      return settings.captchas;
    case LimitKind::kWrongAnswers:
      return settings.wrongAnswers;
    case LimitKind::kComments:
      return settings.comments;
    case LimitKind::kBugs:
      return settings.bugs;
  }
  // Reached only by a value outside the four kinds, which then counts as having no limit.
  return std::nullopt;
}

CounterTable::Verdict chargeVisitor(Visitor& visitor, const GuardPaths& paths,
                                    std::initializer_list<LimitKind> kinds, std::int64_t now) {
  if (!visitor.address) return {};
  std::vector<Charge> charges;
  for (LimitKind kind : kinds) {
    if (std::optional<Limit> limit = limitOf(visitor.settings.settings, kind)) {
      charges.push_back({kind, *limit});
    }
  }
  // Returning before the table is opened keeps a site without limits from touching the counters
  // file.
  if (charges.empty()) return {};
  CounterTable table(paths.counters, true);
  CounterTable::Verdict verdict = table.charge(limitKey(*visitor.address), charges, now);
  // Asked after the charge, so one check covers a fault in opening the table and one in charging.
  if (table.failed()) visitor.problems.push_back(table.error());
  return verdict;
}

void refundVisitor(Visitor& visitor, const GuardPaths& paths, LimitKind kind, std::int64_t now,
                   bool releaseOutstanding) {
  std::optional<Limit> limit = limitOf(visitor.settings.settings, kind);
  // The two jobs are independent: a console run has no address to refund, yet its waiting captcha
  // can still be released.
  bool refunding = visitor.address && limit;
  if (!refunding && !releaseOutstanding) return;
  CounterTable table(paths.counters, true);
  if (refunding) table.refund(limitKey(*visitor.address), {kind, *limit}, now);
  if (releaseOutstanding) table.releaseOutstanding();
  if (table.failed()) visitor.problems.push_back(table.error());
}

}  // namespace vrel::store
