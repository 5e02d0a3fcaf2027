# Installing and packaging.
#
#   cmake --install build/release --prefix PREFIX      the whole tree, relocatable (no models)
#   cpack --config build/release/CPackConfig.cmake     the Debian packages talvik, talvik-host and
#                                                      talvik-models (scripts/package-check)
#
# Layout under the prefix (GNU install directories):
#   bin/talvik-host                        the host                 (component host)
#   LIBDIR/talvik-host/                    the stand-in platform    (component host)
#   share/man/man1/talvik-host.1.gz        its manual page          (component host)
#   share/bash-completion/completions/talvik-host                   (component host)
#   LIBDIR/talvik/libtalvik.so             the add-on               (component addon)
#   share/talvik-models/nodesets/          the published models     (component models, only
#                                          when asked for: it is made from the npm package)
#   share/doc/PACKAGE/                     README, changelog, copyright notices
#
# The add-on links the platform libraries by file name. Installed, its RUNPATH and the host's
# point at the stand-ins relative to $ORIGIN, so the tree works wherever it is unpacked, and
# LD_LIBRARY_PATH still comes first, so that another platform can stand in. The host finds the
# models in share/talvik-models/nodesets relative to its own folder, after the models cache.

file(RELATIVE_PATH _talvik_platform_from_addon "/${TALVIK_INSTALL_ADDONDIR}" "/${TALVIK_INSTALL_PLATFORMDIR}")
file(RELATIVE_PATH _talvik_platform_from_bin "/${CMAKE_INSTALL_BINDIR}" "/${TALVIK_INSTALL_PLATFORMDIR}")
set_target_properties(talvik PROPERTIES INSTALL_RPATH "$ORIGIN/${_talvik_platform_from_addon}")
set_target_properties(talvik-host PROPERTIES INSTALL_RPATH "$ORIGIN/${_talvik_platform_from_bin}")
set_target_properties(KoCore MORVFoundation DASKtrace PROPERTIES INSTALL_RPATH "$ORIGIN")

set(TALVIK_INSTALL_MODELSDIR "${CMAKE_INSTALL_DATADIR}/talvik-models")
file(RELATIVE_PATH _talvik_models_from_bin "/${CMAKE_INSTALL_BINDIR}" "/${TALVIK_INSTALL_MODELSDIR}/nodesets")
target_compile_definitions(simmodels PRIVATE TALVIK_INSTALLED_MODELS="${_talvik_models_from_bin}")

# Who answers for the packages: their Maintainer field, the changelog's signature, the copyright
# files' contact. Set it to a real address when publishing packages.
set(TALVIK_PACKAGE_MAINTAINER "Talvik developers <talvik-developers@example.org>"
    CACHE STRING "Maintainer of the Debian packages, as NAME <ADDRESS>")
if(NOT TALVIK_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "TALVIK_PACKAGE_MAINTAINER is '${TALVIK_PACKAGE_MAINTAINER}', not NAME <USER@DOMAIN>")
endif()

# ---- What the packages carry besides the binaries, made at build time ----
# The Debian changelog from CHANGELOG.md; the manual page from the built host's --help
# (help2man); the bash completion from the same help. The models are staged only when a package
# is made (packaging/stage-models, below).
set(_talvik_pkgdir "${CMAKE_BINARY_DIR}/packaging")
set(_talvik_changelog "${_talvik_pkgdir}/changelog.gz")
set(_talvik_manpage "${_talvik_pkgdir}/talvik-host.1.gz")
set(TALVIK_COMPLETION "${_talvik_pkgdir}/talvik-host.bash-completion"
    CACHE INTERNAL "The bash completion of talvik-host, made at build time")
file(MAKE_DIRECTORY "${_talvik_pkgdir}")
file(STRINGS scripts/models-package _talvik_npm REGEX "^(name|version)=")
string(REGEX REPLACE ".*name=([^;]*).*" "\\1" TALVIK_MODELS_NPM_NAME "${_talvik_npm}")
string(REGEX REPLACE ".*version=([^;]*).*" "\\1" TALVIK_MODELS_NPM_VERSION "${_talvik_npm}")
# One copyright file per package, each with what that package holds.
foreach(_talvik_package addon host models)
  configure_file(packaging/copyright.${_talvik_package}.in "${_talvik_pkgdir}/copyright.${_talvik_package}" @ONLY)
endforeach()

add_custom_command(
  OUTPUT "${_talvik_changelog}"
  COMMAND "${PROJECT_SOURCE_DIR}/packaging/debian-changelog" "${PROJECT_SOURCE_DIR}/CHANGELOG.md" talvik
          "${TALVIK_PACKAGE_MAINTAINER}" "${_talvik_changelog}"
  DEPENDS CHANGELOG.md packaging/debian-changelog
  COMMENT "Making the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_command(
  OUTPUT "${TALVIK_COMPLETION}"
  COMMAND "${PROJECT_SOURCE_DIR}/packaging/make-completion" "$<TARGET_FILE:talvik-host>" "${TALVIK_COMPLETION}"
  DEPENDS talvik-host packaging/make-completion
  COMMENT "Making the bash completion of talvik-host from its --help"
  VERBATIM)
set(_talvik_package_files "${_talvik_changelog}" "${TALVIK_COMPLETION}")

# The date of the newest release in CHANGELOG.md dates the manual page, so that a build makes the
# same page from the same sources.
file(STRINGS CHANGELOG.md _talvik_release REGEX "^## [0-9]" LIMIT_COUNT 1)
string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" _talvik_release_date "${_talvik_release}")
if(NOT _talvik_release MATCHES "^## ${PROJECT_VERSION} - ")
  message(FATAL_ERROR "CHANGELOG.md begins with '${_talvik_release}', not a section for ${PROJECT_VERSION}")
endif()
find_program(TALVIK_HELP2MAN help2man)
if(TALVIK_HELP2MAN)
  add_custom_command(
    OUTPUT "${_talvik_manpage}"
    COMMAND "${PROJECT_SOURCE_DIR}/packaging/make-manpage" "$<TARGET_FILE:talvik-host>" "${PROJECT_VERSION}"
            "${_talvik_release_date}" "${PROJECT_SOURCE_DIR}/packaging/talvik-host.h2m"
            "${PROJECT_SOURCE_DIR}/packaging/README.user.md" "${TALVIK_BUG_URL}" "${TALVIK_COPYRIGHT}" "${_talvik_manpage}"
    DEPENDS talvik-host packaging/make-manpage packaging/talvik-host.h2m packaging/readme-examples
            packaging/README.user.md
    COMMENT "Making the manual page talvik-host(1) from its --help"
    VERBATIM)
  list(APPEND _talvik_package_files "${_talvik_manpage}")
else()
  message(STATUS "help2man not found: no manual page (scripts/setup installs it)")
endif()
add_custom_target(talvik_package_files ALL DEPENDS ${_talvik_package_files})

# ---- Installed files ----
set(_talvik_docdir "${CMAKE_INSTALL_DATADIR}/doc")
install(TARGETS talvik LIBRARY DESTINATION "${TALVIK_INSTALL_ADDONDIR}" COMPONENT addon)
install(FILES packaging/README.user.md DESTINATION "${_talvik_docdir}/talvik" RENAME README.md COMPONENT addon)
install(FILES "${_talvik_pkgdir}/copyright.addon" DESTINATION "${_talvik_docdir}/talvik" RENAME copyright
        COMPONENT addon)
install(FILES "${_talvik_changelog}" DESTINATION "${_talvik_docdir}/talvik" COMPONENT addon)

install(TARGETS talvik-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT host)
install(TARGETS KoCore MORVFoundation DASKtrace LIBRARY DESTINATION "${TALVIK_INSTALL_PLATFORMDIR}" COMPONENT host)
install(FILES packaging/README.user.md DESTINATION "${_talvik_docdir}/talvik-host" RENAME README.md COMPONENT host)
install(FILES "${_talvik_pkgdir}/copyright.host" DESTINATION "${_talvik_docdir}/talvik-host" RENAME copyright
        COMPONENT host)
install(FILES "${_talvik_changelog}" DESTINATION "${_talvik_docdir}/talvik-host" COMPONENT host)
if(TALVIK_HELP2MAN)
  install(FILES "${_talvik_manpage}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT host)
endif()
# Where bash-completion loads a command's completion from when it is first asked for.
install(FILES "${TALVIK_COMPLETION}" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME talvik-host COMPONENT host)

# The models: staged from the npm tarball when they are installed, which a plain
# cmake --install does not do (EXCLUDE_FROM_ALL); cpack and --component models do.
install(CODE "execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/packaging/stage-models\"
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALVIK_INSTALL_MODELSDIR}\" COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT models EXCLUDE_FROM_ALL)
install(FILES "${_talvik_pkgdir}/copyright.models" DESTINATION "${_talvik_docdir}/talvik-models" RENAME copyright
        COMPONENT models EXCLUDE_FROM_ALL)
install(FILES "${_talvik_changelog}" DESTINATION "${_talvik_docdir}/talvik-models" COMPONENT models
        EXCLUDE_FROM_ALL)

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvik)
set(CPACK_PACKAGE_VENDOR "Talvik developers")
set(CPACK_PACKAGE_CONTACT "${TALVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL addon host models)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SOURCE talvik)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TALVIK_HOMEPAGE}")
# The packages' files are dated from the newest entry of their Debian changelog, not from the
# build, so that two builds of one commit make identical packages (packaging/package-dates.cmake
# sets SOURCE_DATE_EPOCH for CPack when the caller has not).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/package-dates.cmake")
set(CPACK_TALVIK_CHANGELOG "${_talvik_changelog}")
# Stripped as Debian's tools strip (packaging/strip.cmake, after the files are staged): no
# .comment, no .note; the build id note stays, so --version still names the build.
set(CPACK_STRIP_FILES OFF)
set(CPACK_TALVIK_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/strip.cmake")
# Dependencies on the Debian runtime packages from the binaries themselves (dpkg-shlibdeps, from
# dpkg-dev, which scripts/setup installs). The stand-in platform
# is no Debian package: dpkg-shlibdeps finds it in the build and leaves it to the relation below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
# The shared libraries lie in private folders that ldconfig never reads: CPack would still add
# maintainer scripts calling it. A control file that does not exist stands for each script, so
# that CPack writes neither and the packages have none.
set(_talvik_no_scripts "${CMAKE_BINARY_DIR}/packaging/no-maintainer-scripts/postinst"
    "${CMAKE_BINARY_DIR}/packaging/no-maintainer-scripts/postrm")

# The add-on needs a platform: libKoCore.so, libMORVFoundation.so and libDASKtrace.so.4.0 by file
# name. talvik-host provides the stand-ins as the virtual package talvik-platform, which a real
# platform's package could provide as well. Description lines stay within 80 columns.
set(CPACK_DEBIAN_ADDON_PACKAGE_NAME talvik)
set(CPACK_DEBIAN_ADDON_PACKAGE_DEPENDS "talvik-platform")
set(CPACK_DEBIAN_ADDON_PACKAGE_CONTROL_EXTRA ${_talvik_no_scripts})
string(CONCAT CPACK_COMPONENT_ADDON_DESCRIPTION
       "reporting add-on for plant hierarchies\n"
       "libtalvik.so is the module that the reporting service loads to read the\n"
       "plant's object hierarchies: method 1 returns the nodes of the first view,\n"
       "method 2 the children of a node.")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME talvik-host)
set(CPACK_DEBIAN_HOST_PACKAGE_PROVIDES "talvik-platform")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "talvik")
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "talvik-models")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${_talvik_no_scripts})
string(CONCAT CPACK_COMPONENT_HOST_DESCRIPTION
       "reporting host and stand-in platform for the talvik add-on\n"
       "talvik-host loads the add-on beside a simulated plant, or OPC UA NodeSet2\n"
       "models, and calls its methods as the reporting service does: hierarchy,\n"
       "children and tree. views lists the hierarchies and their views, search\n"
       "finds nodes by name or path, node shows what is known of one node, models\n"
       "lists the models on the model path, and serve is an explorer page in the\n"
       "browser over a JSON API. The stand-in platform libraries that the add-on\n"
       "links come with it.")
set(CPACK_DEBIAN_MODELS_PACKAGE_NAME talvik-models)
set(CPACK_DEBIAN_MODELS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MODELS_PACKAGE_SHLIBDEPS OFF)
# The models are data for any architecture's host: Multi-Arch: foreign. This CPack writes no
# Multi-Arch field of its own, so the field rides on the line of another one.
set(CPACK_DEBIAN_MODELS_PACKAGE_ENHANCES "talvik-host\nMulti-Arch: foreign")
string(CONCAT CPACK_COMPONENT_MODELS_DESCRIPTION
       "published OPC UA information models for talvik-host\n"
       "The NodeSet2 files of the OPC Foundation's published information models\n"
       "(the core model and its companion specifications), from the npm package\n"
       "${TALVIK_MODELS_NPM_NAME} ${TALVIK_MODELS_NPM_VERSION}.\n"
       ".\n"
       "talvik-host finds them without any option: talvik-host models lists them,\n"
       "and a model given with --model gets the models it requires from them.")
include(CPack)
