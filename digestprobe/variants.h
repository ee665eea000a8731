// SPDX-License-Identifier: MIT
// The user-id digest's two probe variants: the trace, which prints every mixing step, and the
// comparison, which prints the digest it computes.
//
// They run the same mixing as the main form (common/digest.h). Only the digest probe links them;
// the CGI programs reach the main form alone.
#ifndef VREL_DIGESTPROBE_VARIANTS_H_
#define VREL_DIGESTPROBE_VARIANTS_H_

#include <span>
#include <string>
#include <string_view>

#include "common/cgi.h"

namespace vrel::digestprobe {

// The trace variant over text up to its first zero byte. Prints to out one line per mixing step
// ("i:%d hashp:%u strp:%u tloop:%d"), then the raw slots up to their first zero byte after
// "Before characterizeing the hash, it was: ", then "Resulting hash was:" and the digest. After
// each step's slot is updated, it adds 1 (modulo 256) to the text byte that the step read, in the
// caller's text, so later steps read the increased byte. Returns the digest.
std::string traceDigest(std::span<char> text, Output& out);

// The comparison variant: computes the main form's digest of text and prints
// "Resulting hash was:" and the digest on one line to out.
void compareDigest(std::string_view text, Output& out);

}  // namespace vrel::digestprobe

#endif  // VREL_DIGESTPROBE_VARIANTS_H_
