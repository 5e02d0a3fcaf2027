# Installing and packaging.
#
#   cmake --install build/release --prefix PREFIX      the whole tree, relocatable
#   cpack --config build/release/CPackConfig.cmake     the Debian packages talvik and talvik-host
#
# Layout under the prefix (GNU install directories):
#   bin/talvik-host                  the host               (component host)
#   LIBDIR/talvik-host/              the stand-in platform  (component host)
#   LIBDIR/talvik/libtalvik.so       the add-on             (component addon)
#   share/doc/talvik/, share/doc/talvik-host/   README, copyright notices
#
# The add-on links the platform libraries by file name. Installed, its RUNPATH and the host's
# point at the stand-ins relative to $ORIGIN, so the tree works wherever it is unpacked, and
# LD_LIBRARY_PATH still comes first, so that another platform can stand in.

file(RELATIVE_PATH _talvik_platform_from_addon "/${TALVIK_INSTALL_ADDONDIR}" "/${TALVIK_INSTALL_PLATFORMDIR}")
file(RELATIVE_PATH _talvik_platform_from_bin "/${CMAKE_INSTALL_BINDIR}" "/${TALVIK_INSTALL_PLATFORMDIR}")
set_target_properties(talvik PROPERTIES INSTALL_RPATH "$ORIGIN/${_talvik_platform_from_addon}")
set_target_properties(talvik-host PROPERTIES INSTALL_RPATH "$ORIGIN/${_talvik_platform_from_bin}")
set_target_properties(KoCore MORVFoundation DASKtrace PROPERTIES INSTALL_RPATH "$ORIGIN")

set(_talvik_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc")
install(TARGETS talvik LIBRARY DESTINATION "${TALVIK_INSTALL_ADDONDIR}" COMPONENT addon)
install(FILES README.md DESTINATION "${_talvik_docdir}/talvik" COMPONENT addon)
install(FILES packaging/copyright DESTINATION "${_talvik_docdir}/talvik" COMPONENT addon)

install(TARGETS talvik-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT host)
install(TARGETS KoCore MORVFoundation DASKtrace LIBRARY DESTINATION "${TALVIK_INSTALL_PLATFORMDIR}" COMPONENT host)
install(FILES packaging/copyright DESTINATION "${_talvik_docdir}/talvik-host" COMPONENT host)
# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvik)
set(CPACK_PACKAGE_VENDOR "Talvik developers")
set(CPACK_PACKAGE_CONTACT "Talvik developers <talvik@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL addon host)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Stripped as Debian ships binaries; the build id note stays, so --version still names the build.
set(CPACK_STRIP_FILES ON)
# Dependencies on the Debian runtime packages from the binaries themselves (dpkg-shlibdeps, from
# dpkg-dev, which scripts/setup installs). The stand-in platform
# is no Debian package: dpkg-shlibdeps finds it in the build and leaves it to the relation below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")

# The add-on needs a platform: libKoCore.so, libMORVFoundation.so and libDASKtrace.so.4.0 by file
# name. talvik-host provides the stand-ins as the virtual package talvik-platform, which a real
# platform's package could provide as well.
set(CPACK_DEBIAN_ADDON_PACKAGE_NAME talvik)
set(CPACK_DEBIAN_ADDON_PACKAGE_DEPENDS "talvik-platform")
string(CONCAT CPACK_COMPONENT_ADDON_DESCRIPTION
       "reporting add-on for plant hierarchies\n"
       "libtalvik.so, the module the reporting service loads to read the plant's object\n"
       "hierarchies (method 1: the first view's nodes; method 2: a node's children).")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME talvik-host)
set(CPACK_DEBIAN_HOST_PACKAGE_PROVIDES "talvik-platform")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "talvik")
string(CONCAT CPACK_COMPONENT_HOST_DESCRIPTION
       "reporting host and stand-in platform for the talvik add-on\n"
       "talvik-host loads the add-on beside a simulated plant and calls its methods as the\n"
       "reporting service does (hierarchy, children, tree, serve); with it come the stand-in\n"
       "platform libraries the add-on links.")
include(CPack)
