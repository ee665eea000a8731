// SPDX-License-Identifier: MIT
// The known marks: the user-id digests that have had a comment accepted or approved, so that with
// moderation.first_posts on a mark's first comment waits for a moderator and later ones do not.
// The suspect marks, whose comment the spam filter was sure of or a moderator rejected, so that
// their later comments wait until one is approved, are a table of the same form.
//
// The file `marks` (and `suspects`) of the data directory is a fixed table of kMarkPages pages of 4
// KiB, each of 512 slots of 8 bytes: the FNV-1a 64 of a digest (0 stands for an empty slot, and a
// hash of 0 is taken as 1). A digest lives in the page its hash picks, in the first free slot; a
// full page gives up the slot that the hash's next bits pick, so the table never grows past 512 KiB
// and holds at least 65,536 marks before the oldest may be forgotten (a forgotten mark's next
// comment is held again: the table errs towards holding). A lookup reads one page, an addition
// reads and writes one under the file's flock; neither is synced, as counters are not.
//
// The digest of the empty user id is never known: anyone can send it.
#ifndef VREL_GUARD_MARKS_H_
#define VREL_GUARD_MARKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::guard {

inline constexpr std::size_t kMarkPages = 128;
inline constexpr std::size_t kMarkPageBytes = 4096;
inline constexpr std::size_t kMarksBytes = kMarkPages * kMarkPageBytes;

// Returns true when digest (as the user id gives it, not escaped) is in the table at path. A
// missing table knows nothing. A read fault sets error and answers false.
bool isKnownMark(const std::string& path, std::string_view digest, std::string& error);

// Adds digest to the table at path (made when missing). Returns false with error set on a fault;
// true, doing nothing, for the empty user id's digest.
bool addKnownMark(const std::string& path, std::string_view digest, std::string& error);

// Removes digest from the table at path. Returns false with error set on a fault; true when it
// is gone, or was never there (a missing table included).
bool forgetMark(const std::string& path, std::string_view digest, std::string& error);

}  // namespace vrel::guard

#endif  // VREL_GUARD_MARKS_H_
