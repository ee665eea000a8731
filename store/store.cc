// Path and record builders of the data directory.
#include "store/store.h"

#include <array>
#include <charconv>

namespace vrel::store {

std::string idText(std::int64_t id) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), id);
  (void)ec;  // 24 bytes hold every 64-bit value with its sign.
  return std::string(digits.data(), end);
}

std::string bugPath(std::int64_t id) {
  std::string path(kBugDir);
  path += idText(id);
  return path;
}

std::string commentRecord(std::string_view name, std::string_view digest,
                          std::string_view comment) {
  std::string record;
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
