# The Windows build's packages, two ZIPs (CPack):
#
#   cpack --config build/windows/CPackConfig.cmake
#     talvik-VERSION-windows-x64.zip        for the runtime: talvik.dll and its README
#     talvik-host-VERSION-windows-x64.zip   the reporting host: talvik-host.exe (the explorer's
#                                           page built in), the stand-in platform DLLs and the add-on
#
# Every binary carries its compiler runtime, so neither ZIP holds any other DLL.
install(TARGETS talvik RUNTIME DESTINATION . COMPONENT addon)
install(FILES packaging/README.windows.txt DESTINATION . RENAME README.txt COMPONENT addon)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT addon)

install(TARGETS talvik-host KoCore MORVFoundation DASKtrace talvik RUNTIME DESTINATION . COMPONENT host)
install(FILES packaging/README.windows-host.txt DESTINATION . RENAME README.txt COMPONENT host)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT host)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME talvik)
set(CPACK_PACKAGE_VENDOR "Talvik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL addon host)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_ADDON_FILE_NAME talvik-${PROJECT_VERSION}-windows-x64)
set(CPACK_ARCHIVE_HOST_FILE_NAME talvik-host-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The debug information stays in the build tree; the packaged binaries are stripped.
set(CPACK_STRIP_FILES ON)
include(CPack)
