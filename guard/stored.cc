// SPDX-License-Identifier: MIT
// The post-log line and the announcement of a stored post.
#include "guard/stored.h"

#include "store/postlog.h"

namespace vrel::guard {

std::string logStored(const std::string& postLog, std::int64_t sent, std::string_view address,
                      std::string_view bug, std::optional<std::string_view> mark,
                      std::string_view bytes, std::optional<std::uint64_t> serial) {
  store::PostLogEntry entry;
  entry.time = sent;
  entry.address = std::string(address);
  entry.bug = std::string(bug);
  entry.mark = std::string(mark.value_or("-"));
  entry.key = store::recordKey(bytes);
  entry.serial = serial;
  std::string error;
  store::appendLogLine(postLog, store::postLogLine(entry), error);
  return error;
}

void announceStored(std::string_view /*dir*/, std::string_view /*bugId*/) {}

}  // namespace vrel::guard
