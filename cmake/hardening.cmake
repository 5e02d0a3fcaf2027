# The distribution's hardening flags (Debian's hardening=+all), on every binary of every build:
# stack protector, format checks, full RELRO with immediate binding; FORTIFY only where the code
# is optimised, since the checked functions exist only then (the asan and tsan presets build
# Debug, where glibc would warn on every file). scripts/package-check checks the packaged files.
option(TALVIK_HARDENING "Build with the distribution's hardening flags" ON)
if(TALVIK_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  if(WIN32)
    # A PE file has no RELRO; its counterparts are address space layout randomisation (with
    # relocations kept, 64-bit) and memory that is not executable.
    add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    # MinGW's stack protector and checked functions live in libssp, which the driver links (here
    # statically) only when the link is told of the protector too.
    add_link_options(-fstack-protector-strong)
  else()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
endif()

# Reproducible: what a binary holds does not depend on the folder it was built in, as with
# Debian's reproducible=+fixfilepath: the build folder is mapped to "." in the debug information
# (which the build id is computed over), and the build tree's RUNPATH is relative to $ORIGIN, so
# that its length leaves no trace in the installed file's string table.
add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
