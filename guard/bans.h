// SPDX-License-Identifier: MIT
// Bans: senders whom the admin has shut out, by the mark their comments carry or by address.
//
// The file `bans` in the data directory holds one ban a line, "<kind> <until> <value>": kind
// "mark" or "address"; until the second (since 1970) at which the ban ends by itself, or "-"
// for none; value the mark as a digest gives it (the rest of the line exactly, spaces and all)
// or an address range ("10.0.0.0/8", "2001:db8::/32", one address alone). Blank lines and lines
// that begin with "#" are ignored. vrelctl writes the file whole; the CGI programs only read it.
//
// A file that is there but cannot be read is reported as such, and the admission guard then
// refuses the request for now: letting it through would let every banned sender in.
#ifndef VREL_GUARD_BANS_H_
#define VREL_GUARD_BANS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/address.h"

namespace vrel::guard {

struct Ban {
  enum class Kind { kMark, kAddress };
  Kind kind = Kind::kMark;
  std::optional<std::int64_t> until;  // missing: the ban holds until it is lifted
  std::string mark;                   // kMark: the mark as a digest gives it (not entity-escaped)
  store::AddressRange range;          // kAddress
  bool operator==(const Ban&) const = default;
};

// A line of a bans file that cannot be used.
struct BanProblem {
  std::int64_t line = 0;  // from 1
  std::string what;       // a short sentence without a full stop
};

struct ParsedBans {
  std::vector<Ban> bans;
  std::vector<BanProblem> problems;
};

// Returns the bans of a bans file's text and the lines it could not use. Any bytes are taken.
ParsedBans parseBans(std::string_view text);

// Returns the ban's line as the file holds it, with its line feed. A mark must not hold a line
// feed (digests never do).
std::string banLine(const Ban& ban);

// What a program gets from the file at path: no bans and no error when there is none; when it
// is there and cannot be read, no bans and error "path: cannot be read: <errno's text>". Malformed
// lines are skipped and named in problems.
struct LoadedBans {
  std::vector<Ban> bans;
  std::vector<BanProblem> problems;
  std::string error;
};
LoadedBans loadBans(const std::string& path);

// Rewrites the bans file of the data directory dir under the lock of bans.lock (waiting at most
// wait): every line kept but those naming target's sender, and added (when given) at the end;
// dropped counts the lines taken out. The one writer of the file, for vrelctl and the desk.
// Returns an error line that says whether the bans changed, empty on success.
std::string rewriteBans(std::string_view dir, const Ban& target, const std::optional<Ban>& added,
                        std::uint64_t& dropped, std::chrono::milliseconds wait);

// Returns true when a ban in force at now covers the sender: its address (when known) lies in
// an address ban's range, or its mark (when it gave one) equals a mark ban's.
bool isBanned(const std::vector<Ban>& bans, const std::optional<store::Address>& address,
              const std::optional<std::string_view>& mark, std::int64_t now);

}  // namespace vrel::guard

#endif  // VREL_GUARD_BANS_H_
