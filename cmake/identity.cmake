# Who the project is, for every build (the host's --version and --help, the packages of either
# system).

# Where the project lives and where it takes its issues: the packages' Homepage field and their
# copyright files' Source, and the manual page's REPORTING BUGS. Set them to the real addresses
# when publishing packages.
set(TALVIK_HOMEPAGE "https://example.org/talvik" CACHE STRING "The project's home page (https URL)")
set(TALVIK_BUG_URL "https://example.org/talvik/issues" CACHE STRING "Where users report faults (https URL)")
foreach(_talvik_url TALVIK_HOMEPAGE TALVIK_BUG_URL)
  if(NOT ${_talvik_url} MATCHES "^https://[^ /]+\\.[^ /]+(/[^ ]*)?$")
    message(FATAL_ERROR "${_talvik_url} is '${${_talvik_url}}', not an https:// URL")
  endif()
endforeach()
# The holders of the project's copyright and its years: the copyright files and the manual page.
set(TALVIK_COPYRIGHT "2026-2027 the Talvik developers")
# The host's --version and --help say them too.
target_compile_definitions(talvik-host PRIVATE TALVIK_COPYRIGHT="${TALVIK_COPYRIGHT}" TALVIK_BUG_URL="${TALVIK_BUG_URL}")
