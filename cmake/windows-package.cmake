# The Windows build's package: a ZIP for the runtime with talvik.dll and its README.
#
#   cpack --config build/windows/CPackConfig.cmake      talvik-VERSION-windows-x64.zip
#
# The DLL needs nothing beside it but the platform's own DLLs, so the ZIP holds no other binary.
install(TARGETS talvik RUNTIME DESTINATION . COMPONENT addon)
install(FILES packaging/README.windows.txt DESTINATION . RENAME README.txt COMPONENT addon)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT addon)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME talvik)
set(CPACK_PACKAGE_VENDOR "Talvik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME talvik-${PROJECT_VERSION}-windows-x64)
set(CPACK_COMPONENTS_ALL addon)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The debug information stays in the build tree; the packaged DLL is stripped.
set(CPACK_STRIP_FILES ON)
include(CPack)
