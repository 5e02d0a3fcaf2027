# The rooms' rules, as the build and the include check both read them.
#
# Each room's rule is written once, in a room.cmake beside its sources:
#
#   talvik_room_rule(<room> [FILES <name pattern>...] [TARGET <target>] [SEES <room or file>...])
#
# <room> is the room's name; its folder is the folder of the rule file. FILES makes the room a
# part of its folder (the files whose names match a pattern, * standing for any run of
# characters); the rest of the folder, and its subfolders, belong to the folder's own room.
# TARGET is the library a stand-in links to use the room. SEES lists what the room's sources may
# include besides their own room: other rooms by name, or single files by their path. A room sees
# only what it names: an include that reaches a room only through another one breaks the rule.
#
# The build (cmake/TalvikRooms.cmake) links each room's targets from its rule and runs the check
# (scripts/check_rooms.cmake) as a step of the build; the check holds every include to the rules.

# talvik_room_rule: called by a room.cmake, with TALVIK_RULE_DIR and TALVIK_RULE_FILE set by the
# loader.
function(talvik_room_rule room)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET" "FILES;SEES")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${TALVIK_RULE_FILE}: talvik_room_rule(${room} ...): cannot read "
                        "'${arg_UNPARSED_ARGUMENTS}${arg_KEYWORDS_MISSING_VALUES}'")
  endif()
  get_property(rooms GLOBAL PROPERTY TALVIK_RULE_ROOMS)
  if(room IN_LIST rooms)
    get_property(first GLOBAL PROPERTY TALVIK_RULE_${room}_FILE)
    message(FATAL_ERROR "${TALVIK_RULE_FILE}: room ${room} is already the rule of ${first}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVIK_RULE_ROOMS ${room})
  set_property(GLOBAL PROPERTY TALVIK_RULE_${room}_DIR "${TALVIK_RULE_DIR}")
  set_property(GLOBAL PROPERTY TALVIK_RULE_${room}_FILE "${TALVIK_RULE_FILE}")
  set_property(GLOBAL PROPERTY TALVIK_RULE_${room}_TARGET "${arg_TARGET}")
  set_property(GLOBAL PROPERTY TALVIK_RULE_${room}_SEES "${arg_SEES}")
  # The name patterns as anchored regular expressions.
  set(patterns "")
  foreach(name IN LISTS arg_FILES)
    string(REPLACE "." "\\." pattern "${name}")
    string(REPLACE "*" "[^/]*" pattern "${pattern}")
    list(APPEND patterns "^${pattern}$")
  endforeach()
  set_property(GLOBAL PROPERTY TALVIK_RULE_${room}_FILES "${patterns}")
endfunction()

# talvik_load_room_rules(<tree>): reads every room.cmake of the tree (in a top folder or up to two below)
# and checks that what each rule sees is a room or a file of one.
function(talvik_load_room_rules tree)
  file(GLOB rule_files ${tree}/*/room.cmake ${tree}/*/*/room.cmake ${tree}/*/*/*/room.cmake)
  list(SORT rule_files)
  foreach(rule_file IN LISTS rule_files)
    file(RELATIVE_PATH TALVIK_RULE_FILE ${tree} ${rule_file})
    cmake_path(GET TALVIK_RULE_FILE PARENT_PATH TALVIK_RULE_DIR)
    include(${rule_file})
  endforeach()
  set_property(GLOBAL PROPERTY TALVIK_RULE_FILES ${rule_files})
  get_property(rooms GLOBAL PROPERTY TALVIK_RULE_ROOMS)
  foreach(room IN LISTS rooms)
    get_property(sees GLOBAL PROPERTY TALVIK_RULE_${room}_SEES)
    get_property(rule_file GLOBAL PROPERTY TALVIK_RULE_${room}_FILE)
    foreach(seen IN LISTS sees)
      if(seen MATCHES "/")
        talvik_room_of(owner "${seen}")
        if(owner STREQUAL "")
          message(FATAL_ERROR "${rule_file}: ${room} sees ${seen}, which is no file of a room")
        endif()
      elseif(NOT seen IN_LIST rooms)
        message(FATAL_ERROR "${rule_file}: ${room} sees ${seen}, which is no room")
      elseif(seen STREQUAL room)
        message(FATAL_ERROR "${rule_file}: ${room} names itself among what it sees")
      endif()
    endforeach()
  endforeach()
endfunction()

# talvik_room_of(<var> <path>): the room that the file <path> (relative to the tree) belongs to, or
# "" for a file of no room: the room of the deepest folder holding it, and within a folder the
# room whose name patterns match it.
function(talvik_room_of var path)
  get_property(rooms GLOBAL PROPERTY TALVIK_RULE_ROOMS)
  set(best "")
  set(best_score -1)
  foreach(room IN LISTS rooms)
    get_property(dir GLOBAL PROPERTY TALVIK_RULE_${room}_DIR)
    string(LENGTH "${dir}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(NOT head STREQUAL "${dir}/")
      continue()
    endif()
    math(EXPR score "${length} * 2")
    get_property(patterns GLOBAL PROPERTY TALVIK_RULE_${room}_FILES)
    if(patterns)
      string(SUBSTRING "${path}" ${length} -1 rest)
      set(matched FALSE)
      foreach(pattern IN LISTS patterns)
        if(rest MATCHES "${pattern}")
          set(matched TRUE)
        endif()
      endforeach()
      if(NOT matched)
        continue()
      endif()
      math(EXPR score "${score} + 1")
    endif()
    if(score GREATER best_score)
      set(best ${room})
      set(best_score ${score})
    endif()
  endforeach()
  set(${var} "${best}" PARENT_SCOPE)
endfunction()
