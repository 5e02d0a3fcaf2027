# The rooms of the add-on and of the stand-ins, and what each may see.
#
# Every #include names its room ("framework/kobject.h"). Each room's rule is written once, in the
# room.cmake beside its sources (cmake/TalvikRoomRules.cmake tells how to read one); the build
# links each room's targets from it, and the include check (scripts/check_rooms.cmake) runs as a
# step of the build that every room's library waits for, so that a forbidden include fails the
# build before anything compiles.
#
# A target of the add-on finds a room's headers only through that room's include root: a folder
# in the build tree that holds a link to the room and nothing else. So it sees the rooms it links
# (and those they link), and an include of any other room does not compile either. The stand-ins
# share one include root (talvik_sim, sim/); the check keeps their rooms apart.

include(${CMAKE_CURRENT_LIST_DIR}/TalvikRoomRules.cmake)
talvik_load_room_rules(${CMAKE_SOURCE_DIR})

set(TALVIK_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# talvik_include_root(<var> <name> <path>...): an include root <name> holding links to the given
# paths of the source tree (folders or single files, relative to the source root); its folder in
# <var>.
function(talvik_include_root var name)
  set(root ${TALVIK_INCLUDE_ROOTS}/${name})
  foreach(path IN LISTS ARGN)
    if(NOT IS_SYMLINK ${root}/${path})
      cmake_path(GET path PARENT_PATH parent)
      file(MAKE_DIRECTORY ${root}/${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endif()
  endforeach()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# The include check as a build step: it runs again when a source or a rule changes, and writes
# its stamp only when every include follows the rules.
get_property(_talvik_rooms GLOBAL PROPERTY TALVIK_RULE_ROOMS)
get_property(_talvik_rule_files GLOBAL PROPERTY TALVIK_RULE_FILES)
set(_talvik_checked_globs "")
foreach(_talvik_room IN LISTS _talvik_rooms)
  get_property(_talvik_dir GLOBAL PROPERTY TALVIK_RULE_${_talvik_room}_DIR)
  string(REGEX MATCH "^[^/]*" _talvik_top "${_talvik_dir}")
  foreach(_talvik_ext h hpp c cc cpp)
    list(APPEND _talvik_checked_globs ${CMAKE_SOURCE_DIR}/${_talvik_top}/*.${_talvik_ext})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _talvik_checked_globs)
file(GLOB_RECURSE _talvik_checked_files CONFIGURE_DEPENDS ${_talvik_checked_globs})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/rooms-checked.stamp
  COMMAND ${CMAKE_COMMAND} -D TALVIK_ROOT=${CMAKE_SOURCE_DIR} -D STAMP=${CMAKE_BINARY_DIR}/rooms-checked.stamp
          -P ${CMAKE_SOURCE_DIR}/scripts/check_rooms.cmake
  DEPENDS ${_talvik_checked_files} ${_talvik_rule_files} ${CMAKE_SOURCE_DIR}/scripts/check_rooms.cmake
          ${CMAKE_CURRENT_LIST_DIR}/TalvikRoomRules.cmake
  COMMENT "Checking the includes against the rooms' rules"
  VERBATIM)
add_custom_target(talvik_rooms_check DEPENDS ${CMAKE_BINARY_DIR}/rooms-checked.stamp)

# talvik_room_sources_check(<target> <room>): fails the configure step when a source of <target>
# is no file of <room> by its rule (a header of a room it sees may be listed for the IDE's sake).
function(talvik_room_sources_check target room)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_property(sees GLOBAL PROPERTY TALVIK_RULE_${room}_SEES)
  get_property(rule_file GLOBAL PROPERTY TALVIK_RULE_${room}_FILE)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_tree)
    if(NOT in_tree OR path MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()  # made by the build
    endif()
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
    talvik_room_of(owner "${path}")
    if(owner STREQUAL room OR (path MATCHES "\\.(h|hpp)$" AND owner IN_LIST sees))
      continue()
    endif()
    message(FATAL_ERROR "${target} is room ${room}, but its source ${path} belongs to room '${owner}' "
                        "(${rule_file} says which files are whose)")
  endforeach()
endfunction()

# talvik_room(<room>): the add-on's room <room> as the static library <room>, and the same sources
# with live-object accounting as <room>_counted (framework/liveobjects.h says why only the tests
# count). Each links the rooms its rule sees (their counted variants for <room>_counted) and the
# platform, and waits for the include check.
function(talvik_room room)
  get_property(sees GLOBAL PROPERTY TALVIK_RULE_${room}_SEES)
  get_property(dir GLOBAL PROPERTY TALVIK_RULE_${room}_DIR)
  if(NOT dir STREQUAL room)
    message(FATAL_ERROR "talvik_room(${room}): no ${room}/room.cmake says what ${room} sees")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room}/*.cpp)
  talvik_include_root(root ${room} ${room})
  set_property(GLOBAL APPEND PROPERTY TALVIK_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY TALVIK_ROOMS ${room})
  set(links ${sees})
  list(REMOVE_ITEM links platform)
  foreach(seen IN LISTS links)
    get_property(seen_dir GLOBAL PROPERTY TALVIK_RULE_${seen}_DIR)
    if(NOT seen_dir STREQUAL seen)
      message(FATAL_ERROR "${room}/room.cmake: ${room} sees ${seen}, which is no room of the add-on")
    endif()
  endforeach()
  foreach(variant "" _counted)
    add_library(${room}${variant} STATIC ${sources})
    target_include_directories(${room}${variant} PUBLIC ${root})
    set(variant_links ${links})
    list(TRANSFORM variant_links APPEND "${variant}")
    target_link_libraries(${room}${variant} PUBLIC ${variant_links} platform)
    add_dependencies(${room}${variant} talvik_rooms_check)
  endforeach()
  target_compile_definitions(${room}_counted PUBLIC TALVIK_COUNT_LIVE_OBJECTS=1)
endfunction()

# talvik_room_target(<target> <room> <PUBLIC|PRIVATE>): <target>, a stand-in of the room <room>,
# links the targets of the rooms its rule sees with the given keyword, and the stand-ins' include
# root (talvik_sim); a platform library keeps that root to itself (PRIVATE), so that the add-on,
# which links it, never sees sim/. It waits for the include check.
function(talvik_room_target target room keyword)
  get_property(sees GLOBAL PROPERTY TALVIK_RULE_${room}_SEES)
  get_property(rule_file GLOBAL PROPERTY TALVIK_RULE_${room}_FILE)
  if(NOT rule_file)
    message(FATAL_ERROR "talvik_room_target(${target} ${room}): no room.cmake defines ${room}")
  endif()
  talvik_room_sources_check(${target} ${room})
  set(links "")
  foreach(seen IN LISTS sees)
    get_property(seen_target GLOBAL PROPERTY TALVIK_RULE_${seen}_TARGET)
    if(seen_target)
      list(APPEND links ${seen_target})
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_libraries(${target} ${keyword} ${links} PRIVATE talvik_sim)
  else()
    target_link_libraries(${target} ${keyword} ${links} talvik_sim)
  endif()
  add_dependencies(${target} talvik_rooms_check)
endfunction()

# platform: the declarations of the platform libraries, and the libraries themselves, linked by
# their file names so that another conforming platform can stand in.
talvik_include_root(platform_root platform platform)
add_library(platform INTERFACE)
target_include_directories(platform INTERFACE ${platform_root})
target_link_libraries(platform INTERFACE KoCore MORVFoundation DASKtrace)

# What the stand-ins in sim/ see of the system: the platform's declarations and the plug-in
# interfaces they implement, nothing else of pi/ and no other room.
talvik_include_root(interfaces_root system-interfaces platform pi/pi_interfaces.h)
add_library(talvik_system_interfaces INTERFACE)
target_include_directories(talvik_system_interfaces INTERFACE ${interfaces_root})
