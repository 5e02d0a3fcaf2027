# Makes the ZIPs into a scratch folder and checks what they hold: the runtime's exactly talvik.dll,
# its README and the licence, the DLL (stripped, as shipped) still exporting the module's three
# functions and importing nothing but the platform and the system; the host's the host, the
# stand-ins, the add-on, README and licence.
#
#   cmake -D CPACK=<cpack> -D CONFIG=<CPackConfig.cmake> -D SCRATCH=<folder> -D OBJDUMP=<objdump>
#         -D "PLATFORM=a.dll;b.dll" -D CHECK_PE=<check_pe.cmake> -P check_package.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}")
endif()
file(GLOB zips ${SCRATCH}/talvik-[0-9]*-windows-x64.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} ZIPs named talvik-VERSION-windows-x64.zip in ${SCRATCH}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zips} DESTINATION ${SCRATCH}/unpacked)
file(GLOB_RECURSE held RELATIVE ${SCRATCH}/unpacked ${SCRATCH}/unpacked/*)
list(SORT held)
if(NOT held STREQUAL "LICENSE.txt;README.txt;talvik.dll")
  message(FATAL_ERROR "the ZIP holds '${held}', not LICENSE.txt, README.txt and talvik.dll")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -D OBJDUMP=${OBJDUMP} -D FILE=${SCRATCH}/unpacked/talvik.dll
                        "-D PLATFORM=${PLATFORM}" "-D EXPORTS=KoInitModule;KoExitModule;KoCreateInstanceModule"
                        -P ${CHECK_PE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the packaged talvik.dll:\n${out}")
endif()
message(STATUS "${zips}: ${held}")

# The host's ZIP: the host, the stand-ins and the add-on, each carrying its runtime.
file(GLOB hosts ${SCRATCH}/talvik-host-*-windows-x64.zip)
list(LENGTH hosts count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} ZIPs named talvik-host-VERSION-windows-x64.zip in ${SCRATCH}")
endif()
file(MAKE_DIRECTORY ${SCRATCH}/host)
file(ARCHIVE_EXTRACT INPUT ${hosts} DESTINATION ${SCRATCH}/host)
file(GLOB_RECURSE held RELATIVE ${SCRATCH}/host ${SCRATCH}/host/*)
list(SORT held)
set(expected DASKtrace.4.0.dll KoCore.dll LICENSE.txt MORVFoundation.dll README.txt talvik-host.exe talvik.dll)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the host's ZIP holds '${held}', not '${expected}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -D OBJDUMP=${OBJDUMP} -D FILE=${SCRATCH}/host/talvik-host.exe
                        "-D PLATFORM=${PLATFORM}" -P ${CHECK_PE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the packaged talvik-host.exe:\n${out}")
endif()
message(STATUS "${hosts}: ${held}")
