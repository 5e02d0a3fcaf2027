# What the Windows build (cmake/mingw-w64-x86_64.cmake, the windows preset) does differently from
# the Linux one; the top CMakeLists.txt includes it before any target is made.
#
# No compiler runtime DLL goes beside what is shipped: the C++ runtime, libgcc (and its unwinder)
# and winpthread are linked into every binary (-static), so that a runtime built with another
# compiler loads the add-on as it is. A DLL keeps what it takes from archives out of its exports
# (the runtime's, the C library's additions, winpthread's, which Debian names libpthread.a): one
# that exported them would make the next DLL linking it find _Unwind_Resume or pthread_mutex_lock
# twice. A DLL's own exports come from its own objects.
add_link_options(-static -Wl,--exclude-libs,ALL)
# A build id in every binary (a CodeView record, sim/sys/build_id_windows.cpp reads it): the host
# reports it and the explorer's ETags are made of it.
add_link_options(-Wl,--build-id=sha1)
# Resources (a program's manifest) compiled by the toolchain's windres.
enable_language(RC)
# zlib too: libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
# The parts of Windows the sources use: Windows 10's API (Asio asks for the version), no min/max
# macros, no rarely used headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The C99 printf family of MinGW (%zu, %lld; a print that does not fit says how long it would have
# been), which the format checks then check against, as on Linux.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# GCC for PE files ignores the visibility attribute the sources give their exports (a DLL exports
# what its module definition, or the linker's export of its own symbols, says) and warns about it.
add_compile_options(-Wno-attributes)

# The tests and GoogleTest's listing of them run under Wine, in a Wine prefix of this build tree
# made at configure time (its first start takes seconds; made at once, the tests that list
# themselves in parallel during the build do not race to make it).
# cmake/wine-run keeps one Wine server up while they run.
if(NOT TALVIK_WINE OR NOT TALVIK_WINESERVER)
  message(FATAL_ERROR "No Wine (wine64, wineserver) found: run scripts/setup windows, or set TALVIK_WINE "
                      "and TALVIK_WINESERVER")
endif()
set(TALVIK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(TALVIK_WINE_ENV WINEPREFIX=${TALVIK_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${TALVIK_WINE_ENV} ${CMAKE_SOURCE_DIR}/cmake/wine-run
    ${TALVIK_WINE} ${TALVIK_WINESERVER})
if(NOT EXISTS ${TALVIK_WINEPREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${TALVIK_WINEPREFIX}")
  # Wine itself, not cmake/wine-run: the prefix is written when its first server goes, and a
  # server kept for the tests would hold this step for a minute.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${TALVIK_WINE_ENV} ${TALVIK_WINE} wineboot --init
                  RESULT_VARIABLE _talvik_wineboot OUTPUT_QUIET ERROR_QUIET)
  if(NOT _talvik_wineboot EQUAL 0 OR NOT EXISTS ${TALVIK_WINEPREFIX}/system.reg)
    message(FATAL_ERROR "wineboot --init failed (${_talvik_wineboot}) in ${TALVIK_WINEPREFIX}")
  endif()
endif()

# The same as one program, for the tests that start the host themselves (the explorer's API).
set(TALVIK_WINE_RUNNER ${CMAKE_BINARY_DIR}/wine-run-host)
list(JOIN TALVIK_WINE_ENV " " _talvik_wine_env_text)
file(WRITE ${TALVIK_WINE_RUNNER}
     "#!/bin/sh\n# Made by cmake/windows.cmake: runs a program of this build under Wine.\n"
     "exec env ${_talvik_wine_env_text} '${CMAKE_SOURCE_DIR}/cmake/wine-run' '${TALVIK_WINE}' '${TALVIK_WINESERVER}' \"$@\"\n")
file(CHMOD ${TALVIK_WINE_RUNNER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
