# Checks every include between the rooms against the arrows the layering allows, and names the
# file and line of each include that breaks them.
#
#   cmake [-D TALVIK_ROOT=<tree>] -P scripts/check_rooms.cmake
#
# TALVIK_ROOT is the tree to check (default: the checkout this script is in). The build enforces
# the same arrows, as far as include paths can: a room's target sees only the rooms it links
# (cmake/TalvikRooms.cmake). This check also catches what include paths cannot tell apart: an
# arrow that reaches a room only through another one, a relative path into another room, and a
# stand-in that uses more of pi/ than the plug-in interfaces.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TALVIK_ROOT)
  cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH TALVIK_ROOT)
endif()
get_filename_component(TALVIK_ROOT "${TALVIK_ROOT}" ABSOLUTE)

# What each room may include besides itself: a room (all of it) or one file of a room. The add-on
# is layered bottom to top platform, framework, trace, pi, repcommonlib, talviklib; the module
# builds on the hierarchy add-on it serves and on the component frame. The stand-ins (sim/) see the
# system only through the platform's declarations and the plug-in interfaces they implement.
set(allowed_platform "")
set(allowed_framework platform)
set(allowed_trace framework platform)
set(allowed_pi trace framework platform)
set(allowed_repcommonlib pi trace framework platform)
set(allowed_talviklib repcommonlib pi trace framework platform)
set(allowed_module talviklib framework platform)
set(allowed_sim platform pi/pi_interfaces.h)
set(rooms platform framework trace pi repcommonlib talviklib module sim)
# Top folders an include may name; tests, benchmarks and fuzz targets are no room's to include.
set(tops ${rooms} tests bench fuzz)

set(failures 0)
set(checked 0)
foreach(room IN LISTS rooms)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${TALVIK_ROOT}
       ${TALVIK_ROOT}/${room}/*.h ${TALVIK_ROOT}/${room}/*.hpp ${TALVIK_ROOT}/${room}/*.c
       ${TALVIK_ROOT}/${room}/*.cc ${TALVIK_ROOT}/${room}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(READ ${TALVIK_ROOT}/${file} text)
    # One list element per line: take out what a CMake list would read as structure.
    string(REGEX REPLACE "[][;\\\\]" " " text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)([\">])")
        continue()
      endif()
      set(quote "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_2}")
      set(spelled "${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
      string(REGEX MATCH "^[^/]*" top "${path}")
      set(reason "")
      if(NOT top IN_LIST tops OR NOT path MATCHES "/")
        # A quoted include names its room, so that the arrow can be read from it; <...> is a
        # system or standard header.
        if(quote STREQUAL "\"")
          set(reason "names no room (write it as \"<room>/...\")")
        endif()
      elseif(NOT top STREQUAL room AND NOT top IN_LIST allowed_${room} AND NOT path IN_LIST allowed_${room})
        string(REPLACE ";" ", " may "${allowed_${room}}")
        if(may STREQUAL "")
          set(may "nothing else")
        endif()
        set(reason "${room} may not include ${top}/ (${room} may include: ${may})")
      endif()
      if(NOT reason STREQUAL "")
        message(NOTICE "${file}:${number}: #include ${spelled}: ${reason}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_rooms: no source files under ${TALVIK_ROOT}")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "check_rooms: ${failures} include(s) break the rooms' arrows")
endif()
message(STATUS "check_rooms: the includes of ${checked} files follow the rooms' arrows")
