# The firmware artifact, built by the host configuration through a nested
# firmware configuration, so that the sample platform's boot FV carries the
# real module. Defines the target module_artifact and FVSHADOW_MODULE_FFS, and
# beside it the TE image, the map file and the static stack figure that the
# emulated CPU runs and reports from.
include(ExternalProject)
# The image digests what the host build's module digests (module/CMakeLists.txt).
if(NOT DEFINED FVSHADOW_DIGEST_USED_ONLY)
  set(FVSHADOW_DIGEST_USED_ONLY OFF)
endif()
set(FVSHADOW_MODULE_ARTIFACT_DIR ${CMAKE_BINARY_DIR}/module-artifact)
set(FVSHADOW_MODULE_FFS ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.ffs)
set(FVSHADOW_MODULE_TE ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.te)
set(FVSHADOW_MODULE_MAP ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.map)
set(FVSHADOW_MODULE_STACK ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.stack)
ExternalProject_Add(module_artifact
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${FVSHADOW_MODULE_ARTIFACT_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-firmware.cmake
    -DFVSHADOW_FIRMWARE=ON
    -DFVSHADOW_SANITIZE=OFF
    -DFVSHADOW_FILE_BY_FILE_FV=${FVSHADOW_FILE_BY_FILE_FV}
    -DFVSHADOW_DIGEST_USED_ONLY=${FVSHADOW_DIGEST_USED_ONLY}
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target fvshadow_artifact
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${FVSHADOW_MODULE_FFS} ${FVSHADOW_MODULE_TE} ${FVSHADOW_MODULE_MAP}
                   ${FVSHADOW_MODULE_STACK}
  USES_TERMINAL_BUILD ON)
