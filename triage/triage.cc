// SPDX-License-Identifier: MIT
// The moderators' desk: its checks, its pages and its actions.
#include "triage/triage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <tuple>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/entities.h"
#include "common/lines.h"
#include "common/record.h"
#include "common/utctime.h"
#include "guard/approve.h"
#include "guard/tokens.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/locked.h"
#include "store/moderators.h"
#include "store/paths.h"
#include "store/secret.h"
#include "store/settings.h"
#include "store/store.h"

namespace vrel::triage {
namespace {

constexpr std::string_view kProgram = "triage";

// Most digits of a bug id.
constexpr std::size_t kBugIdDigits = 18;

// Most bytes, as sent, of a title, status or component set from the desk.
constexpr std::size_t kHeaderFieldCapacity = 200;

// Most hours a ban from the desk lasts: ten years, as vrelctl's AGE.
constexpr std::int64_t kMostBanHours = 10 * 366 * 24;

// The notices of the 303 answers, by the code their Location carries.
constexpr std::pair<std::string_view, std::string_view> kNotices[] = {
    {"dropped", "The post was dropped; the filter learnt nothing."},
    {"hidden", "The comment was hidden."},
    {"restored", "The comment was restored."},
    {"bug-hidden", "The bug was hidden."},
    {"bug-restored", "The bug was restored."},
    {"set", "The bug's title, status and component were saved."},
    {"banned", "The ban was added."},
    {"unbanned", "The ban was lifted."},
};

bool isLoopback(const store::Address& address) {
  if (address.isV4()) return address.bytes[12] == 127;
  store::Address one{};
  one.bytes[15] = 1;
  return address == one;
}

// The last comma-separated entry of a header, without white space.
std::string_view lastEntry(std::string_view text) {
  std::size_t comma = text.rfind(',');
  if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> numberOf(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> bugIdOf(std::string_view text) {
  std::optional<std::uint64_t> id = numberOf(text);
  if (!id || *id == 0 || text.size() > kBugIdDigits || text[0] == '0') {
    return std::nullopt;
  }
  return std::string(text);
}

// The decoded value of a form field; empty when missing.
std::string field(std::string_view form, std::string_view key) {
  std::optional<std::string_view> value = formValue(form, key);
  return value ? replaceHTML(*value) : std::string();
}

std::string pageHead(std::string_view title, std::string_view moderator) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"iso-8859-1\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += html(title);
  page +=
      " - vrel desk</title>\n<link rel=\"stylesheet\" href=\"../vrel/assets/site.css\">\n"
      "<link rel=\"icon\" href=\"../vrel/assets/icon.svg\" type=\"image/svg+xml\">\n</head>\n"
      "<body class=\"desk\">\n<header class=\"top\">\n<a class=\"brand\" "
      "href=\"../vrel/index.html\">"
      "vrel</a>\n<span class=\"tagline\">moderators' desk: ";
  page += html(moderator);
  page +=
      "</span>\n</header>\n<nav aria-label=\"Desk\" class=\"desk-nav\">\n"
      "<a href=\"triage\">Held posts</a> | <a href=\"triage?bans\">Bans</a> | "
      "<a href=\"triage?log\">Moderation log</a>\n</nav>\n<main>\n<h1>";
  page += html(title);
  page += "</h1>\n";
  return page;
}

std::string noticeBlock(std::string_view notice) {
  if (notice.empty()) return "";
  return "<p class=\"status\" role=\"status\">" + html(notice) + "</p>\n";
}

constexpr std::string_view kPageEnd = "</main>\n</body>\n</html>\n";

// A form that posts one action with its hidden fields and one button.
std::string actionForm(std::string_view token, std::string_view action,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields,
                       std::string_view label) {
  std::string form = "<form method=\"post\" action=\"triage\" class=\"inline\">";
  form += "<input type=\"hidden\" name=\"token\" value=\"" + html(token) + "\">";
  form += "<input type=\"hidden\" name=\"action\" value=\"" + html(action) + "\">";
  for (const auto& [name, value] : fields) {
    form += "<input type=\"hidden\" name=\"" + html(name) + "\" value=\"" + html(value) + "\">";
  }
  form += "<button type=\"submit\">" + html(label) + "</button></form>";
  return form;
}

// A stored text as the page shows it: its entities decoded, then every markup character
// escaped again, line breaks kept by the style.
std::string storedText(std::string_view stored) { return html(unescapeText(stored)); }

// The words of a held post: the name and comment of a comment, the title and details of a bug.
std::string heldWords(const guard::HeldPost& post) {
  if (post.kind == guard::HeldPost::Kind::kComment) {
    store::Record record = store::readRecord(post.bytes);
    return "<p class=\"who\">" + storedText(record.name) + "</p><p class=\"text\">" +
           storedText(record.comment) + "</p>";
  }
  std::vector<std::string> lines = store::headerLines(post.bytes);
  return "<p class=\"who\">New bug: " + storedText(lines[0]) + "</p><p class=\"text\">" +
         storedText(lines[5]) + "</p>";
}

// One line of the moderation log, or of the answer of an action that failed.
void logFailure(int err, std::string_view line) { logLine(err, kProgram, line); }

std::string failurePage(std::string_view text) {
  return statusResponse(kStatusServerError, {}, kHtmlType, std::string("<p>") + std::string(text));
}

// ---- Actions.

struct Done {
  std::string notice;    // the notice code of the 303
  std::string location;  // the view's query, "" for the queue
  std::string command;   // of the moderation-log line
  std::string bug;
  std::string target;
  std::uint64_t count = 1;  // of the moderation-log line: header lines set, else 1
  std::string error;        // set when the action failed: nothing or what was changed
  // Set when an Approve or a Spam was not done whole: the lines for the server's log, and the
  // page's words; count posts were done all the same.
  std::vector<std::string> faults;
  std::string faultText;
  bool logged = true;  // false: nothing was changed, so the log gets no line
  int status = 0;      // a refusal's answer when not 0 (400, 404)
  std::string refusal;
};

Done refused(int status, std::string_view text) {
  Done done;
  done.status = status;
  done.refusal = std::string(text);
  return done;
}

Done dropPost(std::string_view dir, std::string_view form) {
  Done done;
  std::string id = field(form, "id=");
  if (!guard::isHeldId(id)) return refused(400, "<p>No such held post!");
  std::string error;
  if (!guard::dropHeld(store::Paths(dir).held(), id, error)) {
    done.error = error;
    return done;
  }
  done.notice = "dropped";
  done.command = "drop";
  return done;
}

std::string postsText(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " post" : " posts");
}

// The held posts that an Approve or a Spam names: one by its id, or a group of the queue by
// reason, address and mark. Empty, with refusal set, when none can be had.
std::vector<std::string> answeredIds(std::string_view dir, std::string_view form, Done& refusal) {
  std::string id = field(form, "id=");
  if (!id.empty()) {
    if (!guard::isHeldId(id)) refusal = refused(400, "<p>No such held post!");
    return id.empty() || !guard::isHeldId(id) ? std::vector<std::string>{}
                                              : std::vector<std::string>{id};
  }
  std::vector<guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!guard::listHeld(store::Paths(dir).held(), items, bad, error)) {
    refusal.error = error + "; nothing was changed";
    return {};
  }
  const std::string reason = field(form, "reason=");
  const std::string address = field(form, "address=");
  const std::string mark = field(form, "mark=");
  std::vector<std::string> ids;
  for (const guard::HeldItem& item : items) {
    if (item.post.reason == reason && item.post.address == address && item.post.mark == mark) {
      ids.push_back(item.id);
    }
  }
  if (ids.empty()) refusal = refused(409, "<p>No post waits in that group!");
  return ids;
}

// What one Approve or Spam of the desk did, post by post.
struct Answered {
  std::uint64_t done = 0;     // stored (approve) or taken out as spam
  std::uint64_t already = 0;  // approve: stored already, now out of the queue; spam: still waits
  std::uint64_t gone = 0;     // taken out meanwhile by another moderator
  std::vector<std::string> faults;
};

void answerOne(std::string_view dir, const std::string& id, bool approve, guard::Teaching& teaching,
               Answered& answered) {
  store::LockedFile lock;
  std::optional<guard::HeldPost> post;
  std::string error;
  switch (guard::claimHeld(dir, id, store::kLockWait, lock, post, error)) {
    case guard::Claim::kHeld:
      break;
    case guard::Claim::kGone:
      ++answered.gone;
      return;
    case guard::Claim::kBusy:
      answered.faults.push_back(id + ": another moderator's answer holds it; it still waits");
      return;
    case guard::Claim::kFailed:
      answered.faults.push_back(id + ": " + error + "; it still waits");
      return;
  }
  if (!approve) {
    guard::Rejected rejected = guard::rejectHeld(dir, id, *post, teaching, store::kLockWait);
    switch (rejected.kind) {
      case guard::Rejected::Kind::kDone:
        ++answered.done;
        if (!rejected.markError.empty()) {
          answered.faults.push_back(rejected.markError + " (" + id + " is taken out)");
        }
        return;
      case guard::Rejected::Kind::kStored:
        ++answered.already;
        return;
      case guard::Rejected::Kind::kUnknown:
        answered.faults.push_back(id + ": " + rejected.error + "; it still waits");
        return;
      case guard::Rejected::Kind::kFailed:
        answered.faults.push_back(rejected.error);
        return;
    }
  }
  guard::Approved approved = guard::approveHeld(dir, id, *post, teaching, store::kLockWait);
  if (approved.namesNoBug) {
    answered.faults.push_back(id + ": names no bug ('" + post->bug + "'); it still waits");
    return;
  }
  if (approved.stored == guard::Stored::kNot) {
    answered.faults.push_back(approved.why + " (" + id + " still waits)");
    return;
  }
  ++(approved.stored == guard::Stored::kAlready ? answered.already : answered.done);
  // A fault once the post is stored says so, lest it be taken for a failed approval.
  const std::string stored = " (" + id + " is stored)";
  for (const std::string& line : approved.storedFaults) answered.faults.push_back(line + stored);
}

// approve and spam: each post claimed and answered in turn, what they teach taught in one run.
Done answerAction(std::string_view dir, bool approve, std::string_view form, std::int64_t now) {
  Done done;
  done.command = approve ? "approve" : "reject";
  std::vector<std::string> ids = answeredIds(dir, form, done);
  if (ids.empty()) return done;
  guard::Teaching teaching;
  teaching.learnt = approve ? guard::Learnt::kGood : guard::Learnt::kSpam;
  Answered answered;
  for (const std::string& id : ids) answerOne(dir, id, approve, teaching, answered);
  if (ids.size() == 1 && answered.gone == 1) return refused(409, "<p>That post waits no more!");
  guard::Taught taught = guard::teachAll(dir, done.command, now, teaching);
  const std::uint64_t learnt = taught.learnt ? teaching.texts.size() : 0;
  if (!taught.error.empty()) done.faults.push_back(taught.error);
  done.faults.insert(done.faults.begin(), answered.faults.begin(), answered.faults.end());
  // A post stored already counts as approved: the log holds what moderators changed.
  done.count = answered.done + (approve ? answered.already : 0);
  done.logged = done.count > 0;
  done.notice = std::string(approve ? "approved" : "spammed") +
                "&n=" + std::to_string(answered.done) + "&a=" + std::to_string(answered.already) +
                "&g=" + std::to_string(answered.gone) + "&t=" + std::to_string(learnt) +
                (taught.off ? "&off=1" : "");
  if (!done.faults.empty()) {
    done.faultText = std::string(approve ? "Approved " : "Took out as spam ") +
                     postsText(done.count) + " of " + std::to_string(ids.size()) +
                     ", but not all went well: see the server's log!";
  }
  return done;
}

// Holds bug id under the rewriters' lock and its file's lock, with a left plan completed, as
// vrelctl's rewrites do.
struct HeldBug {
  store::LockedFile rewriters;
  store::LockedFile file;
  store::LoadedBug loaded;
};

std::string holdBug(std::string_view dir, const std::string& id, HeldBug& bug, bool& missing) {
  std::string lockPath = store::Paths(dir).rewriteLock();
  store::LockedFile::Opened locked =
      bug.rewriters.open(lockPath, O_RDWR | O_CREAT, store::kLockWait);
  if (locked != store::LockedFile::Opened::kLocked) {
    return store::lockFailureText(lockPath, locked) + "; nothing was changed";
  }
  std::string path = store::Paths(dir).bug(id);
  store::LockedFile::Opened opened = bug.file.open(path, O_RDWR, store::kLockWait);
  if (opened == store::LockedFile::Opened::kMissing) {
    missing = true;
    return "bug " + id + " does not exist";
  }
  if (opened != store::LockedFile::Opened::kLocked) {
    return store::lockFailureText(path, opened) + "; nothing was changed";
  }
  store::Durable recovered = store::recoverBug(dir, id, bug.file);
  if (!recovered.ok()) return "completing a left rewrite of bug " + id + ": " + recovered.error;
  return store::loadBug(dir, id, bug.file, bug.loaded);
}

std::string changedText(const std::vector<std::string>& changed) {
  std::string text;
  for (const std::string& path : changed) text += (text.empty() ? "; changed: " : ", ") + path;
  return text;
}

// hide, restore (one comment, by its serial), hide-bug and restore-bug.
Done rewriteAction(std::string_view dir, std::string_view action, std::string_view form,
                   std::int64_t now) {
  std::optional<std::string> id = bugIdOf(field(form, "bug="));
  if (!id) return refused(400, std::string(kNoBugText));
  bool comment = action == "hide" || action == "restore";
  std::optional<std::uint64_t> serial = numberOf(field(form, "serial="));
  if (comment && !serial) return refused(400, "<p>No such comment!");
  HeldBug bug;
  bool missing = false;
  Done done;
  done.location = "bug=" + *id;
  done.bug = *id;
  done.command = std::string(action);
  if (std::string error = holdBug(dir, *id, bug, missing); !error.empty()) {
    if (missing) return refused(404, std::string(kNoBugText));
    done.error = error;
    return done;
  }
  store::History after = bug.loaded.history;
  bool removed = bug.loaded.removed;
  std::size_t changed = 0;
  if (action == "hide") {
    changed = store::hideSerials(after, {*serial}, now);
    done.notice = "hidden";
  } else if (action == "restore") {
    changed = store::restoreSerials(after, {*serial});
    done.notice = "restored";
  } else {
    bool hide = action == "hide-bug";
    changed = removed != hide ? 1 : 0;
    removed = hide;
    done.notice = hide ? "bug-hidden" : "bug-restored";
  }
  if (changed == 0) {
    return refused(409, "<p>Nothing to change: it was so already!");
  }
  store::Durable put =
      store::rewriteBug(dir, bug.loaded, bug.file, after, bug.loaded.header, removed);
  if (!put.ok()) done.error = put.error + changedText(put.changed);
  return done;
}

// set: the bug's title, status and component (header lines 1, 2 and 4), stored as a web-filed
// bug's are; the other lines are kept.
Done setAction(std::string_view dir, std::string_view form) {
  std::optional<std::string> id = bugIdOf(field(form, "bug="));
  if (!id) return refused(400, kNoBugText);
  static constexpr std::pair<std::string_view, std::size_t> kLines[] = {
      {"title=", 0}, {"status=", 1}, {"component=", 3}};
  std::vector<std::pair<std::size_t, std::string>> given;
  for (auto [key, line] : kLines) {
    std::string_view sent = formValue(form, key).value_or("");
    if (sent.size() > kHeaderFieldCapacity) return refused(400, "<p>A field is too long!");
    given.emplace_back(line, recordText(sent));
  }
  if (given[0].second.find_first_not_of(' ') == std::string::npos) {
    return refused(400, "<p>A bug needs a title!");
  }
  if (given[1].second == store::kRemovedStatus) {
    return refused(400, "<p>The status 'removed' is set by hiding the bug!");
  }
  HeldBug bug;
  bool missing = false;
  Done done;
  done.location = "bug=" + *id;
  done.bug = *id;
  done.command = "set";
  if (std::string error = holdBug(dir, *id, bug, missing); !error.empty()) {
    if (missing) return refused(404, kNoBugText);
    done.error = error;
    return done;
  }
  if (bug.loaded.removed) return refused(409, "<p>The bug is hidden: restore it first!");
  std::vector<std::string> lines = store::headerLines(bug.loaded.header);
  std::size_t changed = 0;
  for (auto& [line, text] : given) {
    if (lines[line] == text) continue;
    lines[line] = text;
    ++changed;
  }
  if (changed == 0) return refused(409, "<p>Nothing to change: it was so already!");
  std::string header;
  for (const std::string& line : lines) header += line + "\n";
  store::Durable put =
      store::rewriteBug(dir, bug.loaded, bug.file, bug.loaded.history, header, false);
  if (!put.ok()) done.error = put.error + changedText(put.changed);
  done.notice = "set";
  done.count = changed;
  return done;
}

std::optional<guard::Ban> banOf(std::string_view form, std::string& target) {
  guard::Ban ban;
  std::string address = field(form, "address=");
  std::string mark = field(form, "mark=");
  if (!address.empty() == !mark.empty()) return std::nullopt;
  if (!mark.empty()) {
    if (mark.size() != store::kDigestLength) return std::nullopt;
    ban.kind = guard::Ban::Kind::kMark;
    ban.mark = mark;
    target = store::markTarget(mark);
    return ban;
  }
  std::optional<store::AddressRange> range = store::parseRange(address);
  if (!range) return std::nullopt;
  ban.kind = guard::Ban::Kind::kAddress;
  ban.range = *range;
  target = store::addressTarget(store::rangeText(*range));
  return ban;
}

Done banAction(std::string_view dir, std::string_view action, std::string_view form,
               std::int64_t now) {
  Done done;
  done.location = "bans";
  done.command = std::string(action);
  std::optional<guard::Ban> ban = banOf(form, done.target);
  if (!ban) return refused(400, "<p>Give one address range or one mark!");
  std::optional<guard::Ban> added;
  if (action == "ban") {
    std::string hours = field(form, "hours=");
    if (!hours.empty()) {
      std::optional<std::uint64_t> count = numberOf(hours);
      if (!count || *count == 0 || *count > kMostBanHours) {
        return refused(400, "<p>A ban lasts 1 hour to ten years!");
      }
      ban->until = now + static_cast<std::int64_t>(*count) * 3600;
    }
    added = ban;
  }
  std::uint64_t dropped = 0;
  if (std::string error = guard::rewriteBans(dir, *ban, added, dropped, store::kLockWait);
      !error.empty()) {
    done.error = error;
    return done;
  }
  if (action == "unban" && dropped == 0) {
    return refused(409, "<p>There is no such ban!");
  }
  done.notice = action == "ban" ? "banned" : "unbanned";
  return done;
}

Done act(std::string_view dir, std::string_view form, std::int64_t now) {
  std::string action = field(form, "action=");
  if (action == "drop") return dropPost(dir, form);
  if (action == "approve" || action == "spam")
    return answerAction(dir, action == "approve", form, now);
  if (action == "hide" || action == "restore" || action == "hide-bug" || action == "restore-bug") {
    return rewriteAction(dir, action, form, now);
  }
  if (action == "ban" || action == "unban") return banAction(dir, action, form, now);
  if (action == "set") return setAction(dir, form);
  return refused(400, std::string(kBadActionText));
}

std::string_view refusalStatus(int status) {
  switch (status) {
    case 404:
      return kStatusNotFound;
    case 409:
      return "409 Conflict";
    default:
      return kStatusBadRequest;
  }
}

// ---- Views.

// A view's answer: never kept by a cache, since it holds its moderator's token.
std::string viewPage(std::string_view body) {
  return statusResponse("", {{"Cache-Control", "private, no-store"}}, kHtmlType, body);
}

std::string viewAnswer(std::string_view dir, const Target& target, std::string_view notice,
                       std::string_view token, std::string_view moderator, std::int64_t now,
                       int err) {
  std::string error;
  switch (target.view) {
    case View::kQueue: {
      std::vector<guard::HeldItem> items;
      std::vector<std::string> bad;
      if (!guard::listHeld(store::Paths(dir).held(), items, bad, error)) {
        logFailure(err, error);
        return failurePage("The held posts cannot be read!");
      }
      return viewPage(queuePage(items, token, notice, moderator));
    }
    case View::kBug: {
      store::History history;
      store::ReadBugFile file;
      if (!store::readHistory(dir, target.bug, history, error, &file)) {
        std::string path = store::Paths(dir).bug(target.bug);
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
          return statusResponse(kStatusNotFound, {}, kHtmlType, kNoBugText);
        }
        logFailure(err, error);
        return failurePage("The bug cannot be read!");
      }
      return viewPage(
          bugPage(target.bug, file.header, file.removed, history, token, notice, moderator));
    }
    case View::kBans: {
      guard::LoadedBans loaded = guard::loadBans(store::Paths(dir).bans());
      if (!loaded.error.empty()) {
        logFailure(err, loaded.error);
        return failurePage("The bans cannot be read!");
      }
      return viewPage(bansPage(loaded.bans, now, token, notice, moderator));
    }
    case View::kLog: {
      std::string path = store::Paths(dir).modLog();
      std::string bytes;
      if (!store::readFile(path, bytes) && errno != ENOENT) {
        logFailure(err, store::failureText(path, "cannot be read"));
        return failurePage("The moderation log cannot be read!");
      }
      std::vector<store::ModLogEntry> entries;
      forEachLine(bytes, [&](const TextLine& line) {
        if (std::optional<store::ModLogEntry> entry = store::parseModLogLine(line.text)) {
          entries.push_back(*entry);
        }
      });
      std::reverse(entries.begin(), entries.end());
      return viewPage(logPage(entries, notice, moderator));
    }
  }
  return "";
}

int answer(int out, std::string_view response, int status = 0) {
  return writeAll(out, response) ? status : 1;
}

}  // namespace

bool transportAccepted(const CgiEnvironment& env, std::span<const store::AddressRange> proxies) {
  bool viaProxy = store::isProxyPeer(env.remoteAddr, proxies);
  if (env.https == "on") return true;
  if (viaProxy) return env.forwardedProto && lastEntry(*env.forwardedProto) == "https";
  if (!env.remoteAddr) return false;
  std::optional<store::Address> peer = store::parseAddress(*env.remoteAddr);
  return peer && isLoopback(*peer);
}

std::optional<std::string> moderatorOf(const CgiEnvironment& env, std::string_view moderators) {
  if (!env.authType || env.authType->empty() || !env.remoteUser) return std::nullopt;
  if (!store::isModerator(moderators, *env.remoteUser)) return std::nullopt;
  return *env.remoteUser;
}

std::string html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<Target> targetOf(std::string_view form) {
  Target target;
  if (form.empty() || form.starts_with("done=")) return target;
  std::string_view first = form.substr(0, form.find('&'));
  if (first == "bans") {
    target.view = View::kBans;
  } else if (first == "log") {
    target.view = View::kLog;
  } else if (first.starts_with("bug=")) {
    std::optional<std::string> id = bugIdOf(first.substr(4));
    if (!id) return std::nullopt;
    target.view = View::kBug;
    target.bug = *id;
  } else {
    return std::nullopt;
  }
  return target;
}

std::string answeredNotice(std::string_view query) {
  const std::string code = field(query, "done=");
  if (code != "approved" && code != "spammed") return "";
  auto count = [&](std::string_view key) { return numberOf(field(query, key)).value_or(0); };
  const bool approve = code == "approved";
  std::string text = (approve ? "Approved " : "Took out as spam ") + postsText(count("n="));
  if (const std::uint64_t already = count("a="); already > 0) {
    text += "; " + postsText(already) + (already == 1 ? " was" : " were") +
            (approve ? " stored already and taken out of the queue"
                     : " stored already and still wait: Approve takes them out of the queue");
  }
  if (const std::uint64_t gone = count("g="); gone > 0) {
    text += "; " + postsText(gone) + (gone == 1 ? " was" : " were") +
            " taken out meanwhile by another moderator";
  }
  if (field(query, "off=") == "1") return text + "; the spam filter is off.";
  if (count("t=") == 0) return text + "; the filter learnt nothing.";
  return text + "; the filter learnt " + postsText(count("t=")) + " as " +
         (approve ? "good." : "spam.");
}

std::string_view noticeText(std::string_view code) {
  for (const auto& [name, text] : kNotices) {
    if (name == code) return text;
  }
  return "";
}

std::string queuePage(const std::vector<guard::HeldItem>& items, std::string_view token,
                      std::string_view notice, std::string_view moderator) {
  std::string page = pageHead("Held posts", moderator) + noticeBlock(notice);
  if (items.empty()) return page + "<p>No post waits.</p>\n" + std::string(kPageEnd);
  // Groups by reason, address and mark, the group with the newest post first, each newest first.
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<const guard::HeldItem*>> groups;
  for (const guard::HeldItem& item : items) {
    groups[{item.post.reason, item.post.address, item.post.mark}].push_back(&item);
  }
  std::vector<std::pair<Key, std::vector<const guard::HeldItem*>>> ordered(groups.begin(),
                                                                           groups.end());
  for (auto& [key, posts] : ordered) {
    std::stable_sort(posts.begin(), posts.end(),
                     [](const auto* a, const auto* b) { return a->post.sent > b->post.sent; });
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.front()->post.sent > b.second.front()->post.sent;
  });
  page += "<p>" + std::to_string(items.size()) +
          (items.size() == 1 ? " post waits" : " posts wait") + " in " +
          std::to_string(ordered.size()) + (ordered.size() == 1 ? " group" : " groups") + ".</p>\n";
  for (const auto& [key, posts] : ordered) {
    const auto& [reason, address, mark] = key;
    page += "<section class=\"group\">\n<h2>" + html(reason) + " &mdash; address " + html(address) +
            ", mark <code>" + html(mark) + "</code> (" + std::to_string(posts.size()) +
            ")</h2>\n<p class=\"group-actions\">" +
            actionForm(token, "approve", {{"reason", reason}, {"address", address}, {"mark", mark}},
                       "Approve all " + std::to_string(posts.size())) +
            actionForm(token, "spam", {{"reason", reason}, {"address", address}, {"mark", mark}},
                       "Spam all " + std::to_string(posts.size())) +
            "</p>\n<ul class=\"held\">\n";
    for (const guard::HeldItem* item : posts) {
      const guard::HeldPost& post = item->post;
      page += "<li><p class=\"meta\">" + html(utcText(post.sent)) + ", ";
      page += post.kind == guard::HeldPost::Kind::kComment
                  ? "comment on <a href=\"triage?bug=" + html(post.bug) + "\">bug " +
                        html(post.bug) + "</a>"
                  : std::string("new bug");
      page += "</p>" + heldWords(post) + "\n";
      page += actionForm(token, "approve", {{"id", item->id}}, "Approve") +
              actionForm(token, "spam", {{"id", item->id}}, "Spam") +
              actionForm(token, "drop", {{"id", item->id}}, "Drop") + "</li>\n";
    }
    page += "</ul>\n</section>\n";
  }
  return page + std::string(kPageEnd);
}

std::string bugPage(std::string_view id, std::string_view header, bool removed,
                    const store::History& history, std::string_view token, std::string_view notice,
                    std::string_view moderator) {
  std::vector<std::string> lines = store::headerLines(header);
  std::string page = pageHead("Bug " + std::string(id), moderator) + noticeBlock(notice);
  if (removed) {
    page += "<p>The bug is hidden: the list shows it as removed.</p>\n";
  } else {
    page +=
        "<form method=\"post\" action=\"triage\" class=\"bug-head\">\n"
        "<input type=\"hidden\" name=\"token\" value=\"" +
        html(token) +
        "\">\n<input type=\"hidden\" name=\"action\" value=\"set\">\n"
        "<input type=\"hidden\" name=\"bug\" value=\"" +
        html(id) + "\">\n";
    static constexpr std::tuple<std::string_view, std::string_view, std::size_t> kFields[] = {
        {"title", "Title", 0}, {"status", "Status", 1}, {"component", "Component", 3}};
    for (auto [name, label, line] : kFields) {
      page += "<p><label for=\"bug-" + std::string(name) + "\">" + std::string(label) +
              "</label>\n<input id=\"bug-" + std::string(name) + "\" name=\"" + std::string(name) +
              "\" type=\"text\" maxlength=\"" + std::to_string(kHeaderFieldCapacity) +
              "\" value=\"" + storedText(lines[line]) + "\"></p>\n";
    }
    page += "<p><button type=\"submit\">Save</button></p>\n</form>\n";
  }
  page += removed ? actionForm(token, "restore-bug", {{"bug", std::string(id)}}, "Restore bug")
                  : actionForm(token, "hide-bug", {{"bug", std::string(id)}}, "Hide bug");
  page += "\n<h2>Comments</h2>\n";
  if (history.entries.empty()) page += "<p>No comments.</p>\n";
  page += "<ol class=\"comments\">\n";
  for (const store::Entry& entry : history.entries) {
    store::Record record = store::readRecord(entry.bytes);
    page += std::string("<li") + (entry.hidden ? " class=\"hidden\"" : "") + "><p class=\"who\">" +
            storedText(record.name) + " <code>" + html(unescapeMark(record.mark)) + "</code>" +
            (entry.stored ? ", " + html(utcText(*entry.stored)) : std::string()) +
            (entry.hidden ? " (hidden)" : "") + "</p><p class=\"text\">" +
            storedText(record.comment) + "</p>\n";
    std::string serial = std::to_string(entry.serial);
    page += entry.hidden
                ? actionForm(token, "restore", {{"bug", std::string(id)}, {"serial", serial}},
                             "Restore")
                : actionForm(token, "hide", {{"bug", std::string(id)}, {"serial", serial}}, "Hide");
    page += "</li>\n";
  }
  return page + "</ol>\n" + std::string(kPageEnd);
}

std::string bansPage(const std::vector<guard::Ban>& bans, std::int64_t now, std::string_view token,
                     std::string_view notice, std::string_view moderator) {
  std::string page = pageHead("Bans", moderator) + noticeBlock(notice);
  page +=
      "<form method=\"post\" action=\"triage\" class=\"ban\">\n<input type=\"hidden\" "
      "name=\"token\" value=\"" +
      html(token) +
      "\">\n<input type=\"hidden\" name=\"action\" value=\"ban\">\n"
      "<p><label for=\"ban-address\">Address or range</label>\n"
      "<input id=\"ban-address\" name=\"address\" type=\"text\" autocomplete=\"off\"></p>\n"
      "<p><label for=\"ban-mark\">or mark (20 characters)</label>\n"
      "<input id=\"ban-mark\" name=\"mark\" type=\"text\" autocomplete=\"off\"></p>\n"
      "<p><label for=\"ban-hours\">Hours (empty: until lifted)</label>\n"
      "<input id=\"ban-hours\" name=\"hours\" type=\"text\" inputmode=\"numeric\"></p>\n"
      "<p><button type=\"submit\">Ban</button></p>\n</form>\n";
  if (bans.empty()) return page + "<p>No bans.</p>\n" + std::string(kPageEnd);
  page += "<ul class=\"bans\">\n";
  for (const guard::Ban& ban : bans) {
    bool mark = ban.kind == guard::Ban::Kind::kMark;
    std::string what = mark ? ban.mark : store::rangeText(ban.range);
    std::string until = "until lifted";
    if (ban.until) until = (*ban.until <= now ? "ended " : "until ") + utcText(*ban.until);
    page += "<li>" + std::string(mark ? "mark <code>" : "address <code>") + html(what) +
            "</code>, " + html(until) + " " +
            actionForm(token, "unban", {{mark ? "mark" : "address", what}}, "Lift") + "</li>\n";
  }
  return page + "</ul>\n" + std::string(kPageEnd);
}

std::string logPage(const std::vector<store::ModLogEntry>& entries, std::string_view notice,
                    std::string_view moderator) {
  std::string page = pageHead("Moderation log", moderator) + noticeBlock(notice);
  if (entries.empty()) return page + "<p>Nothing logged.</p>\n" + std::string(kPageEnd);
  page +=
      "<div class=\"table-scroll\"><table>\n<thead><tr><th scope=\"col\">Time</th>"
      "<th scope=\"col\">Action</th><th scope=\"col\">Bug</th><th scope=\"col\">Count</th>"
      "<th scope=\"col\">Target</th><th scope=\"col\">By</th></tr></thead>\n<tbody>\n";
  for (const store::ModLogEntry& e : entries) {
    page += "<tr><td>" + html(utcText(e.time)) + "</td><td>" + html(e.command) + "</td><td>" +
            html(e.bug) + "</td><td>" + std::to_string(e.count) + "</td><td>" + html(e.target) +
            "</td><td>" + (e.moderator.empty() ? "vrelctl" : html(e.moderator)) + "</td></tr>\n";
  }
  return page + "</tbody>\n</table></div>\n" + std::string(kPageEnd);
}

int serve(const CgiEnvironment& env, int in, int out, int err, std::string_view dir,
          std::int64_t now) {
  store::LoadedSettings loaded = store::loadSettings(store::Paths(dir).settings());
  if (loaded.unreadable) {
    logFailure(err, *loaded.unreadable);
    return answer(out, uncheckedResponse(), 1);
  }
  const store::Settings& settings = loaded.settings;
  if (!transportAccepted(env, settings.proxies)) {
    return answer(out, statusResponse(kStatusForbidden, {}, kHtmlType, kHttpsOnlyText), 1);
  }
  std::string moderatorsPath = store::Paths(dir).moderators();
  std::string moderators;
  if (!store::readFile(moderatorsPath, moderators) && errno != ENOENT) {
    logFailure(err, store::failureText(moderatorsPath, "cannot be read"));
    return answer(out, uncheckedResponse(), 1);
  }
  std::optional<std::string> moderator = moderatorOf(env, moderators);
  if (!moderator) {
    return answer(out, statusResponse(kStatusForbidden, {}, kHtmlType, kModeratorsOnlyText), 1);
  }
  store::Key secret{};
  std::string error;
  if (!store::loadSecret(store::Paths(dir).secret(), secret, error)) {
    logFailure(err, error + " (vrelctl moderator add makes it)");
    return answer(out, failurePage("The desk's secret cannot be read!"), 1);
  }
  store::Key key = store::deriveKey(secret, store::kTokenKeyLabel);
  bool post = env.method == "POST";
  if (!post) {
    std::string query = env.query.value_or("");
    std::optional<Target> target = targetOf(query);
    if (!target)
      return answer(out, statusResponse(kStatusNotFound, {}, kHtmlType, kBadActionText), 1);
    std::string notice = answeredNotice(query);
    if (notice.empty()) notice = noticeText(field(query, "done="));
    std::string token = guard::makeToken(key, *moderator, now);
    return answer(out, viewAnswer(dir, *target, notice, token, *moderator, now, err));
  }
  FormRequest request = readForm(env, in, kFormLimit);
  if (request.kind == FormRequest::Kind::kOverLimit) {
    return answer(out, statusResponse(kStatusTooLarge, {}, kHtmlType, kTooLargeText), 1);
  }
  if (request.kind != FormRequest::Kind::kForm) {
    return answer(out, statusResponse(kStatusBadRequest, {}, kHtmlType, kBadActionText), 1);
  }
  bool viaProxy = store::isProxyPeer(env.remoteAddr, settings.proxies);
  if (env.origin && !originAccepted(*env.origin, settings.siteUrl, requestUrl(env, viaProxy))) {
    return answer(out, otherSiteResponse(), 1);
  }
  if (!guard::tokenValid(key, *moderator, field(request.form, "token="), now)) {
    return answer(out, statusResponse(kStatusForbidden, {}, kHtmlType, kBadTokenText), 1);
  }
  Done done = act(dir, request.form, now);
  if (done.status != 0) {
    return answer(out, statusResponse(refusalStatus(done.status), {}, kHtmlType, done.refusal), 1);
  }
  for (const std::string& line : done.faults) logFailure(err, done.command + ": " + line);
  if (!done.faults.empty() && done.count == 0) return answer(out, failurePage(done.faultText), 1);
  if (!done.error.empty()) {
    logFailure(err, done.command + ": " + done.error);
    return answer(out, failurePage("The change could not be made whole: see the server's log!"), 1);
  }
  std::string logError;
  if (done.logged && !store::appendLogLine(store::Paths(dir).modLog(),
                                           store::modLogLine(now, done.command, done.bug,
                                                             done.count, done.target, *moderator),
                                           logError)) {
    logFailure(err, logError + " (the change itself is made)");
    return answer(out, failurePage("Done, but the moderation log cannot be written!"), 1);
  }
  if (!done.faults.empty()) return answer(out, failurePage(done.faultText), 1);
  std::string location = "triage?" + (done.location.empty() ? std::string() : done.location + "&") +
                         "done=" + done.notice;
  return answer(out, statusResponse("303 See Other", {{"Location", location}}, kHtmlType,
                                    "<p><a href=\"" + html(location) + "\">Done</a>"));
}

}  // namespace vrel::triage
