// SPDX-License-Identifier: MIT
// How moderation teaches the spam filter (guard/filter.h): approve as good, reject, purge and
// hide --spam as spam, restore takes a spam training back. A data directory without the folder
// filter/ has no filter, and nothing is taught; where bogofilter is not installed the filter is
// off: nothing is taught, and the command says so once on standard output (no fault).
#ifndef VREL_TOOLS_LEARN_H_
#define VREL_TOOLS_LEARN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "guard/filter.h"
#include "tools/command.h"

namespace vrel::admin {

// Returns the filter's folder in the data directory dir.
std::string filterDir(std::string_view dir);

// Returns true when dir has a filter folder.
bool hasFilter(std::string_view dir);

// Teaches the filter text (see guard::filterText) as learnt, for a text it never learnt. Returns
// the error line, empty when all went well, there is no filter or it is off (which outcome's
// output then says).
std::string learnText(std::string_view dir, std::string_view text, guard::Learnt learnt,
                      Outcome& outcome);

// Makes the filter hold bug's record serial (its bytes) as learnt, from what the trained file
// says it holds now, and notes it there. Returns the error line, empty when all went well, there
// is no filter or it is off (which outcome's output then says).
std::string learnRecord(std::string_view dir, std::string_view bug, std::uint64_t serial,
                        std::string_view bytes, guard::Learnt learnt, Outcome& outcome);

// Adds the line that the filter is off to outcome's output, once.
void sayFilterOff(Outcome& outcome);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_LEARN_H_
