// SPDX-License-Identifier: MIT
// bench-held-flood: an hour of a botnet's held posts against the hold queue, on a clock of its
// own, driving guard::holdPost directly (no web server, no captcha): BOTS addresses (10.x.y.z)
// each post at limit.comments' 20 an hour for 60 minutes, each post held as the first of a new
// user id with a link, and nobody moderates; PEOPLE addresses (172.16.x.y) post once each at
// random times (seeded), LINKED of them with a link. Bounds as init's: moderation.max_held 1000,
// moderation.max_doubtful 200.
//
// Usage: bench-held-flood DIR [BOTS PEOPLE LINKED SEED]   (defaults 1000 200 20 1)
//
// DIR must not exist; it is made, and held/ in it. Prints what the bots' and the people's posts
// got (kept, 429, 503, failed), the people's posts still in the queue at the end and their
// share, and the time the holds took. Exit status 2 on a fault.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "guard/giveway.h"
#include "guard/held.h"

namespace {

struct Event {
  std::int64_t at;
  bool person;
  std::uint32_t who;
  bool link;
};

std::string address(bool person, std::uint32_t n) {
  const std::uint32_t base = person ? (172u << 24 | 16u << 16) : (10u << 24);
  const std::uint32_t a = base + n + 1;
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) text += '.';
    text += std::to_string(a >> shift & 255);
  }
  return text;
}

struct Tally {
  std::uint64_t kept = 0, flooding = 0, full = 0, failed = 0;
};

void print(const char* who, const Tally& t) {
  std::printf("%s: kept %llu, 429 %llu, 503 %llu, failed %llu\n", who,
              static_cast<unsigned long long>(t.kept), static_cast<unsigned long long>(t.flooding),
              static_cast<unsigned long long>(t.full), static_cast<unsigned long long>(t.failed));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: bench-held-flood DIR [BOTS PEOPLE LINKED SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto arg = [&](int i, std::uint32_t otherwise) {
    return argc == 6 ? static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)) : otherwise;
  };
  const std::uint32_t bots = arg(2, 1000);
  const std::uint32_t people = arg(3, 200);
  const std::uint32_t linked = arg(4, 20);
  const std::uint32_t seed = arg(5, 1);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    std::perror(dir.c_str());
    return 2;
  }
  std::string held = dir;
  held += "/held/";
  const std::int64_t start = 1'800'000'000;
  constexpr std::int64_t kHour = 3600;
  constexpr std::int64_t kPerHour = 20;  // limit.comments = 20/3600
  std::vector<Event> events;
  std::mt19937 random(seed);
  for (std::uint32_t b = 0; b < bots; ++b) {
    // Each bot at its limit: one post every 180 s, from its own offset.
    const std::int64_t offset = random() % (kHour / kPerHour);
    for (std::int64_t i = 0; i < kPerHour; ++i) {
      events.push_back({start + offset + i * (kHour / kPerHour), false, b, true});
    }
  }
  for (std::uint32_t p = 0; p < people; ++p) {
    events.push_back({start + static_cast<std::int64_t>(random() % kHour), true, p, p < linked});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });

  const vrel::guard::QueueBounds bounds{1000, 200};
  Tally botTally, personTally;
  std::set<std::string> peopleKept;
  std::uint64_t serial = 0;
  const auto began = std::chrono::steady_clock::now();
  for (const Event& e : events) {
    vrel::guard::HeldPost post;
    post.kind = vrel::guard::HeldPost::Kind::kComment;
    post.bug = "1";
    post.sent = e.at;
    post.address = address(e.person, e.who);
    post.mark = std::to_string(serial++);  // a new user id per post
    post.reason = "first-post";
    post.bytes = "\nAnn\n";
    post.bytes += post.mark;
    post.bytes += e.link ? "\nsee https://example.org/x for it\n" : "\nthe build fails on arm64\n";
    vrel::guard::HoldOutcome outcome = vrel::guard::holdPost(held, post, bounds);
    Tally& t = e.person ? personTally : botTally;
    switch (outcome.kept) {
      case vrel::guard::Kept::kKept:
        ++t.kept;
        if (e.person) peopleKept.insert(outcome.id);
        break;
      case vrel::guard::Kept::kFlooding:
        ++t.flooding;
        break;
      case vrel::guard::Kept::kFull:
        ++t.full;
        break;
      case vrel::guard::Kept::kFailed:
        ++t.failed;
        std::fprintf(stderr, "bench-held-flood: %s\n", outcome.error.c_str());
        break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::vector<vrel::guard::HeldItem> items;
  std::vector<std::string> bad;
  std::string error;
  if (!vrel::guard::listHeld(held, items, bad, error)) {
    std::fprintf(stderr, "bench-held-flood: %s\n", error.c_str());
    return 2;
  }
  std::uint64_t stillHeld = 0;
  for (const vrel::guard::HeldItem& item : items) stillHeld += peopleKept.count(item.id);
  print("bots", botTally);
  print("people", personTally);
  std::printf(
      "queue at the end: %zu posts; people's held posts still in it: %llu of %zu (%.1f %%)\n",
      items.size(), static_cast<unsigned long long>(stillHeld), peopleKept.size(),
      peopleKept.empty()
          ? 100.0
          : 100.0 * static_cast<double>(stillHeld) / static_cast<double>(peopleKept.size()));
  std::printf("%zu holds in %.1f s: %.2f ms each\n", events.size(), seconds,
              1000.0 * seconds / static_cast<double>(events.size()));
  return 0;
}
