// SPDX-License-Identifier: MIT
// triage, the moderators' desk: the held queue, a bug's comments, the bans and the moderation
// log as plain pages, and the actions on them by POST.
//
// Only the web server's own authentication names the moderator: a request is served only when
// AUTH_TYPE is set and REMOTE_USER names a line of the moderators file, and only over HTTPS (or
// to a loopback client that is not a listed proxy). Every action carries a token made for its
// moderator (guard/tokens.h), its Origin is checked as a post's is, it goes through the same
// store and guard functions as vrelctl, writes a moderation-log line naming the moderator and is
// answered 303 back to its view with a notice.
#ifndef VREL_TRIAGE_TRIAGE_H_
#define VREL_TRIAGE_TRIAGE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "guard/bans.h"
#include "guard/held.h"
#include "store/address.h"
#include "store/identity.h"
#include "store/postlog.h"

namespace vrel::triage {

// The refusals of the desk.
inline constexpr std::string_view kModeratorsOnlyText = "<p>Moderators only!";
inline constexpr std::string_view kHttpsOnlyText = "<p>The desk answers over HTTPS only!";
inline constexpr std::string_view kBadTokenText =
    "<p>The form is too old or not yours: load the page again!";
inline constexpr std::string_view kBadActionText = "<p>No such action!";

// Most bytes of an action's body.
inline constexpr std::size_t kFormLimit = 4096;

// Returns true when the request came over HTTPS (HTTPS "on", or a listed proxy's
// X-Forwarded-Proto naming https last) or from a loopback address that is not a listed proxy.
bool transportAccepted(const CgiEnvironment& env, std::span<const store::AddressRange> proxies);

// Returns the moderator that the request names: REMOTE_USER when AUTH_TYPE is set and it is a
// moderator of the moderators file's text; nothing otherwise.
std::optional<std::string> moderatorOf(const CgiEnvironment& env, std::string_view moderators);

// Returns text with the five markup characters as entities, other bytes as they are.
std::string html(std::string_view text);

// The views and what each shows.
enum class View : std::uint8_t { kQueue, kBug, kBans, kLog };

// A request's view, from its query (or body): "bug=N", "bans", "log", or the queue.
struct Target {
  View view = View::kQueue;
  std::string bug;  // kBug: the id's canonical text
};
std::optional<Target> targetOf(std::string_view form);

// Returns the text that the notice code of a 303's Location stands for; empty for none.
std::string_view noticeText(std::string_view code);

// Returns the notice of an Approve or a Spam from the counts that its Location's query carries;
// empty for any other query.
std::string answeredNotice(std::string_view query);

// Pages: each a whole HTML document, the token put into every form.
std::string queuePage(const std::vector<guard::HeldItem>& items, std::string_view token,
                      std::string_view notice, std::string_view moderator);
std::string bugPage(std::string_view id, std::string_view header, bool removed,
                    const store::History& history, std::string_view token, std::string_view notice,
                    std::string_view moderator);
std::string bansPage(const std::vector<guard::Ban>& bans, std::int64_t now, std::string_view token,
                     std::string_view notice, std::string_view moderator);
std::string logPage(const std::vector<store::ModLogEntry>& entries, std::string_view notice,
                    std::string_view moderator);

// Serves one request with the data directory at dir (the programs' ../vrel/), writing the
// answer to out and a failure's one line to err. Returns the exit status.
int serve(const CgiEnvironment& env, int in, int out, int err, std::string_view dir,
          std::int64_t now);

}  // namespace vrel::triage

#endif  // VREL_TRIAGE_TRIAGE_H_
