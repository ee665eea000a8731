// SPDX-License-Identifier: MIT
// How moderation teaches the spam filter (guard/filter.h): approve as good, reject, purge and
// hide --spam as spam, restore takes a spam training back. A data directory without the folder
// filter/ has no filter, and nothing is taught.
#ifndef VREL_TOOLS_LEARN_H_
#define VREL_TOOLS_LEARN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "guard/filter.h"

namespace vrel::admin {

// Returns the filter's folder in the data directory dir.
std::string filterDir(std::string_view dir);

// Returns true when dir has a filter folder.
bool hasFilter(std::string_view dir);

// Teaches the filter text (see guard::filterText) as learnt, for a text it never learnt. Returns
// the error line, empty when all went well or there is no filter.
std::string learnText(std::string_view dir, std::string_view text, guard::Learnt learnt);

// Makes the filter hold bug's record serial (its bytes) as learnt, from what the trained file
// says it holds now, and notes it there. Returns the error line, empty when all went well or
// there is no filter.
std::string learnRecord(std::string_view dir, std::string_view bug, std::uint64_t serial,
                        std::string_view bytes, guard::Learnt learnt);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_LEARN_H_
