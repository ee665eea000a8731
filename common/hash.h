// SPDX-License-Identifier: MIT
// The word hash: djb2 over a text's unsigned bytes, wrapping at 32 bits.
//
// It ties a captcha to its answer: the answer file holds the hash of the captcha words, and the
// comment poster compares it with the hash of the visitor's answer, so both sides must compute
// it bit for bit alike on every platform.
#ifndef VREL_COMMON_HASH_H_
#define VREL_COMMON_HASH_H_

#include <cstdint>
#include <string_view>

namespace vrel {

// Returns the word hash of every byte of text: h = 5381, then h = h * 33 + byte for each byte
// taken as 0 to 255, modulo 2^32. Cannot fail. A text given as a zero-terminated string is
// hashed up to its terminator.
std::uint32_t hash(std::string_view text);

}  // namespace vrel

#endif  // VREL_COMMON_HASH_H_
