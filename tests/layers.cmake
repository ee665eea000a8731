# SPDX-License-Identifier: MIT
# The folders' layers, as README's map draws them: common/ includes no other folder of ours,
# store/ only common/, guard/ only store/ and common/, and a program (or tools/) the three and
# itself, never another program. testing/ is the unit tests' helper, open to every folder. The
# tests, benchmarks and fuzz targets may include anything. Run as
# cmake -DSOURCE=... -DPROGRAMS=a,b,... -P layers.cmake; prints every include that breaks a rule.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" programs "${PROGRAMS}")
set(allowed_common common testing)
set(allowed_store common store testing)
set(allowed_guard common store guard testing)
set(checked common store guard ${programs})
# Our folders: a quoted include that starts with one of these names is ours; any other (gtest/,
# benchmark/) is a library's and not checked.
set(ours common store guard testing tests bench fuzz ${programs})

set(broken 0)
foreach(folder IN LISTS checked)
  if(DEFINED allowed_${folder})
    set(allowed ${allowed_${folder}})
  else()
    set(allowed common store guard testing ${folder})
  endif()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE}
       ${SOURCE}/${folder}/*.cc ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.h.in)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "\"([^\"/]+)/([^\"]*)\"")
        continue()
      endif()
      set(target ${CMAKE_MATCH_1})
      if(target IN_LIST ours AND NOT target IN_LIST allowed)
        list(JOIN allowed "/ " shown)
        message("${source} includes ${target}/${CMAKE_MATCH_2}: ${folder}/ includes only ${shown}/")
        math(EXPR broken "${broken} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} includes against the layers")
endif()
