# The include check on small planted trees: each case is one file with one include on its third
# line; a forbidden one must fail the check and be named by file and line, an allowed one must pass.
#
#   cmake -D CHECK=<scripts/check_rooms.cmake> -D SCRATCH=<scratch folder> -P check_rooms_test.cmake
cmake_minimum_required(VERSION 3.25)

# <name> <file> <include as written> <pass|fail>
set(cases
  "upward_include|framework/koarray.cpp|\"talviklib/talvik.h\"|fail"
  "platform_sees_nothing|platform/kotypes.h|\"framework/kobject.h\"|fail"
  "module_skips_a_room|module/talvikmodule.cpp|\"repcommonlib/addoncomponent.h\"|fail"
  "stand_in_sees_framework|sim/plant/plant.cpp|\"framework/kobject.h\"|fail"
  "stand_in_sees_more_of_pi|sim/plant/plant.h|\"pi/pluginkeys.h\"|fail"
  "relative_path_into_a_room|talviklib/replybase.cpp|\"../repcommonlib/addoncomponent.h\"|fail"
  "room_includes_a_test|pi/pluginkeys.cpp|\"tests/common/trace_capture.h\"|fail"
  "angle_brackets_name_a_room|trace/traceengine.h|<talviklib/talvik.h>|fail"
  "downward_include|talviklib/talvik.cpp|\"repcommonlib/addoncomponent.h\"|pass"
  "own_room|trace/tracerecord.h|\"trace/traceengine.h\"|pass"
  "stand_in_sees_the_interfaces|sim/plant/plant.h|\"pi/pi_interfaces.h\"|pass"
  "stand_in_sees_the_platform|sim/host/hostkit.h|\"platform/reporting.h\"|pass"
  "standard_header|framework/komap.h|<memory_resource>|pass")

set(failed "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include)
  list(GET fields 3 expected)
  set(tree ${SCRATCH}/${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${file} "// A planted file.\n\n#include ${include}\n\nint planted;\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${file}:3: #include ${include}" named)
  if(expected STREQUAL "fail" AND (result EQUAL 0 OR named EQUAL -1))
    list(APPEND failed "${name}: expected a failure naming ${file}:3, got exit ${result}:\n${out}${err}")
  elseif(expected STREQUAL "pass" AND NOT result EQUAL 0)
    list(APPEND failed "${name}: expected the check to pass, got exit ${result}:\n${out}${err}")
  endif()
endforeach()

# A tree with nothing to check is an error, not a pass: a wrong TALVIK_ROOT must not look green.
file(REMOVE_RECURSE ${SCRATCH}/empty)
file(MAKE_DIRECTORY ${SCRATCH}/empty)
execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${SCRATCH}/empty -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  list(APPEND failed "empty_tree: the check passed on a tree without sources")
endif()

if(failed)
  string(REPLACE ";" "\n" failed "${failed}")
  message(FATAL_ERROR "${failed}")
endif()
