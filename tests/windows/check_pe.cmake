# Reads a PE file's export and import tables (objdump -p) and fails, naming what is wrong, when
#   - it imports a compiler runtime DLL (libstdc++, libgcc, winpthread, libssp): what is shipped
#     carries its runtime inside;
#   - it imports a DLL that is neither one of PLATFORM (each of which it must import) nor the
#     operating system's own;
#   - EXPORTS is given and its export table names anything else, or lacks one of them.
#
#   cmake -D OBJDUMP=<objdump> -D FILE=<pe file> [-D "PLATFORM=a.dll;b.dll"] [-D "EXPORTS=f;g"]
#         -P check_pe.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FILE}: objdump -p failed (${status})")
endif()
cmake_path(GET FILE FILENAME name)

# The imports: the "DLL Name:" lines of the import tables.
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
endforeach()

# The exports: the entries of the name pointer table, "[   0] Name", one a line below its title.
set(exports "")
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at GREATER -1)
  string(SUBSTRING "${dump}" ${at} -1 table)
  string(REPLACE ";" "\\;" table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  list(POP_FRONT lines)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*\\[[ 0-9]+\\][ \t]+([^ \t]+)[ \t]*$")
      break()
    endif()
    list(APPEND exports "${CMAKE_MATCH_1}")
  endforeach()
endif()

# The operating system's own DLLs (names compared in lower case, as Windows does).
set(system_dlls kernel32.dll kernelbase.dll ntdll.dll msvcrt.dll ucrtbase.dll advapi32.dll user32.dll
    shell32.dll ole32.dll oleaut32.dll ws2_32.dll mswsock.dll bcrypt.dll crypt32.dll secur32.dll
    shlwapi.dll iphlpapi.dll userenv.dll version.dll dbghelp.dll)
set(runtime_dlls "^(libstdc\\+\\+-[0-9]+|libgcc_s_[a-z0-9]+-[0-9]+|libwinpthread-[0-9]+|libssp-[0-9]+)\\.dll$")

set(faults "")
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "${runtime_dlls}")
    list(APPEND faults "imports the compiler runtime's ${dll}")
  elseif(NOT dll IN_LIST PLATFORM AND NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND faults "imports ${dll}, neither a platform DLL nor the system's")
  endif()
endforeach()
foreach(dll IN LISTS PLATFORM)
  if(NOT dll IN_LIST imports)
    list(APPEND faults "does not import ${dll}")
  endif()
endforeach()
if(DEFINED EXPORTS)
  foreach(symbol IN LISTS exports)
    if(NOT symbol IN_LIST EXPORTS)
      list(APPEND faults "exports ${symbol}")
    endif()
  endforeach()
  foreach(symbol IN LISTS EXPORTS)
    if(NOT symbol IN_LIST exports)
      list(APPEND faults "does not export ${symbol} by that name")
    endif()
  endforeach()
endif()

list(JOIN imports ", " import_text)
message(STATUS "${name} imports: ${import_text}")
if(faults)
  list(LENGTH faults count)
  if(count GREATER 12)
    list(SUBLIST faults 0 12 faults)
    list(APPEND faults "... (${count} in all)")
  endif()
  list(JOIN faults "\n  " fault_text)
  message(FATAL_ERROR "${name}:\n  ${fault_text}")
endif()
