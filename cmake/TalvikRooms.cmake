# The rooms of the add-on and what each may see.
#
# Every #include names its room ("framework/kobject.h"). A target finds a room's headers only
# through that room's include root: a folder in the build tree that holds a link to the room and
# nothing else. So a target sees exactly the rooms it links, and an include of any other room
# does not compile. The arrows themselves are written where each room is made (talvik_room in its
# CMakeLists.txt); scripts/check_rooms.py checks every include against the same table.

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

# talvik_room(<room> [LINKS <room>...]): the room's sources as the static library <room>, and
# the same sources with live-object accounting as <room>_counted (framework/liveobjects.h says
# why only the tests count). Each sees its own room, the rooms it links and the platform.
function(talvik_room room)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room}/*.cpp)
  talvik_include_root(root ${room} ${room})
  set_property(GLOBAL APPEND PROPERTY TALVIK_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY TALVIK_ROOMS ${room})
  foreach(variant "" _counted)
    add_library(${room}${variant} STATIC ${sources})
    target_include_directories(${room}${variant} PUBLIC ${root})
    set(links ${arg_LINKS})
    list(TRANSFORM links APPEND "${variant}")
    target_link_libraries(${room}${variant} PUBLIC ${links} platform)
  endforeach()
  target_compile_definitions(${room}_counted PUBLIC TALVIK_COUNT_LIVE_OBJECTS=1)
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
