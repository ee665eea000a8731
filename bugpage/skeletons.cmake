# SPDX-License-Identifier: MIT
# Writes OUT, the header of the pages that bugpage fills: site/pages/bugview.html (BUGVIEW) and
# index.html (INDEX) as string constants, so that the server-made pages are the pages the
# scripts fill, byte for byte around what is filled in. Run as
# cmake -DBUGVIEW=... -DINDEX=... -DOUT=... -P skeletons.cmake
file(READ ${BUGVIEW} bugview)
file(READ ${INDEX} index)
foreach(page bugview index)
  if(${page} MATCHES "\\)vrelpage\"")
    message(FATAL_ERROR "${page}.html holds the end of the raw string that carries it")
  endif()
endforeach()
file(WRITE ${OUT}.new "// Made from site/pages/ by bugpage/skeletons.cmake: the pages that bugpage fills.
#ifndef VREL_BUGPAGE_SKELETONS_H_
#define VREL_BUGPAGE_SKELETONS_H_

#include <string_view>

namespace vrel::bugpage {

inline constexpr std::string_view kBugSkeleton = R\"vrelpage(${bugview})vrelpage\";

inline constexpr std::string_view kListSkeleton = R\"vrelpage(${index})vrelpage\";

}  // namespace vrel::bugpage

#endif  // VREL_BUGPAGE_SKELETONS_H_
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
