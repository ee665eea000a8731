// SPDX-License-Identifier: MIT
// The admission guard: bans, charges and refunds, the answer's claim, the waiting captchas and
// the post log, with one fault line each.
#include "guard/guard.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/cgi.h"
#include "guard/answer.h"
#include "guard/bans.h"
#include "guard/filter.h"
#include "guard/held.h"
#include "guard/marks.h"
#include "guard/stored.h"
#include "guard/waiting.h"
#include "store/captcha.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/store.h"

namespace vrel::guard {
namespace {

// The post log's stand-in for a client without an address and for a post without a mark.
constexpr std::string_view kNone = "-";

// The events that an action counts.
std::vector<LimitKind> kindsOf(Action action) {
  switch (action) {
    case Action::kPicture:
    case Action::kAudio:
      return {LimitKind::kCaptchas};
    case Action::kComment:
      return {LimitKind::kWrongAnswers, LimitKind::kComments};
    case Action::kBug:
      return {LimitKind::kWrongAnswers, LimitKind::kBugs};
    case Action::kSearch:
      return {LimitKind::kSearches};
  }
  return {};
}

// The action's own event, the one that is taken back when nothing came of the request.
LimitKind ownKind(Action action) {
  switch (action) {
    case Action::kPicture:
    case Action::kAudio:
      return LimitKind::kCaptchas;
    case Action::kComment:
      return LimitKind::kComments;
    case Action::kBug:
      return LimitKind::kBugs;
    case Action::kSearch:
      return LimitKind::kSearches;
  }
  return LimitKind::kCaptchas;
}

Verdict pictureVerdict(PictureClaim::Outcome outcome) {
  switch (outcome) {
    case PictureClaim::Outcome::kRight:
      return Verdict::kPass;
    case PictureClaim::Outcome::kWrongWords:
      return Verdict::kWrongWords;
    case PictureClaim::Outcome::kExpired:
      return Verdict::kExpired;
    case PictureClaim::Outcome::kUsed:
      return Verdict::kUsed;
  }
  return Verdict::kWrong;
}

}  // namespace

std::optional<std::string> refusalOf(const Judgement& judgement) {
  if (judgement.verdict == Verdict::kTooMany) return tooManyResponse(judgement.retryAfter);
  return refusalOf(judgement.verdict);
}

std::optional<std::string> refusalOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWrongWords:
      return wrongWordsResponse();
    case Verdict::kExpired:
      return expiredPictureResponse();
    case Verdict::kUsed:
      return usedPictureResponse();
    case Verdict::kPass:
    case Verdict::kHold:
    case Verdict::kWrong:
    case Verdict::kTooMany:
      break;
  }
  return std::nullopt;
}

GuardPaths cgiGuardPaths() {
  const store::Paths paths(store::kRelDir);
  return {paths.settings(), paths.bans(),    paths.counters(),   paths.captchasFolder(),
          paths.postLog(),  paths.waiting(), paths.heldFolder(), paths.marks(),
          paths.suspects(), paths.filter()};
}

namespace {

// The charges of action for client: each limit's for its key, and for an IPv6 client its
// blocks' too.
std::vector<Charge> chargesOf(const store::Settings& settings, Action action,
                              const store::Address& client) {
  std::vector<Charge> charges;
  for (LimitKind kind : kindsOf(action)) {
    std::optional<store::Limit> limit = limitOf(settings, kind);
    if (!limit) continue;
    charges.push_back({kind, *limit});
    if (client.isV4()) continue;
    for (auto [bits, times] : {std::pair{std::uint8_t{56}, settings.times56},
                               std::pair{std::uint8_t{48}, settings.times48}}) {
      if (!times) continue;
      // The cells hold 16 bits: a larger budget is no budget the table can keep.
      const std::uint64_t count = std::uint64_t{limit->count} * *times;
      const auto most = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 65535));
      charges.push_back({kind, {most, limit->seconds}, bits});
    }
  }
  return charges;
}

}  // namespace

std::optional<store::Limit> limitOf(const store::Settings& settings, LimitKind kind) {
  switch (kind) {
    case LimitKind::kCaptchas:
      return settings.captchas;
    case LimitKind::kWrongAnswers:
      return settings.wrongAnswers;
    case LimitKind::kComments:
      return settings.comments;
    case LimitKind::kBugs:
      return settings.bugs;
    case LimitKind::kSearches:
      return settings.searches;
  }
  return std::nullopt;
}

Guard::Guard(std::string_view program, const CgiEnvironment& env, std::int64_t now, int err,
             GuardPaths paths)
    : program_(program),
      method_(env.method),
      origin_(env.origin),
      now_(now),
      err_(err),
      paths_(std::move(paths)) {
  settings_ = store::loadSettings(paths_.settings);
  // An unreadable file is logged where the request is refused, or let through on the defaults.
  if (!settings_.unreadable) logAll(settings_.errors);
  address_ = store::clientAddress(env.remoteAddr, env.forwardedFor, settings().proxies);
  ownUrl_ = requestUrl(env, store::isProxyPeer(env.remoteAddr, settings().proxies));
}

Guard::~Guard() {
  if (placeTaken_ && !placeKept_) release({*placeTaken_});
}

void Guard::log(std::string_view line) const { logLine(err_, program_, line); }

void Guard::logAll(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) log(line);
}

std::optional<std::string> Guard::unchecked(std::string_view line) const {
  log(line);
  return uncheckedResponse();
}

void Guard::withTable(const std::function<void(CounterTable&)>& use) {
  if (tableFailed_) return;
  // Opened once a request: the refund after the answer's claim takes the lock again on the same
  // descriptor, which it never holds during the claim.
  if (table_) {
    table_->relock();
  } else {
    table_ = std::make_unique<CounterTable>(paths_.counters, true);
  }
  if (!table_->failed()) use(*table_);
  if (table_->failed()) {
    tableFailed_ = true;
    tableBusy_ = table_->busy();
    log(table_->error());
    table_.reset();
    return;
  }
  table_->unlock();
}

std::optional<std::string> Guard::screen() const {
  if (settings_.unreadable) return unchecked(*settings_.unreadable);
  if (!settings_.present) return std::nullopt;
  if (method_ && *method_ != "POST") return postOnlyResponse();
  if (origin_ && !originAccepted(*origin_, settings().siteUrl, ownUrl_)) {
    return otherSiteResponse();
  }
  return std::nullopt;
}

std::optional<std::string> Guard::admit(Action action, std::optional<std::string_view> mark,
                                        bool picture) {
  action_ = action;
  // A search only reads, so its guards let it through on what they could read.
  const bool failOpen = action == Action::kSearch;
  if (settings_.unreadable) {
    if (!failOpen) return unchecked(*settings_.unreadable);
    logAll(settings_.errors);
  }
  LoadedBans bans = loadBans(paths_.bans);
  if (!bans.error.empty()) {
    if (!failOpen) return unchecked(bans.error);
    log(bans.error);
  }
  if (isBanned(bans.bans, address_, mark, now_)) return notAllowedResponse();
  // A post takes its picture off the waiting list: a list that cannot be read is found before
  // the answer is used up.
  const std::optional<std::uint64_t> most = settings().maxOutstanding;
  if (most && (action == Action::kComment || action == Action::kBug)) {
    WaitingList list(paths_.waiting, *most, kCounterLockWait, false);
    if (list.failed()) {
      log(list.error());
      return list.busy() ? tooBusyResponse() : uncheckedResponse();
    }
  }

  if (!address_) return std::nullopt;
  std::vector<Charge> charges = chargesOf(settings(), action, *address_);
  if (charges.empty()) return std::nullopt;
  CounterTable::Verdict verdict;
  withTable([&](CounterTable& table) {
    verdict = table.charge(store::limitKey(*address_), charges, now_);
    // An answer to a picture past its wrong answers is judged all the same, and refused only
    // if wrong: the picture takes one answer whatever comes, and the cells that others share
    // can then cost a person nothing but a wrong answer's refusal.
    if (!table.failed() && !verdict.allowed && picture && action != Action::kSearch) {
      std::vector<Charge> rest = charges;
      std::erase_if(rest, [](const Charge& c) { return c.kind == LimitKind::kWrongAnswers; });
      if (rest.size() < charges.size() &&
          table.charge(store::limitKey(*address_), rest, now_).allowed) {
        overLimit_ = verdict.retryAfter;
        verdict.allowed = true;
        charges = std::move(rest);
      }
    }
    if (!table.failed() && verdict.allowed) charged_ = std::move(charges);
  });
  // Held by others past the wait: someone may be making it so, and letting the request through
  // uncounted would give them what the limits keep.
  if (tableBusy_) return tooBusyResponse();
  // Uncounted, the request would get what the limits keep.
  if (tableFailed_ && !failOpen) return uncheckedResponse();
  if (!verdict.allowed) return tooManyResponse(verdict.retryAfter);
  return std::nullopt;
}

std::optional<std::string> Guard::takePlace(std::uint32_t number) {
  const std::optional<std::uint64_t> most = settings().maxOutstanding;
  if (!most) return std::nullopt;
  std::optional<std::uint32_t> gone;
  {
    WaitingList list(paths_.waiting, *most, kCounterLockWait);
    if (list.busy()) {
      log(list.error());
      // Nothing was made, so nothing counts against the visitor.
      refundKind(ownKind(action_));
      return tooBusyResponse();
    }
    gone = list.enter(number, ownerOf(address_), now_, settings().captchaMaxAge,
                      settings().captchaMinLife);
    if (list.full()) {
      // Every waiting picture is still within its time to be answered: none is taken from
      // the person it was made for, and this one is not made.
      refundKind(ownKind(action_));
      return tooBusyResponse();
    }
    if (list.failed()) {
      log(list.error());
      refundKind(ownKind(action_));
      return uncheckedResponse();
    }
    placeTaken_ = number;
  }
  // Removed as a claim removes it, so that an answer racing the removal is judged once at most.
  if (gone) {
    std::optional<store::Tie> tie = store::claimTie(paths_.captchaDir, *gone);
    store::removeCaptchaFiles(paths_.captchaDir, *gone);
    if (tie) {
      ::unlink(store::answerPath(paths_.captchaDir, tie->words).c_str());
      store::dropIndexOfGone(paths_.captchaDir, tie->words);
    }
  }
  return std::nullopt;
}

void Guard::release(const std::vector<std::uint32_t>& numbers) {
  const std::optional<std::uint64_t> most = settings().maxOutstanding;
  if (!most || numbers.empty()) return;
  WaitingList list(paths_.waiting, *most, kCounterLockWait, false);
  for (std::uint32_t number : numbers) list.remove(number);
  if (list.failed()) log(list.error());
}

void Guard::refundKind(LimitKind kind) {
  if (std::none_of(charged_.begin(), charged_.end(),
                   [kind](const Charge& c) { return c.kind == kind; })) {
    return;
  }
  withTable([&](CounterTable& table) {
    for (const Charge& c : charged_) {
      if (c.kind == kind) table.refund(store::limitKey(*address_), c, now_);
    }
  });
  // Taken back once: a second refund of the same kind must not lower another request's count.
  std::erase_if(charged_, [kind](const Charge& c) { return c.kind == kind; });
}

Judgement Guard::judge(const Answer& answer) {
  bool right = false;
  std::vector<std::uint32_t> used;  // the pictures this answer took off the waiting list
  std::int64_t made = 0;
  Verdict refused = Verdict::kWrong;
  std::vector<std::string> problems;
  if (answer.picture) {
    if (std::optional<std::uint32_t> number = store::parsePictureNumber(*answer.picture)) {
      PictureClaim claim = claimPicture(paths_.captchaDir, *number, answer.words.value_or(""), now_,
                                        settings().captchaMaxAge, problems);
      right = claim.right;
      if (claim.claimed) used.push_back(*number);
      made = claim.made;
      refused = pictureVerdict(claim.outcome);
    }
  } else if (answer.words && settings().fiveField) {
    WordsClaim claim =
        claimWords(paths_.captchaDir, *answer.words, now_, settings().captchaMaxAge, problems);
    right = claim.right;
    used = claim.numbers;
    made = claim.made;
    answerFaulted_ = !claim.serverFault.empty();
    if (answerFaulted_) problems.push_back(claim.serverFault);
  }
  logAll(problems);
  // A server fault is no wrong answer either; the caller takes back the post.
  refundKind(right || answerFaulted_ ? LimitKind::kWrongAnswers : ownKind(action_));
  release(used);
  if (!right && overLimit_) return {Verdict::kTooMany, {}, *overLimit_};
  if (!right) return {refused, {}};
  // Without a settings file nothing is held, as nothing ever was.
  if (settings_.present && answer.honeypot && !answer.honeypot->empty()) {
    return {Verdict::kHold, kHeldForHoneypot};
  }
  // A file's time may run a second ahead of the clock: with the check off, nothing is held.
  if (settings().minSeconds > 0 && now_ - made < settings().minSeconds) {
    return {Verdict::kHold, kHeldForHaste};
  }
  return {Verdict::kPass, {}};
}

Judgement Guard::review(bool bug, std::optional<std::string_view> mark, std::string_view bytes) {
  if (!settings_.present) return {Verdict::kPass, {}};
  const bool byMark = !bug && mark.has_value();
  if (byMark) {
    std::string error;
    bool suspect = isKnownMark(paths_.suspects, *mark, error);
    if (!error.empty()) log(error);
    if (suspect) return {Verdict::kHold, kHeldForSuspect};
  }
  if (byMark && settings().firstPosts) {
    std::string error;
    // A table that cannot be read knows nothing: the comment waits rather than being lost.
    bool known = isKnownMark(paths_.marks, *mark, error);
    if (!error.empty()) log(error);
    if (!known) return {Verdict::kHold, kHeldForFirstPost};
  }
  const std::string text = filterText(bug, bytes);
  FilterVerdict verdict = classify(paths_.filter, text, settings());
  switch (verdict.kind) {
    case FilterVerdict::Kind::kSpam:
      if (byMark && verdict.score && settings().filterSuspectCutoff &&
          *verdict.score >= *settings().filterSuspectCutoff) {
        std::string error;
        if (!addKnownMark(paths_.suspects, *mark, error)) log(error);
      }
      return {Verdict::kHold, kHeldForSpam};
    case FilterVerdict::Kind::kUnsure:
      if (settings().filterHold == store::Settings::FilterHold::kUnsure) {
        return {Verdict::kHold, kHeldForUnsure};
      }
      return {Verdict::kPass, {}};
    case FilterVerdict::Kind::kGood:
      // A trained filter weighs the links among the words: good mail and bug reports carry many.
      return {Verdict::kPass, {}};
    case FilterVerdict::Kind::kFailed:
      log(verdict.problem);
      break;
    case FilterVerdict::Kind::kUntrained:
    case FilterVerdict::Kind::kOff:
      break;
  }
  if (countLinks(text) > settings().filterMaxLinks) return {Verdict::kHold, kHeldForLinks};
  return {Verdict::kPass, {}};
}

Kept Guard::hold(bool bug, std::string_view bugId, std::optional<std::string_view> mark,
                 std::string_view bytes, std::string_view reason) {
  HeldPost post;
  post.kind = bug ? HeldPost::Kind::kBug : HeldPost::Kind::kComment;
  post.bug = std::string(bugId);
  post.sent = now_;
  post.address = address_ ? store::addressText(*address_) : std::string(kNone);
  post.mark = std::string(mark.value_or(kNone));
  post.reason = std::string(reason);
  post.bytes = std::string(bytes);
  HoldOutcome outcome =
      holdPost(paths_.held, post, QueueBounds{settings().maxHeld, settings().maxDoubtful});
  if (outcome.kept == Kept::kKept) {
    if (!outcome.error.empty()) log(outcome.error);
    return Kept::kKept;
  }
  if (outcome.kept == Kept::kFailed) log(outcome.error);
  refund();
  return outcome.kept;
}

void Guard::knowMark(std::string_view mark) {
  if (!settings_.present) return;
  std::string error;
  if (!addKnownMark(paths_.marks, mark, error)) log(error);
}

void Guard::refund() { refundKind(ownKind(action_)); }

void Guard::logPost(std::string_view bug, std::optional<std::string_view> mark,
                    std::string_view record, std::optional<std::uint64_t> serial) {
  std::string address = address_ ? store::addressText(*address_) : std::string(kNone);
  std::string error = logStored(paths_.postLog, now_, address, bug, mark, record, serial);
  if (!error.empty()) log(error);
}

}  // namespace vrel::guard
