// SPDX-License-Identifier: MIT
// Path and record builders of the data directory.
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "common/number.h"
#include "store/paths.h"

namespace vrel::store {

// Joins ids, words and record fields into paths and file text, and turns the bytes of bugs/lastbug
// back into a number. Both builders that take a numeric id go through one decimal conversion, so a
// bug has one spelling, such as -3 for minus three. The builders check nothing they are given;
// only the last-bug parser judges its input.
std::string idText(std::int64_t id) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), id);
  (void)ec;  // 24 bytes hold every 64-bit value with its sign.
  return std::string(digits.data(), end);
}

std::string bugPath(std::int64_t id) { return bugPath(idText(id)); }

std::string bugPath(std::string_view idText) {
  std::string path = Paths(kRelDir).bugsFolder();
  path += idText;
  return path;
}

std::string bugName(std::int64_t id) {
  std::string name(kBugsName);
  name += '/';
  name += idText(id);
  return name;
}

std::string answerPath(std::string_view dir, std::string_view words) {
  std::string path(dir);
  path += words;
  path += kAnswerSuffix;
  return path;
}

HighestId readHighestId(const std::string& path) {
  HighestId highest;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returning here leaves opened false and errno as open set it, so a caller can tell a file it
  // could not open from one without a number.
  if (fd < 0) return highest;
  highest.opened = true;
  highest.id = readInt64(fd);
  ::close(fd);
  return highest;
}

LastBugText parseLastBug(std::string_view bytes) {
  LastBugText result;
  std::optional<std::int64_t> id = scanInt64(bytes);
  if (!id) {
    result.problem = "holds no bug id";
  } else if (*id < 0) {
    result.problem = "holds a negative bug id";
  } else {
    result.id = *id;
  }
  return result;
}

std::string commentRecord(std::string_view name, std::string_view digest,
                          std::string_view comment) {
  std::string record;
  // Three fields and four line feeds are the whole record, so the appends below never grow the
  // buffer.
  record.reserve(name.size() + digest.size() + comment.size() + kRecordLineFeeds);
  record += '\n';
  record += name;
  record += '\n';
  record += digest;
  record += '\n';
  record += comment;
  record += '\n';
  return record;
}

}  // namespace vrel::store
