// SPDX-License-Identifier: MIT
#include "common/record.h"

#include "common/decode.h"

namespace vrel {

// Turns request values into stored text, decoding before escaping so that "%3C" becomes an entity
// too.
std::string recordText(std::string_view value) { return escapeText(decodeKeepingLineFeeds(value)); }

std::string recordMark(std::string_view digest) { return escapeMark(digest); }

}  // namespace vrel
