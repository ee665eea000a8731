// SPDX-License-Identifier: MIT
// The word lists that `vrelctl init` writes into a new data directory, built into the tool from
// data/adj.txt and data/nouns.txt so that it works wherever it is copied.
#ifndef VREL_TOOLS_SHIPPED_LISTS_H_
#define VREL_TOOLS_SHIPPED_LISTS_H_

#include <string_view>

namespace vrel::admin {

// The bytes of the shipped adjective and noun lists, in static storage.
extern const std::string_view kShippedAdjectives;
extern const std::string_view kShippedNouns;

}  // namespace vrel::admin

#endif  // VREL_TOOLS_SHIPPED_LISTS_H_
