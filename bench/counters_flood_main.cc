// SPDX-License-Identifier: MIT
// bench-counters-flood: what a botnet spending its whole limits costs other visitors, simulated
// through the guard's own code on a clock the bench sets, with no network traffic.
//
// Usage: bench-counters-flood DIR [ATTACKERS...] (default 100000 300000). For each number of
// attackers, a fresh table in DIR: every attacker sends wrong answers under limit.wrong_answers
// 10/600 until refused (so each spends its whole limit or more), all within one window; then
// 20,000 other addresses each send one, and the share refused is printed, with the share in the
// next window (where the attack still counts as the previous window). The exit status is 1 when
// a share passes its goal: 1 % at up to 100,000 attackers, 5 % at up to 300,000.
//
//   bench-counters-flood DIR answers [ATTACKERS [JOBS]]    (default 600000 8)
//
// Whole requests through guard::Guard (settings file, bans, counters, the picture's claim) in a
// data directory under DIR with the default settings: ATTACKERS /64s of one /44 each send 10
// wrong answers to pictures that do not exist, within one window of limit.wrong_answers, JOBS
// processes at once; then 10,000 people from /64s of other /48s and 2,000 from /64s of the
// flooded /44 each answer a picture of their own rightly, and as many others each send one
// wrong answer. Printed: the share of the right answers refused (goal at most 1 %, for those
// outside the /44), and of the wrong ones refused with 429 (the counting sketch's collateral).
// With "answers-64" the /56 and /48 are not counted (limit.ipv6_56 and limit.ipv6_48 off).
//
//   bench-counters-flood DIR pictures [FETCHERS [SECONDS [PEOPLE]]]   (default 60000 600 1000)
//
// The same guard with the default settings (captcha.max_outstanding 10,000, captcha.min_life
// 300 s): FETCHERS /64s, each of a /48 of its own, fetch one picture each, spread evenly over
// SECONDS; meanwhile PEOPLE people, spread over the same time, each fetch a picture (again
// every 60 s while refused, up to 10 times) and answer it rightly 10 to 290 s later. Printed:
// the share of people's solved pictures lost before their answer (goal at most 1 %), of
// people's fetches refused with 503, and what the fetchers got. With "pictures-0"
// captcha.min_life is 0, as before it existed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/form.h"
#include "guard/guard.h"
#include "guard/limits.h"
#include "store/address.h"
#include "store/captcha.h"
#include "store/settings.h"

namespace {

vrel::store::Address v4(std::uint32_t n) {
  vrel::store::Address a = *vrel::store::parseAddress("0.0.0.0");
  a.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  a.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  a.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(n);
  return a;
}

constexpr std::int64_t kNow = 1'800'000'000;  // a window's start
constexpr std::uint32_t kOthers = 20000;

// The text of an IPv6 address whose first 64 bits are prefix.
std::string v6(std::uint64_t prefix, std::uint16_t host = 1) {
  vrel::store::Address a{};
  for (int i = 0; i < 8; ++i) a.bytes[i] = static_cast<std::uint8_t>(prefix >> (56 - 8 * i));
  a.bytes[14] = static_cast<std::uint8_t>(host >> 8);
  a.bytes[15] = static_cast<std::uint8_t>(host);
  return vrel::store::addressText(a);
}

// A data directory for the guard under dir: the default settings with extra lines after them.
struct Site {
  std::string root;
  vrel::guard::GuardPaths paths;
  int err = -1;

  Site(const std::string& dir, const std::string& extra) : root(dir + "/guard-site/") {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "captchas");
    std::filesystem::create_directories(root + "held");
    // The defaults as init writes them, with the lines of extra in place of theirs.
    std::string text(vrel::store::defaultSettingsText());
    for (std::string_view rest = extra; !rest.empty();) {
      const std::string_view line = rest.substr(0, rest.find('\n') + 1);
      rest.remove_prefix(line.size());
      const std::string name(line.substr(0, line.find(" =") + 2));
      const std::size_t at = text.find("\n" + name);
      if (at != std::string::npos) {
        text.replace(at + 1, text.find('\n', at + 1) - at, line);
      }
    }
    std::ofstream(root + "settings") << text;
    paths = {root + "settings", root + "bans",    root + "counters", root + "captchas/",
             root + "postlog",  root + "waiting", root + "held/",    root + "marks",
             root + "suspects", root + "filter"};
    err = ::open((root + "errors").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  std::unique_ptr<vrel::guard::Guard> guard(const std::string& client, std::int64_t now) const {
    vrel::CgiEnvironment env;
    env.remoteAddr = client;
    env.method = "POST";
    return std::make_unique<vrel::guard::Guard>("bench", env, now, err, paths);
  }
  // Lays out picture number's tie, made at made.
  void picture(std::uint32_t number, std::string_view words, std::int64_t made) const {
    std::string error;
    vrel::store::writeTie(paths.captchaDir, number, words, error);
    const struct timespec times[2] = {{made, 0}, {made, 0}};
    ::utimensat(AT_FDCWD, vrel::store::tiePath(paths.captchaDir, number).c_str(), times, 0);
  }
  // Answers picture number with words from client at now; true when the answer got through.
  bool answer(const std::string& client, std::int64_t now, std::uint32_t number,
              const std::string& words) const {
    std::unique_ptr<vrel::guard::Guard> g = guard(client, now);
    if (g->admit(vrel::guard::Action::kComment, std::nullopt, true)) return false;
    const vrel::guard::Verdict verdict = g->judge({words, std::to_string(number)}).verdict;
    return verdict == vrel::guard::Verdict::kPass || verdict == vrel::guard::Verdict::kHold;
  }
  std::uint64_t errorBytes() const {
    struct stat st {};
    return ::stat((root + "errors").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

// The flooded /44 and the prefixes of people elsewhere.
constexpr std::uint64_t kFlooded = 0x20010db8a0000000ULL;  // 2001:db8:a000::/44
constexpr std::uint64_t kElsewhere = 0x20010db000000000ULL;

int floodAnswers(const std::string& dir, std::uint32_t attackers, std::uint32_t jobs, bool blocks) {
  const Site site(dir, blocks ? "" : "limit.ipv6_56 = off\nlimit.ipv6_48 = off\n");
  // Workers share the attackers; all of it within the first 500 s of a window of 600.
  if (attackers > 600000) attackers = 600000;  // the people inside the /44 come after them
  std::vector<pid_t> workers;
  for (std::uint32_t w = 0; w < jobs; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (std::uint32_t k = w; k < attackers; k += jobs) {
        const std::string client = v6(kFlooded | k);
        const std::int64_t now = kNow + static_cast<std::int64_t>(k) * 500 / attackers;
        for (int i = 0; i < 10; ++i) site.answer(client, now, 4'000'000'000U + k, "wrong words");
      }
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  struct Group {
    const char* what;
    std::uint32_t count;
    std::uint64_t prefix;  // the i-th person's /64: prefix + stride * i
    std::uint64_t stride;
  } groups[] = {{"outside the /44", 10000, kElsewhere, std::uint64_t{1} << 16},
                // Beside the attackers' /64s, in /56s of their own.
                {"inside the /44", 2000, kFlooded | 600000, 224}};
  std::mt19937 random(7);
  std::uint32_t number = 1;
  int status = 0;
  for (const Group& group : groups) {
    std::uint32_t rightRefused = 0;
    std::uint32_t wrongRefused = 0;
    for (std::uint32_t i = 0; i < group.count; ++i) {
      const std::int64_t now = kNow + 500 + i % 90;
      const std::string person = v6(group.prefix + group.stride * i, 1);
      site.picture(number, "red fox", now - 20);
      if (!site.answer(person, now, number++, "red fox")) ++rightRefused;
      // Another person of another /64 beside it, whose answer is wrong: refused how?
      const std::string other = v6(group.prefix + group.stride * i + 1, 2);
      site.picture(number, "red fox", now - 20);
      std::unique_ptr<vrel::guard::Guard> g = site.guard(other, now);
      std::optional<std::string> refusal =
          g->admit(vrel::guard::Action::kComment, std::nullopt, true);
      if (!refusal)
        refusal = vrel::guard::refusalOf(g->judge({"blue cat", std::to_string(number)}));
      ++number;
      if (refusal && refusal->starts_with("Status: 429")) ++wrongRefused;
    }
    const double share = 100.0 * rightRefused / group.count;
    std::printf(
        "%u /64s of one /44 x 10 wrong answers (/56 and /48 %s): people %s: %u of %u right "
        "answers refused (%.2f %%%s); wrong answers refused with 429: %u of %u (%.2f %%)\n",
        attackers, blocks ? "counted" : "not counted", group.what, rightRefused, group.count, share,
        group.prefix == kElsewhere ? ", goal 1 %" : "", wrongRefused, group.count,
        100.0 * wrongRefused / group.count);
    if (group.prefix == kElsewhere && share > 1.0) status = 1;
  }
  if (site.errorBytes() > 0) {
    std::fprintf(stderr, "bench-counters-flood: the guard logged faults, see %serrors\n",
                 site.root.c_str());
    return 2;
  }
  return status;
}

int floodPictures(const std::string& dir, std::uint32_t fetchers, std::int64_t seconds,
                  std::uint32_t people, bool minLife) {
  const Site site(dir, minLife ? "" : "captcha.min_life = 0\n");
  // Every event in time order: a fetcher's fetch, a person's fetch (again while refused), a
  // person's answer.
  struct Event {
    std::int64_t at;
    std::uint32_t who;  // fetcher index, or person index
    enum Kind : std::uint8_t { kFlood, kFetch, kAnswer } kind;
    std::uint32_t tries = 0;
    bool operator>(const Event& other) const { return at > other.at; }
  };
  std::vector<Event> queue;
  for (std::uint32_t f = 0; f < fetchers; ++f) {
    queue.push_back({kNow + static_cast<std::int64_t>(f) * seconds / fetchers, f, Event::kFlood});
  }
  for (std::uint32_t p = 0; p < people; ++p) {
    queue.push_back({kNow + 1 + static_cast<std::int64_t>(p) * seconds / people, p, Event::kFetch});
  }
  std::make_heap(queue.begin(), queue.end(), std::greater<>());
  std::mt19937 random(11);
  std::vector<std::uint32_t> pictureOf(people, 0);
  std::uint32_t number = 1;
  std::uint64_t floodGot = 0, floodRefused = 0, fetches = 0, fetchRefused = 0, gaveUp = 0;
  std::uint64_t answered = 0, lost = 0;
  auto fetch = [&](const std::string& client, std::int64_t now) -> std::optional<std::uint32_t> {
    std::unique_ptr<vrel::guard::Guard> g = site.guard(client, now);
    if (g->admit(vrel::guard::Action::kPicture)) return std::nullopt;
    if (g->takePlace(number)) return std::nullopt;
    site.picture(number, "red fox", now);
    g->keepPlace();
    return number++;
  };
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), std::greater<>());
    Event event = queue.back();
    queue.pop_back();
    auto later = [&](Event next) {
      queue.push_back(next);
      std::push_heap(queue.begin(), queue.end(), std::greater<>());
    };
    const std::string person = v6(kElsewhere + (std::uint64_t{event.who} << 16) + 0x8000);
    switch (event.kind) {
      case Event::kFlood:
        ++(fetch(v6(kFlooded + (std::uint64_t{event.who} << 16)), event.at) ? floodGot
                                                                            : floodRefused);
        break;
      case Event::kFetch:
        ++fetches;
        if (std::optional<std::uint32_t> got = fetch(person, event.at)) {
          pictureOf[event.who] = *got;
          later({event.at + 10 + static_cast<std::int64_t>(random() % 281), event.who,
                 Event::kAnswer});
        } else {
          ++fetchRefused;
          if (event.tries + 1 < 10) {
            later({event.at + 60, event.who, Event::kFetch, event.tries + 1});
          } else {
            ++gaveUp;
          }
        }
        break;
      case Event::kAnswer:
        ++answered;
        if (!site.answer(person, event.at, pictureOf[event.who], "red fox")) ++lost;
        break;
    }
  }
  const double share =
      answered == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(answered);
  std::printf(
      "%u /64s fetching a picture each over %lld s, captcha.min_life %s: people's solved "
      "pictures lost before their answer: %llu of %llu (%.2f %%, goal 1 %%); people's fetches "
      "refused with 503: %llu of %llu (%.2f %%), %llu people gave up after 10; the fetchers got "
      "%llu pictures, %llu refused\n",
      fetchers, static_cast<long long>(seconds), minLife ? "300 s" : "0",
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(answered), share,
      static_cast<unsigned long long>(fetchRefused), static_cast<unsigned long long>(fetches),
      fetches == 0 ? 0.0 : 100.0 * static_cast<double>(fetchRefused) / static_cast<double>(fetches),
      static_cast<unsigned long long>(gaveUp), static_cast<unsigned long long>(floodGot),
      static_cast<unsigned long long>(floodRefused));
  if (site.errorBytes() > 0) {
    std::fprintf(stderr, "bench-counters-flood: the guard logged faults, see %serrors\n",
                 site.root.c_str());
    return 2;
  }
  return share > 1.0 ? 1 : 0;
}

std::uint32_t argOr(int argc, char** argv, int i, std::uint32_t fallback) {
  return argc > i ? static_cast<std::uint32_t>(std::atol(argv[i])) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench-counters-flood DIR [ATTACKERS...]\n", stderr);
    return 2;
  }
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "answers" || mode == "answers-64") {
    return floodAnswers(argv[1], argOr(argc, argv, 3, 600000),
                        std::max<std::uint32_t>(1, argOr(argc, argv, 4, 8)), mode == "answers");
  }
  if (mode == "pictures" || mode == "pictures-0") {
    return floodPictures(argv[1], argOr(argc, argv, 3, 60000), argOr(argc, argv, 4, 600),
                         argOr(argc, argv, 5, 1000), mode == "pictures");
  }
  std::vector<std::uint32_t> floods;
  for (int i = 2; i < argc; ++i) floods.push_back(static_cast<std::uint32_t>(std::atol(argv[i])));
  if (floods.empty()) floods = {100000, 300000};
  const vrel::guard::Charge wrong{vrel::guard::LimitKind::kWrongAnswers, {10, 600}};
  int status = 0;
  for (std::uint32_t attackers : floods) {
    const std::string path = std::string(argv[1]) + "/counters-flood";
    std::remove(path.c_str());
    vrel::guard::CounterTable table(path, true);
    if (table.failed()) {
      std::fprintf(stderr, "%s\n", table.error().c_str());
      return 2;
    }
    std::uint64_t spent = 0;
    for (std::uint32_t a = 0; a < attackers; ++a) {
      for (int i = 0; i < 10 && table.charge(v4(a), {wrong}, kNow + a % 590).allowed; ++i) ++spent;
    }
    std::uint32_t refused = 0;
    std::uint32_t refusedNext = 0;
    for (std::uint32_t o = 0; o < kOthers; ++o) {
      const vrel::store::Address other = v4(0xC0000000U + o);
      // Each charge let through is taken back (as a right answer is), so that the others do
      // not count against each other.
      for (std::int64_t at : {kNow + 595, kNow + 605}) {
        if (table.charge(other, {wrong}, at).allowed) {
          table.refund(other, wrong, at);
        } else {
          ++(at == kNow + 595 ? refused : refusedNext);
        }
      }
    }
    const double share = 100.0 * refused / kOthers;
    const double shareNext = 100.0 * refusedNext / kOthers;
    const double goal = attackers <= 100000 ? 1.0 : 5.0;
    std::printf(
        "%u attackers (%.2f answers counted each): %.3f %% of %u others refused, %.3f %% in the "
        "next window (goal %.0f %%)\n",
        attackers, static_cast<double>(spent) / attackers, share, kOthers, shareNext, goal);
    if (share > goal || shareNext > goal) status = 1;
    std::remove(path.c_str());
  }
  return status;
}
