// SPDX-License-Identifier: MIT
// vrelctl's commands on the bans file: ban adds a ban on a mark or an address range, unban lifts
// one, bans lists them. The file is rewritten whole under its lock, as notepost reads it.
#include "guard/bans.h"

#include <fcntl.h>

#include "common/lines.h"
#include "common/utctime.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"
#include "tools/command.h"
#include "tools/rewrite.h"

namespace vrel::admin {
namespace {

// The three rows of kCommands share this one text, so a changed option is described here once;
// banArgs holds the list of options that are accepted.
constexpr std::string_view kBanHelp =
    R"(  ban DIR (--mark TEXT | --address ADDR[/PREFIX]) [--for AGE]
  unban DIR (--mark TEXT | --address ADDR[/PREFIX])
  bans DIR    Bans a mark (20 characters, as comments prints it) or an address range for
              good or for AGE (3600, 90s, 30m, 1h, 2d), lifts a ban, lists the bans: kind,
              until when, what.
)";

// The ban that the options of ban and unban name (until left open), or a usage error.
std::optional<guard::Ban> banOf(std::string_view command, const Args& args, Outcome& refusal) {
  auto mark = args.options.find("--mark");
  auto address = args.options.find("--address");
  bool hasMark = mark != args.options.end();
  // The two flags are equal when both options are given (true == true) or neither is (false ==
  // false), and both cases are refused. Past this test exactly one iterator may be dereferenced,
  // and hasMark tells which.
  if (hasMark == (address != args.options.end())) {
    refusal = usageError(std::string(command) + ": give --mark TEXT or --address ADDR[/PREFIX]");
    return std::nullopt;
  }
  guard::Ban ban;
  if (hasMark) {
    if (!isMark(mark->second)) {
      refusal = usageError(std::string(command) + ": " + markRefusal(mark->second));
      return std::nullopt;
    }
    ban.kind = guard::Ban::Kind::kMark;
    ban.mark = mark->second;
    return ban;
  }
  // Only the parsed range is kept, so later messages and the log line print it through rangeText
  // and not as it was typed.
  std::optional<store::AddressRange> range = store::parseRange(address->second);
  if (!range) {
    refusal = usageError(std::string(command) + ": --address '" + address->second +
                         "' is not an address or ADDR/PREFIX");
    return std::nullopt;
  }
  ban.kind = guard::Ban::Kind::kAddress;
  ban.range = *range;
  return ban;
}

// The target of the ban's moderation-log line.
std::string logTarget(const guard::Ban& ban) {
  return ban.kind == guard::Ban::Kind::kMark ? store::markTarget(ban.mark)
                                             : store::addressTarget(store::rangeText(ban.range));
}

std::string targetText(const guard::Ban& ban) {
  return ban.kind == guard::Ban::Kind::kMark ? "mark '" + ban.mark + "'"
                                             : "address " + store::rangeText(ban.range);
}

Outcome ban(std::string_view dir, const Args& args, std::int64_t now) {
  Outcome refusal;
  std::optional<guard::Ban> ban = banOf("ban", args, refusal);
  if (!ban) return refusal;
  if (auto age = args.options.find("--for"); age != args.options.end()) {
    Outcome bad;
    std::optional<std::int64_t> seconds = ageArg("ban", "--for", age->second, bad);
    if (!seconds) return bad;
    // An age becomes an absolute end in seconds: with now at 1000000, "--for 2d" gives 1172800.
    // Without --for the field stays empty, which means for good.
    ban->until = now + *seconds;
  }
  std::uint64_t replaced = 0;
  // The first ban names the entry to match and the second is what the file holds for it
  // afterwards; unban passes nullopt there to remove it. The end time must therefore be set before
  // this call.
  if (std::string error = guard::rewriteBans(dir, *ban, ban, replaced, kAdminLockWait);
      !error.empty()) {
    return failedWith("ban: " + error);
  }
  Outcome outcome;
  outcome.out = "banned " + targetText(*ban) +
                (ban->until ? " until " + utcText(*ban->until) : std::string(" for good")) + "\n";
  // Logged only after the rewrite succeeded, so a ban that failed leaves no line in the log. The
  // count is 1 whether or not an earlier ban was replaced.
  appendModLog(dir, now, "ban", "", 1, outcome, logTarget(*ban));
  return outcome;
}

Outcome unban(std::string_view dir, const Args& args, std::int64_t now) {
  // banArgs parses for both commands and lets --for through, so unban has to refuse it itself,
  // before the file is touched.
  if (args.options.contains("--for")) return usageError("unban: --for is ban's");
  Outcome refusal;
  std::optional<guard::Ban> ban = banOf("unban", args, refusal);
  if (!ban) return refusal;
  std::uint64_t dropped = 0;
  if (std::string error = guard::rewriteBans(dir, *ban, std::nullopt, dropped, kAdminLockWait);
      !error.empty()) {
    return failedWith("unban: " + error);
  }
  // A rewrite that matched nothing is reported as a failure and returns before the log line is
  // written.
  if (dropped == 0) return failedWith("unban: no ban on " + targetText(*ban));
  Outcome outcome;
  outcome.out = "lifted the ban on " + targetText(*ban) + "\n";
  appendModLog(dir, now, "unban", "", dropped, outcome, logTarget(*ban));
  return outcome;
}

// One unreadable load fails the whole listing, so a partial list is never printed as if it were
// complete.
Outcome listBans(std::string_view dir, std::int64_t now) {
  std::string path = store::Paths(dir).bans();
  guard::LoadedBans loaded = guard::loadBans(path);
  if (!loaded.error.empty()) return failedWith(loaded.error);
  Outcome outcome;
  for (const guard::Ban& ban : loaded.bans) {
    bool mark = ban.kind == guard::Ban::Kind::kMark;
    std::string until = "forever";
    // A ban whose time is up is still listed, with "ended " before its time. The end itself counts
    // as over: at now 1000, an until of 1000 has ended and 1001 has not.
    if (ban.until) until = (*ban.until <= now ? "ended " : "") + utcText(*ban.until);
    outcome.out += std::string(mark ? "mark" : "address") + "\t" + until + "\t" +
                   (mark ? ban.mark : store::rangeText(ban.range)) + "\n";
  }
  return outcome;
}

// The options of ban and unban, parsed.
std::optional<Args> banArgs(std::string_view command, const std::vector<std::string_view>& args,
                            Outcome& refusal) {
  std::string error;
  std::optional<Args> parsed =
      parseArgs(args, {{"--mark", "--address", "--for"}, {}, false}, error);
  // The refusal is filled only when parsing fails, so callers may return it only when the result
  // is empty.
  if (!parsed) refusal = usageError(std::string(command) + ": " + error);
  return parsed;
}

Outcome runBan(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  Outcome refusal;
  std::optional<Args> parsed = banArgs("ban", args, refusal);
  return parsed ? ban(dir, *parsed, now) : refusal;
}

Outcome runUnban(std::string_view dir, const std::vector<std::string_view>& args,
                 std::int64_t now) {
  Outcome refusal;
  std::optional<Args> parsed = banArgs("unban", args, refusal);
  return parsed ? unban(dir, *parsed, now) : refusal;
}

Outcome runBans(std::string_view dir, const std::vector<std::string_view>& args, std::int64_t now) {
  std::string error;
  // No options are declared, and the parsed result is dropped because only its success matters.
  if (!parseArgs(args, {}, error)) return usageError("bans: " + error);
  return listBans(dir, now);
}

// These rows give no prepare function, unlike backup's, which must open its file as the caller
// first.
constexpr Command kCommands[] = {
    {"ban", kBanHelp, runBan}, {"unban", kBanHelp, runUnban}, {"bans", kBanHelp, runBans}};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const Command> banCommands() { return kCommands; }

}  // namespace vrel::admin
