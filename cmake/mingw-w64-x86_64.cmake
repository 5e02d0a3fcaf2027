# Cross build for Windows x64 with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the posix
# thread model, so that std::thread and std::mutex work), tests run under Wine.
#
#   cmake --preset windows     (CMakePresets.json names this file; scripts/setup windows first)
#
# The target's libraries come from the compiler's own tree (<prefix>/x86_64-w64-mingw32, where
# libz-mingw-w64-dev puts zlib) and from TALVIK_WINDOWS_DEPS, the folder scripts/setup windows
# fills (GoogleTest and pugixml built for the target, an include folder that holds only a link to
# the system's Boost headers). TALVIK_WINE names the Wine loader when it is not found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALVIK_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(TALVIK_MINGW_CXX ${TALVIK_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(TALVIK_MINGW_CC ${TALVIK_MINGW_TRIPLET}-gcc-posix REQUIRED)
set(CMAKE_C_COMPILER ${TALVIK_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TALVIK_MINGW_CXX})
find_program(CMAKE_RC_COMPILER ${TALVIK_MINGW_TRIPLET}-windres)
find_program(TALVIK_MINGW_OBJDUMP ${TALVIK_MINGW_TRIPLET}-objdump)

# The compiler's tree: <prefix>/bin/<compiler> next to <prefix>/<triplet>.
cmake_path(GET TALVIK_MINGW_CXX PARENT_PATH _talvik_mingw_bin)
cmake_path(GET _talvik_mingw_bin PARENT_PATH _talvik_mingw_prefix)
set(TALVIK_WINDOWS_DEPS "" CACHE PATH "Libraries built for the target by scripts/setup windows")
set(CMAKE_FIND_ROOT_PATH ${_talvik_mingw_prefix}/${TALVIK_MINGW_TRIPLET} ${TALVIK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs what the build made: the tests through ctest, and GoogleTest's listing of the tests at
# build time. Debian's wine64 keeps its loader in <prefix>/lib/wine. The build's own Wine prefix
# (made at configure time, below) keeps the user's ~/.wine out of it; WINEDEBUG=-all keeps Wine's
# own messages out of the tests' output.
find_program(TALVIK_WINE NAMES wine64 wine HINTS ${_talvik_mingw_prefix}/lib/wine)
find_program(TALVIK_WINESERVER NAMES wineserver64 wineserver HINTS ${_talvik_mingw_prefix}/lib/wine)
