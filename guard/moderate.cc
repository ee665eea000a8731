// SPDX-License-Identifier: MIT
// Reasons' names and the answers' effects.
#include "guard/moderate.h"

#include <array>

namespace vrel::guard {
namespace {

struct Named {
  Reason reason;
  std::string_view name;
  std::string_view sentence;  // what held files said before short names
};

// Order matters where a reason has several rows: reasonName takes the first. kFilter has two rows
// so that both of its older sentences read as "filter"; an empty sentence means that the reason
// has none.
constexpr std::array<Named, 8> kNamed = {{
    {Reason::kHaste, "haste", "answered too soon after the picture"},
    {Reason::kHoneypot, "honeypot", "the hidden field was filled in"},
    {Reason::kFilter, "filter", "the spam filter took it for spam"},
    {Reason::kFilter, "filter", "the spam filter was unsure of it"},
    {Reason::kLinks, "links", "more links than filter.max_links"},
    {Reason::kSuspect, "suspect", "its user id sent spam before"},
    {Reason::kFirstPost, "first-post", "the first comment of its user id"},
    {Reason::kNewLink, "new-link", ""},
}};

// Kept apart from kNamed, whose two kFilter rows would list that reason twice; a new reason needs
// an entry in both.
constexpr std::array<Reason, 7> kReasons = {Reason::kHaste,  Reason::kHoneypot, Reason::kFilter,
                                            Reason::kLinks,  Reason::kSuspect,  Reason::kFirstPost,
                                            Reason::kNewLink};

}  // namespace

std::span<const Reason> allReasons() { return kReasons; }

std::string_view reasonName(Reason reason) {
  for (const Named& named : kNamed) {
    if (named.reason == reason) return named.name;
  }
  return "";
}

std::optional<Reason> reasonOf(std::string_view recorded) {
  for (const Named& named : kNamed) {
    // Without the check for an empty sentence, an empty recorded text would match kNewLink's row
    // and read as that reason instead of as nothing.
    if (recorded == named.name || (!named.sentence.empty() && recorded == named.sentence)) {
      return named.reason;
    }
  }
  return std::nullopt;
}

bool isDoubtful(Reason reason) { return reason == Reason::kHaste || reason == Reason::kHoneypot; }

Effects effectsOf(std::optional<Reason> reason, Answer answer) {
  // The test for no reason comes first, so that an empty optional is not dereferenced.
  const bool teaches = !reason || !isDoubtful(*reason);
  switch (answer) {
    case Answer::kApprove:
      return {.stored = true, .taught = teaches, .known = true, .marked = false};
    case Answer::kSpam:
      return {.stored = false, .taught = teaches, .known = false, .marked = true};
    case Answer::kDrop:
      break;
  }
  // kDrop arrives here: the defaults leave all four effects false.
  return {};
}

}  // namespace vrel::guard
