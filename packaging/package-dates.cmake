# Read by CPack before it makes the packages (CPACK_PROJECT_CONFIG_FILE): dates every file of them
# from the newest entry of the Debian changelog (dpkg-parsechangelog, from dpkg-dev), as Debian's
# own tools do, unless the caller set SOURCE_DATE_EPOCH. The packages then depend on the sources
# alone, not on when they were built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT EXISTS "${CPACK_TALVIK_CHANGELOG}")
    message(FATAL_ERROR "package-dates.cmake: no Debian changelog at ${CPACK_TALVIK_CHANGELOG}; build first")
  endif()
  execute_process(
    COMMAND gzip -dc "${CPACK_TALVIK_CHANGELOG}"
    COMMAND dpkg-parsechangelog -l - -STimestamp
    OUTPUT_VARIABLE _talvik_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _talvik_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "package-dates.cmake: the Debian changelog gives no date ('${_talvik_epoch}')")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${_talvik_epoch}")
endif()
