# SPDX-License-Identifier: MIT
# Writes OUT, a C++ source that defines vrel::admin::kShippedAdjectives and kShippedNouns with the
# bytes of the files ADJ and NOUNS. Run as cmake -DADJ=... -DNOUNS=... -DOUT=... -P embed.cmake.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " chars "${chars}")
  set(${var} "${chars}" PARENT_SCOPE)
endfunction()

bytes_of(${ADJ} adjectives)
bytes_of(${NOUNS} nouns)
file(WRITE ${OUT}.tmp "// Generated from the shipped word lists by tools/embed.cmake.
#include \"tools/shipped_lists.h\"

namespace vrel::admin {
namespace {

const char kAdjectiveBytes[] = {
    ${adjectives}};
const char kNounBytes[] = {
    ${nouns}};

}  // namespace

const std::string_view kShippedAdjectives(kAdjectiveBytes, sizeof kAdjectiveBytes);
const std::string_view kShippedNouns(kNounBytes, sizeof kNounBytes);

}  // namespace vrel::admin
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
