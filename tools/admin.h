// SPDX-License-Identifier: MIT
// The admin tool's commands on a data directory: make it, file a new bug, expire old captchas
// (admin.cc), and check what the programs rely on (check.cc).
//
// Each command takes the data directory's path as given on the command line and hands back its
// exit status and the texts it prints; nothing is printed here. Messages name the file (the
// directory's path joined with the file's name inside it) and the reason.
#ifndef VREL_TOOLS_ADMIN_H_
#define VREL_TOOLS_ADMIN_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::admin {

// Exit statuses: all went well; problems found or a step failed; the command was used wrongly.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// What a command gives back.
struct Outcome {
  int status = kOk;
  // For standard output.
  std::string out;
  // For standard error.
  std::string err;
};

// Makes the data directory dir with bugs/, captchas/, bugs/lastbug holding 0, and the two word
// lists with the given bytes. What already exists is kept as it is: no file is overwritten.
// Prints nothing when all went well.
Outcome init(std::string_view dir, std::string_view adjectives, std::string_view nouns);

// Files a new bug with the six-line header given through store::fileBug (store/newbug.h), which
// takes the next id and puts the bug file and bugs/lastbug in place durably. Prints the new id
// and a line feed.
Outcome newBug(std::string_view dir, std::string_view header);

// Removes the captcha pictures (*.png), answer files (*.txt) and temporary answer files (left by
// captcha runs that ended early) in captchas/ that were last changed more than olderThan seconds
// before now (seconds since 1970). Other files, directories and symbolic links are left alone,
// and so is a file that is already gone. Prints nothing when all went well.
Outcome sweep(std::string_view dir, std::int64_t olderThan, std::int64_t now);

// Checks the word lists against the six rules of the captcha generator, that captchas/ is there,
// bugs/lastbug, every bug file from 1 up to it (checkBugText in tools/bugtext.h) and the names
// in bugs/; prints one line per problem ("file:line: what", or "file: what" for the whole
// file). Status kOk only when there is none.
Outcome check(std::string_view dir);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_ADMIN_H_
