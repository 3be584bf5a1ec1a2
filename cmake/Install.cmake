# What an installation holds, and the packages made of it:
#   bin/          fvshadow-sim, fvimage, fvshadow-te
#   include/fvshadow/  HobRomImage.h, for the platform's writer of the variables
#   share/fvshadow/  fvshadow.ffs, fvshadow.te (with the map, stack figure and
#                 build-time options the emulated CPU reads), fvshadow.depex,
#                 sample.json (naming the FFS
#                 beside it), demo.json; the tools find these relative to
#                 their own location
#   share/doc/fvshadow/  the documentation
#   share/man/man1/  a page per tool, generated from its --help
# Packages (cpack): .tgz and .deb. Build them from the release preset, which
# has no sanitizers.
include(GNUInstallDirs)
set(FVSHADOW_DATA_DIR ${CMAKE_INSTALL_DATADIR}/fvshadow)

install(TARGETS fvshadow-sim fvimage fvshadow-te RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(FVSHADOW_MODULE_TE ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.te)
install(FILES ${FVSHADOW_MODULE_FFS} ${FVSHADOW_MODULE_TE} ${FVSHADOW_MODULE_MAP}
  ${FVSHADOW_MODULE_STACK} ${FVSHADOW_MODULE_CONFIG} DESTINATION ${FVSHADOW_DATA_DIR})
# The PEI dependency expression as a binary module description names it: the
# body of the FFS file's PEI_DEPEX section, TRUE (0x06) END (0x08).
string(ASCII 6 8 _depex)
file(WRITE ${CMAKE_BINARY_DIR}/install/fvshadow.depex "${_depex}")
install(FILES ${CMAKE_BINARY_DIR}/install/fvshadow.depex DESTINATION ${FVSHADOW_DATA_DIR})
# The layouts a platform's DXE-side writer of the variables needs.
install(FILES ${PROJECT_SOURCE_DIR}/include/fvshadow/HobRomImage.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fvshadow)

# The sample description as installed names the module's FFS file beside it.
set(_module_ffs ${FVSHADOW_MODULE_FFS})
set(FVSHADOW_MODULE_FFS fvshadow.ffs)
configure_file(${PROJECT_SOURCE_DIR}/tools/fvimage/samples/sample.json
  ${CMAKE_BINARY_DIR}/install/sample.json @ONLY)
set(FVSHADOW_MODULE_FFS ${_module_ffs})
install(FILES ${CMAKE_BINARY_DIR}/install/sample.json
  ${PROJECT_SOURCE_DIR}/tools/fvshadow-sim/samples/demo.json DESTINATION ${FVSHADOW_DATA_DIR})

install(FILES README.md docs/ARCHITECTURE.md docs/REPORT.md docs/INTEGRATION.md docs/SCENARIO.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages from each tool's --help and each subcommand's, with the
# sections of docs/man/TOOL.h2m; fvshadow-sim's also lists the scenario keys.
find_program(FVSHADOW_HELP2MAN help2man REQUIRED)
set(_man_pages)
set(_name_fvshadow-sim "run the fvshadow PEI module on a simulated platform")
set(_name_fvimage "build and list flash images of PI firmware volumes")
set(_name_fvshadow-te "convert, rebase and package the fvshadow TE image")
set(_extra_fvshadow-sim -DEXTRA_SECTION=SCENARIO\ KEYS -DEXTRA_FILE=${PROJECT_SOURCE_DIR}/docs/SCENARIO.md)
foreach(tool IN ITEMS fvshadow-sim fvimage fvshadow-te)
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> "-DNAME=${_name_${tool}}"
            -DSTATIC=${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m ${_extra_${tool}}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/man -DOUTPUT=${page} -DHELP2MAN=${FVSHADOW_HELP2MAN}
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
            ${PROJECT_SOURCE_DIR}/docs/SCENARIO.md
    COMMENT "Writing the manual page of ${tool}"
    VERBATIM)
  list(APPEND _man_pages ${page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian's copyright file and changelog, beside the documentation.
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(_changelog ${CMAKE_BINARY_DIR}/install/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/package/changelog > ${_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/package/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME fvshadow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PEI module that shadows firmware volumes into RAM, and its tools")
# cpack puts the summary first, then this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "fvshadow is a PI PEI module for 32-bit x86 firmware that copies the firmware
volumes of the flash into RAM once memory is installed, and re-points the PEI
core at the copies. This package holds the module as a TE image and an FFS
PEIM file, the header a platform's DXE-side component needs, and the tools:
fvshadow-sim runs the module on a simulated platform, fvimage builds and lists
flash images, fvshadow-te converts and rebases the module's image.")
set(CPACK_PACKAGE_CONTACT "fvshadow maintainers <fvshadow@example.org>")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_FILE_NAME fvshadow-${PROJECT_VERSION}-i386)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), liblzma5 (>= 5.4)")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)
# The .deb installs below /usr; the tarball holds bin/, include/ and share/
# at its top, for any prefix (CPackOptions.cmake sets it per generator).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake.in
  ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
include(CPack)

# The release build also packages into a scratch directory and checks the
# packages: lintian finds no error in the .deb, the tarball has the
# installation's own layout at its top.
if(NOT FVSHADOW_SANITIZE)
  add_test(NAME package
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/package-test
            -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/PackageTest.cmake)
endif()

# Installs into a scratch prefix, moves it, and runs the tools from there.
add_test(NAME install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test
          -DSANITIZED=${FVSHADOW_SANITIZE} -P ${PROJECT_SOURCE_DIR}/cmake/InstallTest.cmake)
