# What an installation holds, and the packages made of it:
#   bin/          fvshadow-sim, fvimage, fvshadow-te
#   share/fvshadow/  fvshadow.ffs, fvshadow.te, sample.json (naming the FFS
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
install(FILES ${FVSHADOW_MODULE_FFS} ${FVSHADOW_MODULE_TE} DESTINATION ${FVSHADOW_DATA_DIR})

# The sample description as installed names the module's FFS file beside it.
set(_module_ffs ${FVSHADOW_MODULE_FFS})
set(FVSHADOW_MODULE_FFS fvshadow.ffs)
configure_file(${PROJECT_SOURCE_DIR}/tools/fvimage/samples/sample.json
  ${CMAKE_BINARY_DIR}/install/sample.json @ONLY)
set(FVSHADOW_MODULE_FFS ${_module_ffs})
install(FILES ${CMAKE_BINARY_DIR}/install/sample.json
  ${PROJECT_SOURCE_DIR}/tools/fvshadow-sim/samples/demo.json DESTINATION ${FVSHADOW_DATA_DIR})

install(FILES README.md docs/ARCHITECTURE.md docs/REPORT.md docs/INTEGRATION.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages from each tool's --help and --version.
find_program(FVSHADOW_HELP2MAN help2man REQUIRED)
set(_man_pages)
set(_name_fvshadow-sim "run the fvshadow PEI module on a simulated platform")
set(_name_fvimage "build and list flash images of PI firmware volumes")
set(_name_fvshadow-te "convert, rebase and package the fvshadow TE image")
foreach(tool IN ITEMS fvshadow-sim fvimage fvshadow-te)
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${FVSHADOW_HELP2MAN} --no-info --no-discard-stderr --section=1
            --source=fvshadow "--name=${_name_${tool}}" --output=${page} $<TARGET_FILE:${tool}>
    DEPENDS ${tool}
    COMMENT "Writing the manual page of ${tool}"
    VERBATIM)
  list(APPEND _man_pages ${page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME fvshadow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "PEI module that shadows firmware volumes into RAM, with its simulator and image tools")
set(CPACK_PACKAGE_CONTACT "fvshadow maintainers <fvshadow@localhost>")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_FILE_NAME fvshadow-${PROJECT_VERSION}-i386)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), liblzma5 (>= 5.4)")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# Installs into a scratch prefix, moves it, and runs the tools from there.
add_test(NAME install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test
          -DSANITIZED=${FVSHADOW_SANITIZE} -P ${PROJECT_SOURCE_DIR}/cmake/InstallTest.cmake)
