// SPDX-License-Identifier: MIT
// What follows a stored post, for the web's posts (guard/post.h) and approvals alike: its
// post-log line and its announcement, each written once.
#ifndef VREL_GUARD_STORED_H_
#define VREL_GUARD_STORED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::guard {

// The post-log line of a stored post (see store/postlog.h): sent is its time, address the
// client's ("-" when none), mark missing for a bug. Returns the error line, empty when written.
std::string logStored(const std::string& postLog, std::int64_t sent, std::string_view address,
                      std::string_view bug, std::optional<std::string_view> mark,
                      std::string_view bytes, std::optional<std::uint64_t> serial);

// Tells what follows a stored post that bug bugId of the data directory dir holds a new post:
// the one place for it, for the web's posts and approvals alike. Nothing needs telling yet: the
// search index learns of a change from its queue, which store::appendRecord writes under the
// bug's lock before the change (store/searchqueue.h), and a new bug by its id.
void announceStored(std::string_view dir, std::string_view bugId);

}  // namespace vrel::guard

#endif  // VREL_GUARD_STORED_H_
