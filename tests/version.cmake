# SPDX-License-Identifier: MIT
# The release is set once, in the top CMakeLists.txt; the Debian changelog and the manual page
# repeat it and must agree. Run as cmake -DVERSION=... -DSOURCE=... -P version.cmake.
file(STRINGS ${SOURCE}/debian/changelog first LIMIT_COUNT 1)
if(NOT first MATCHES "^vrel \\(${VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog begins '${first}', not version ${VERSION}")
endif()
file(STRINGS ${SOURCE}/tools/vrelctl.1 title REGEX "^\\.TH ")
if(NOT title MATCHES "\"vrel ${VERSION}\"")
  message(FATAL_ERROR "tools/vrelctl.1 has '${title}', not \"vrel ${VERSION}\"")
endif()
