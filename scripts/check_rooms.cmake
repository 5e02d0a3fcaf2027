# Checks every include of the rooms against the rooms' rules (the room.cmake beside each room's
# sources), and names the file and line of each include that breaks them.
#
#   cmake [-D TALVIK_ROOT=<tree>] [-D STAMP=<file>] -P scripts/check_rooms.cmake
#
# TALVIK_ROOT is the tree to check (default: the checkout this script is in); STAMP, a file
# written when the check passes (the build runs this check as a step that every room's library
# waits for, cmake/TalvikRooms.cmake). The build's include paths stop an include of a room a target
# does not link; this check also stops what include paths cannot: an include that reaches a room
# only through another one, a relative path, and an include between the stand-ins' rooms, which
# share one include root.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TALVIK_ROOT)
  cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH TALVIK_ROOT)
endif()
get_filename_component(TALVIK_ROOT "${TALVIK_ROOT}" ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/TalvikRoomRules.cmake)
talvik_load_room_rules(${TALVIK_ROOT})
get_property(rooms GLOBAL PROPERTY TALVIK_RULE_ROOMS)
if(NOT rooms)
  message(FATAL_ERROR "check_rooms: no room.cmake under ${TALVIK_ROOT}")
endif()

# Top folders an include may name: those of the rooms, and the tests, benchmarks and fuzz targets,
# which are no room's to include.
set(room_tops "")
foreach(room IN LISTS rooms)
  get_property(dir GLOBAL PROPERTY TALVIK_RULE_${room}_DIR)
  string(REGEX MATCH "^[^/]*" top "${dir}")
  list(APPEND room_tops ${top})
endforeach()
list(REMOVE_DUPLICATES room_tops)
set(tops ${room_tops} tests bench fuzz)

# The room of a path, remembered: most includes name the same few headers.
function(room_of_cached var path)
  if(NOT DEFINED "room_of/${path}")
    talvik_room_of(found "${path}")
    set("room_of/${path}" "${found}" PARENT_SCOPE)
    set(${var} "${found}" PARENT_SCOPE)
  else()
    set(${var} "${room_of/${path}}" PARENT_SCOPE)
  endif()
endfunction()

set(globs "")
foreach(top IN LISTS room_tops)
  foreach(ext h hpp c cc cpp)
    list(APPEND globs ${TALVIK_ROOT}/${top}/*.${ext})
  endforeach()
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${TALVIK_ROOT} ${globs})
list(SORT files)

set(failures 0)
set(checked 0)
foreach(file IN LISTS files)
  math(EXPR checked "${checked} + 1")
  talvik_room_of(room "${file}")
  if(room STREQUAL "")
    message(NOTICE "${file}: belongs to no room (a room.cmake beside it or above it says which)")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  get_property(sees GLOBAL PROPERTY TALVIK_RULE_${room}_SEES)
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
    if(path MATCHES "(^|/)\\.\\.?(/|$)")
      set(reason "a relative path (write it from the room: \"<room>/...\")")
    elseif(NOT top IN_LIST tops OR NOT path MATCHES "/")
      # A quoted include names its room, so that the arrow can be read from it; <...> is a
      # system or standard header.
      if(quote STREQUAL "\"")
        set(reason "names no room (write it as \"<room>/...\")")
      endif()
    else()
      room_of_cached(target "${path}")
      if(target STREQUAL "")
        set(reason "${path} is no room's to include")
      elseif(NOT target STREQUAL room AND NOT target IN_LIST sees AND NOT path IN_LIST sees)
        string(REPLACE ";" ", " may "${sees}")
        if(may STREQUAL "")
          set(may "nothing else")
        endif()
        get_property(rule_file GLOBAL PROPERTY TALVIK_RULE_${room}_FILE)
        set(reason "${room} may not include ${target} (${rule_file}: ${room} sees ${may})")
      endif()
    endif()
    if(NOT reason STREQUAL "")
      message(NOTICE "${file}:${number}: #include ${spelled}: ${reason}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_rooms: no source files under ${TALVIK_ROOT}")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "check_rooms: ${failures} file(s) or include(s) break the rooms' rules")
endif()
if(DEFINED STAMP)
  file(WRITE ${STAMP} "${checked} files\n")
endif()
message(STATUS "check_rooms: the includes of ${checked} files follow the rooms' rules")
