// SPDX-License-Identifier: MIT
// Moderation's trainings of the spam filter, by record identity.
#include "tools/learn.h"

#include <sys/stat.h>

#include <chrono>

#include "guard/approve.h"
#include "store/files.h"
#include "store/store.h"

namespace vrel::admin {
namespace {

// How long one training may run: an admin can wait longer than a visitor.
constexpr std::chrono::milliseconds kTrainingTimeout{60000};

}  // namespace

std::string filterDir(std::string_view dir) { return guard::filterFolder(dir); }

bool hasFilter(std::string_view dir) {
  struct stat st {};
  return ::stat(filterDir(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sayFilterOff(Outcome& outcome) {
  std::string line(guard::kFilterOffText);
  line += '\n';
  if (outcome.out.find(line) == std::string::npos) outcome.out += line;
}

std::string learnText(std::string_view dir, std::string_view text, guard::Learnt learnt,
                      Outcome& outcome) {
  if (!hasFilter(dir)) return "";
  std::string error;
  if (guard::train(filterDir(dir), text, guard::trainingFor(guard::Learnt::kNone, learnt),
                   kTrainingTimeout, error) == guard::Trained::kOff) {
    sayFilterOff(outcome);
  }
  return error;
}

std::string learnRecord(std::string_view dir, std::string_view bug, std::uint64_t serial,
                        std::string_view bytes, guard::Learnt learnt, Outcome& outcome) {
  bool off = false;
  std::string error = guard::learnRecord(dir, bug, serial, bytes, learnt, off);
  if (off) sayFilterOff(outcome);
  return error;
}

}  // namespace vrel::admin
