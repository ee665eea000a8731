// SPDX-License-Identifier: MIT
// The admission guard: every CGI program taking visitor input asks it, in one order, whether a
// request may go on, and tells it how the request ended.
//
// A guard lives for one request. It reads the settings once, finds the client, checks how an
// answer was sent (with a settings file: by POST only, and from no other site's page), checks the
// bans,
// counts the request against the per-address limits before any answer is looked at (so that
// racing requests cannot all pass), claims the captcha answer, takes back the counts that the
// outcome does not earn (a right answer is no wrong answer, a post that is not stored is no
// post), keeps the count of waiting captchas and writes the post-log line of a stored post.
//
// A guard that cannot read its state refuses: when the settings file is there but cannot be
// read, or the bans, the counter table or the waiting captchas cannot be used (their absence
// aside), a post or a captcha is refused for now (503 with Retry-After) with one line for the
// error log, before any answer is used up; a search, which only reads, goes on as if they were
// not there. Faults after admission (a refund, the post log, the known marks) cost their line
// only. Once the counter table has failed the guard does not open it again, so a table fault
// costs one line per request.
#ifndef VREL_GUARD_GUARD_H_
#define VREL_GUARD_GUARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "guard/held.h"
#include "guard/limits.h"
#include "store/address.h"
#include "store/settings.h"

namespace vrel::guard {

// The files of the data directory that the guard reads and writes, by the paths a program uses.
struct GuardPaths {
  std::string settings;
  std::string bans;
  std::string counters;
  std::string captchaDir;  // ending in a slash
  std::string postLog;
  std::string waiting;
  std::string held;  // ending in a slash
  std::string marks;
  std::string suspects;
  std::string filter;  // the spam filter's folder
};

// Returns the paths relative to the CGI programs' working directory (../vrel/settings and so on).
GuardPaths cgiGuardPaths();

// What a request asks for; each is counted against its own limits.
enum class Action : std::uint8_t {
  kPicture,  // a captcha made: one captcha
  kAudio,    // a captcha's audio fetched: one captcha
  kComment,  // a comment with its answer: one wrong answer and one comment
  kBug,      // a bug filed from the web with its answer: one wrong answer and one bug
  kSearch,   // a search of the bugs: one search
};

// The answer of a request as its form gave it. With a picture, that picture's tie is claimed
// and the words matched against it, missing words too (they are wrong); without one, the
// five-field form: the answer file that the words name is claimed with every picture of those
// words (see guard/answer.h), where that form is taken: always without a settings file, else
// only with captcha.five_field on, and then only while the newest picture of those words is
// younger than captcha.max_age. Otherwise the answer is wrong and nothing is claimed.
struct Answer {
  std::optional<std::string> words;         // decoded; missing when the value was refused
  std::optional<std::string_view> picture;  // the picture's number as sent
  // The forms' honeypot field as sent, which no person sees; missing when absent (as empty).
  std::optional<std::string_view> honeypot = std::nullopt;
};

// The name of the forms' honeypot field, with its "=".
inline constexpr std::string_view kHoneypotKey = "subject=";

// Why a post is held: the reasons' short names (guard/moderate.h).
inline constexpr std::string_view kHeldForHoneypot = "honeypot";
inline constexpr std::string_view kHeldForHaste = "haste";
inline constexpr std::string_view kHeldForFirstPost = "first-post";
inline constexpr std::string_view kHeldForSuspect = "suspect";
inline constexpr std::string_view kHeldForLinks = "links";
inline constexpr std::string_view kHeldForSpam = "filter";    // taken for spam
inline constexpr std::string_view kHeldForUnsure = "filter";  // unsure, with filter.hold = unsure

// Returns the setting's limit for events of kind; missing when that limit is off.
std::optional<store::Limit> limitOf(const store::Settings& settings, LimitKind kind);

// What the guard makes of an answer.
enum class Verdict : std::uint8_t {
  kPass,   // right: the post may be stored
  kHold,   // right, but doubtful: the post is kept for a moderator (see hold()), never shown
  kWrong,  // wrong, or not taken in the form it came in ("Captcha incorrect")
  // Refusals of an answer to a picture, each with a response of its own (see refusalOf()):
  kWrongWords,  // the picture's tie taken, its words not the answer
  kExpired,     // the picture too old, or unknown: neither tie nor tombstone
  kUsed,        // the picture answered already
  // A wrong answer to a picture from a client past limit.wrong_answers (see admit()): the 429
  // that admit() would have answered, with Judgement::retryAfter.
  kTooMany,
};

// Returns the response for a refusal of an answer to a picture: kWrongWords, kExpired or kUsed;
// nothing for any other verdict, whose response is the program's own.
std::optional<std::string> refusalOf(Verdict verdict);

struct Judgement {
  Verdict verdict = Verdict::kWrong;
  std::string_view reason;      // for kHold: one of the kHeldFor texts
  std::int64_t retryAfter = 0;  // for kTooMany: seconds to the end of the window that refused

  bool operator==(const Judgement&) const = default;
};

// Returns the response for a refused judgement: refusalOf() of its verdict, or for kTooMany the
// 429 response with its Retry-After.
std::optional<std::string> refusalOf(const Judgement& judgement);

class Guard {
 public:
  // Reads the settings at paths.settings and finds the client of env (REMOTE_ADDR, or the last
  // X-Forwarded-For hop of a listed proxy). Fault lines go to err as "<program>: <line>"; now
  // is the request's time in seconds since 1970.
  Guard(std::string_view program, const CgiEnvironment& env, std::int64_t now, int err,
        GuardPaths paths = cgiGuardPaths());
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Gives back a place among the waiting captchas that was taken and not kept.
  ~Guard();

  const store::Settings& settings() const { return settings_.settings; }
  // Missing when there is no REMOTE_ADDR (a run from a console), which nothing limits.
  const std::optional<store::Address>& address() const { return address_; }

  // Checks how an answer was sent, before any field of it is looked at. With a settings file, a
  // request by another method than POST gets the 405 response (Allow: POST), and one whose
  // Origin is "null" or names neither site.url nor the address the request came to (its Host,
  // by HTTPS or a listed proxy's X-Forwarded-Proto: see originAccepted) gets 403; a request
  // without an Origin header, or without a method at all (a run from a console), passes.
  // A settings file that is there but cannot be read gets uncheckedResponse().
  // Returns nothing when the request may go on, else the whole response to send.
  std::optional<std::string> screen() const;

  // Admits the request for action: checks the bans (the address, and mark when the request
  // carries a user id: the digest it gives), then counts action's events, all or none. Returns
  // nothing when the request may go on, else the whole response to send: 403 for a ban, 429
  // with Retry-After for a limit reached, 503 with Retry-After when the counters' lock is not
  // had in time (nothing is counted or judged then), and uncheckedResponse() when a file it
  // needs cannot be read (see above). Asked once per request, before any other step. An IPv6
  // client is counted by its /64 and, with limit.ipv6_56 and limit.ipv6_48, by the /56 and /48
  // around it too, each block to that many times each limit. With picture (the answer names
  // one), a comment or bug refused for its wrong answers alone goes on uncounted for them:
  // judge() refuses it with kTooMany unless the answer is right.
  std::optional<std::string> admit(Action action,
                                   std::optional<std::string_view> mark = std::nullopt,
                                   bool picture = false);

  // Takes a place among the waiting captchas for picture number (reserved, about to be drawn),
  // when their number is capped. At the cap an expired picture, else the oldest picture at least
  // captcha.min_life old of the client (or block) that holds the most, gives way: its files are
  // removed here, as a claim would. Returns nothing when the picture may be made, else the 503
  // response to send when the list's lock is not had in time, the list cannot be used, or every
  // waiting picture is younger than captcha.min_life (the captcha is then not counted against
  // the visitor).
  std::optional<std::string> takePlace(std::uint32_t number);
  // Keeps the place taken: the picture was made and waits for its answer.
  void keepPlace() { placeKept_ = true; }

  // Claims the answer (see Answer) and settles the counts: a right answer is refunded as a
  // wrong answer, a wrong one as a post, and a claimed picture waits no longer. Returns kPass
  // when this request claimed the answer and it is right; with a settings file kHold instead
  // when the honeypot was filled in or the answer came less than captcha.min_seconds after its
  // picture was made (by the tie's whole-second time; by words, the answer file's).
  Judgement judge(const Answer& answer);
  // True after judge() when the answer was right but its file could not be removed because of
  // the server (guard/answer.h); judge() then logged the line and refused it.
  bool answerFaulted() const { return answerFaulted_; }

  // Reviews a post whose answer judge() passed, with a settings file (without one it passes): a
  // comment whose mark is suspect (guard/marks.h) is held, and with moderation.first_posts on
  // one whose mark is not known; so is a post that the spam filter takes for spam (or unsure,
  // with filter.hold = unsure), and, while the filter gives no verdict of its own (not trained
  // yet, missing or failing), one of more than filter.max_links links. A comment the filter
  // scores at least filter.suspect_cutoff makes its mark suspect. bytes is the comment record or
  // the bug's header. A filter that is missing or fails logs one line. Returns kPass or kHold
  // with its reason.
  Judgement review(bool bug, std::optional<std::string_view> mark, std::string_view bytes);

  // Keeps a post that judge() or review() held in the held posts (guard/held.h) with the
  // request's time, the client's address and mark. Returns kKept once it is kept whole; kFull
  // when moderation.max_held posts wait already, kFailed after a fault (with one line for the
  // error log); after either the post's count is taken back (nothing was kept).
  Kept hold(bool bug, std::string_view bugId, std::optional<std::string_view> mark,
            std::string_view bytes, std::string_view reason);

  // Adds the mark of a stored comment to the known marks, with a settings file; a fault costs
  // one log line.
  void knowMark(std::string_view mark);

  // Takes back the count of action's own event: a post that was not stored.
  void refund();

  // Appends the post-log line of a stored record: the time, the client, bug, mark (missing for
  // a bug filed from the web), the record's key and its serial in the bug (missing for a bug
  // filed from the web). A log that cannot be written costs its line only, never the post.
  void logPost(std::string_view bug, std::optional<std::string_view> mark, std::string_view record,
               std::optional<std::uint64_t> serial = std::nullopt);

 private:
  void log(std::string_view line) const;
  // Logs line and returns uncheckedResponse().
  std::optional<std::string> unchecked(std::string_view line) const;
  void logAll(const std::vector<std::string>& lines) const;
  // Opens the counter table and runs use on it, unless it failed before in this request; logs
  // its fault once.
  void withTable(const std::function<void(CounterTable&)>& use);
  // Takes back one counted event of kind when this guard counted it.
  void refundKind(LimitKind kind);
  // Removes the pictures numbers from the waiting captchas, when their number is capped.
  void release(const std::vector<std::uint32_t>& numbers);

  std::string program_;
  std::optional<std::string> method_;
  std::optional<std::string> origin_;
  std::optional<std::string> ownUrl_;  // the address the request came to (requestUrl)
  std::int64_t now_;
  int err_;
  GuardPaths paths_;
  store::LoadedSettings settings_;
  std::optional<store::Address> address_;
  Action action_ = Action::kPicture;
  std::vector<Charge> charged_;
  std::unique_ptr<CounterTable> table_;  // open from the first use to the guard's end
  bool tableFailed_ = false;
  bool tableBusy_ = false;
  std::optional<std::uint32_t> placeTaken_;
  bool placeKept_ = false;
  bool answerFaulted_ = false;
  // Set by admit() for an answer to a picture past limit.wrong_answers: the seconds to wait.
  std::optional<std::int64_t> overLimit_;
};

}  // namespace vrel::guard

#endif  // VREL_GUARD_GUARD_H_
