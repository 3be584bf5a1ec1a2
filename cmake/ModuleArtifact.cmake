# The firmware artifact, built by the host configuration through a nested
# firmware configuration, so that the sample platform's boot FV carries the
# real module. Defines the target module_artifact and FVSHADOW_MODULE_FFS, and
# beside it the TE image, the map file and the static stack figure that the
# emulated CPU runs and reports from.
include(ExternalProject)
set(FVSHADOW_MODULE_OPTION_ARGS)
foreach(option IN LISTS FVSHADOW_MODULE_OPTIONS)
  list(APPEND FVSHADOW_MODULE_OPTION_ARGS -D${option}=${${option}})
endforeach()
set(FVSHADOW_MODULE_ARTIFACT_DIR ${CMAKE_BINARY_DIR}/module-artifact)
set(FVSHADOW_MODULE_FFS ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.ffs)
set(FVSHADOW_MODULE_TE ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.te)
set(FVSHADOW_MODULE_MAP ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.map)
set(FVSHADOW_MODULE_STACK ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.stack)
set(FVSHADOW_MODULE_CONFIG ${FVSHADOW_MODULE_ARTIFACT_DIR}/firmware/fvshadow.config)
ExternalProject_Add(module_artifact
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${FVSHADOW_MODULE_ARTIFACT_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-firmware.cmake
    -DFVSHADOW_FIRMWARE=ON
    -DFVSHADOW_SANITIZE=OFF
    ${FVSHADOW_MODULE_OPTION_ARGS}
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target fvshadow_artifact
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${FVSHADOW_MODULE_FFS} ${FVSHADOW_MODULE_TE} ${FVSHADOW_MODULE_MAP}
                   ${FVSHADOW_MODULE_STACK} ${FVSHADOW_MODULE_CONFIG}
  USES_TERMINAL_BUILD ON)

# The module built for the PEI core layout of Debian's OVMF IA32 image, which
# the boot tests put into that image. Built only for them.
set(FVSHADOW_MODULE_OVMF_DIR ${CMAKE_BINARY_DIR}/module-artifact-ovmf)
ExternalProject_Add(module_artifact_ovmf
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${FVSHADOW_MODULE_OVMF_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-firmware.cmake
    -DFVSHADOW_FIRMWARE=ON
    -DFVSHADOW_SANITIZE=OFF
    -DFVSHADOW_FILE_BY_FILE_FV=${FVSHADOW_FILE_BY_FILE_FV}
    -DFVSHADOW_PEI_CORE_LAYOUT=ovmf-2022.11
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target fvshadow_artifact
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  BUILD_BYPRODUCTS ${FVSHADOW_MODULE_OVMF_DIR}/firmware/fvshadow.ffs
                   ${FVSHADOW_MODULE_OVMF_DIR}/firmware/fvshadow.map
  USES_TERMINAL_BUILD ON)
