# The include check, as the build runs it, on small planted trees: each tree holds the checkout's
# rooms' rules and one file with one include on its third line; a forbidden include must fail the
# check and be named by file and line, an allowed one must pass.
#
#   cmake -D CHECK=<scripts/check_rooms.cmake> -D SOURCE=<checkout> -D SCRATCH=<scratch folder>
#         -P check_rooms_test.cmake
cmake_minimum_required(VERSION 3.25)

# <name> <file> <include as written> <pass|fail>
set(cases
  "upward_include|framework/kovariantarray.cpp|\"talviklib/talvik.h\"|fail"
  "platform_sees_nothing|platform/kotypes.h|\"framework/kobject.h\"|fail"
  "module_skips_a_room|module/talvikmodule.cpp|\"repcommonlib/addoncomponent.h\"|fail"
  "stand_in_sees_framework|sim/plant/plant.cpp|\"framework/kobject.h\"|fail"
  "stand_in_sees_more_of_pi|sim/plant/plant.h|\"pi/pluginkeys.h\"|fail"
  "module_skips_to_trace|module/talvikmodule.cpp|\"trace/traceengine.h\"|fail"
  "relative_path_into_a_room|talviklib/replybase.cpp|\"../repcommonlib/addoncomponent.h\"|fail"
  "relative_path_within_a_room|sim/models/nodeset.cpp|\"./model.h\"|fail"
  "relative_path_through_a_room|sim/host/cli/main.cpp|\"sim/host/../models/model.h\"|fail"
  "plant_sees_the_host|sim/plant/plant.cpp|\"sim/host/explorer/serve.h\"|fail"
  "plant_sees_the_kit|sim/plant/plant.h|\"sim/host/kit/hostkit.h\"|fail"
  "core_sees_the_plant|sim/kocore/kocore_sim.cpp|\"sim/plant/plant.h\"|fail"
  "models_see_the_plant|sim/models/search.cpp|\"sim/plant/plant.h\"|fail"
  "system_services_see_the_models|sim/sys/places_posix.cpp|\"sim/models/model.h\"|fail"
  "common_sees_the_core|sim/common/simobject.h|\"sim/kocore/kocore_sim.h\"|fail"
  "trace_library_sees_the_core|sim/dasktrace/dasktrace_sim.cpp|\"sim/kocore/kocore_sim.h\"|fail"
  "kit_sees_the_models|sim/host/kit/hostkit.cpp|\"sim/models/model.h\"|fail"
  "kit_sees_the_host|sim/host/kit/hostkit.h|\"sim/host/cli/session.h\"|fail"
  "new_kit_file_sees_the_plant|sim/host/kit/hostcall.cpp|\"sim/plant/plant.h\"|fail"
  "unknown_folder_of_the_stand_ins|sim/host/cli/main.cpp|\"sim/extra/extra.h\"|fail"
  "room_includes_a_test|pi/pluginkeys.cpp|\"tests/common/trace_capture.h\"|fail"
  "angle_brackets_name_a_room|trace/traceengine.h|<talviklib/talvik.h>|fail"
  "downward_include|talviklib/talvik.cpp|\"repcommonlib/addoncomponent.h\"|pass"
  "own_room|trace/tracerecord.h|\"trace/traceengine.h\"|pass"
  "stand_in_sees_the_interfaces|sim/plant/plant.h|\"pi/pi_interfaces.h\"|pass"
  "stand_in_sees_the_platform|sim/host/kit/hostkit.h|\"platform/reporting.h\"|pass"
  "kit_sees_the_core|sim/host/kit/hostcall.cpp|\"sim/kocore/kocore_sim.h\"|pass"
  "host_sees_the_kit|sim/host/cli/session.cpp|\"sim/host/kit/hostkit.h\"|pass"
  "host_sees_the_plant|sim/host/explorer/serve.h|\"sim/plant/plant.h\"|pass"
  "plant_sees_the_foundation|sim/plant/plant.cpp|\"sim/foundation/foundation_sim.h\"|pass"
  "plant_sees_the_models|sim/plant/plant.h|\"sim/models/model.h\"|pass"
  "models_see_the_system_services|sim/models/nodeset.cpp|\"sim/sys/mappedfile.h\"|pass"
  "foundation_sees_the_core|sim/foundation/foundation.cpp|\"sim/kocore/kocore_sim.h\"|pass"
  "core_sees_common|sim/kocore/kocore_sim.cpp|\"sim/common/utf.h\"|pass"
  "standard_header|framework/komap.h|<memory_resource>|pass")

# The rules of the checkout, so that the cases hold the rooms as they are.
file(GLOB rules RELATIVE ${SOURCE} ${SOURCE}/*/room.cmake ${SOURCE}/*/*/room.cmake ${SOURCE}/*/*/*/room.cmake)
if(NOT rules)
  message(FATAL_ERROR "no room.cmake under ${SOURCE}")
endif()

function(plant_rules tree)
  foreach(rule IN LISTS rules)
    file(READ ${SOURCE}/${rule} text)
    file(WRITE ${tree}/${rule} "${text}")
  endforeach()
endfunction()

set(failed "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include)
  list(GET fields 3 expected)
  set(tree ${SCRATCH}/${name})
  file(REMOVE_RECURSE ${tree})
  plant_rules(${tree})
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
# So is a tree without rules.
file(REMOVE_RECURSE ${SCRATCH}/empty ${SCRATCH}/no_rules)
file(MAKE_DIRECTORY ${SCRATCH}/empty)
plant_rules(${SCRATCH}/empty)
file(WRITE ${SCRATCH}/no_rules/framework/komap.cpp "int planted;\n")
foreach(tree empty no_rules)
  execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${SCRATCH}/${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    list(APPEND failed "${tree}: the check passed on a tree without sources or without rules")
  endif()
endforeach()

# A source in a folder that no rule covers is named: its includes would follow no rule.
set(tree ${SCRATCH}/file_of_no_room)
file(REMOVE_RECURSE ${tree})
plant_rules(${tree})
file(WRITE ${tree}/sim/extra/extra.cpp "#include \"platform/kotypes.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${tree} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}${err}" "sim/extra/extra.cpp: belongs to no room" named)
if(result EQUAL 0 OR named EQUAL -1)
  list(APPEND failed "file_of_no_room: expected a failure naming sim/extra/extra.cpp, got exit ${result}:\n${out}${err}")
endif()

# The check as the build runs it: it writes its stamp when it passes, and none when it fails.
set(tree ${SCRATCH}/stamp)
file(REMOVE_RECURSE ${tree})
plant_rules(${tree})
file(WRITE ${tree}/module/talvikmodule.cpp "#include \"talviklib/talvik.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${tree} -D STAMP=${tree}/checked.stamp -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT EXISTS ${tree}/checked.stamp)
  list(APPEND failed "stamp: the passing check wrote no stamp (exit ${result})")
endif()
file(REMOVE ${tree}/checked.stamp)
file(WRITE ${tree}/module/talvikmodule.cpp "#include \"trace/traceengine.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${tree} -D STAMP=${tree}/checked.stamp -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0 OR EXISTS ${tree}/checked.stamp)
  list(APPEND failed "stamp: the failing check passed or wrote its stamp (exit ${result})")
endif()

if(failed)
  string(REPLACE ";" "\n" failed "${failed}")
  message(FATAL_ERROR "${failed}")
endif()
