// SPDX-License-Identifier: MIT
// The text rules of stored records: how a visitor's form value and mark are written into a bug
// file, the same for a comment and a bug filed from the web. The stored form itself is the
// entity codec's (common/entities.h).
#ifndef VREL_COMMON_RECORD_H_
#define VREL_COMMON_RECORD_H_

#include <string>
#include <string_view>

#include "common/entities.h"

namespace vrel {

// Returns a url-encoded form value as a record stores it: decoded, then escapeText's form. The
// result holds no line feed.
std::string recordText(std::string_view value);

// Returns a user-id digest as a record stores it: escapeMark's form.
std::string recordMark(std::string_view digest);

}  // namespace vrel

#endif  // VREL_COMMON_RECORD_H_
