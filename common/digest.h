// SPDX-License-Identifier: MIT
// The user-id digest: turns a commenter's private user id into 20 printable characters that stand
// in a comment record in the id's place.
//
// The digest is a fixed mixing of the id's bytes, with no key, no salt and no randomness, so that
// comments made with the same id carry the same 20 characters while the id itself is never stored.
// Every character has a code from 32 (space) to 123 ("{"); none is a line feed.
#ifndef VREL_COMMON_DIGEST_H_
#define VREL_COMMON_DIGEST_H_

#include <string>
#include <string_view>

namespace vrel {

// Returns the 20-character digest of id. The id is read up to its end or its first zero byte and
// never changed. Every text has a digest: the empty id, and any id whose first byte is 128 or more,
// give 20 spaces. Throws std::bad_alloc if the result cannot be allocated.
std::string useridhash(std::string_view id);

}  // namespace vrel

#endif  // VREL_COMMON_DIGEST_H_
