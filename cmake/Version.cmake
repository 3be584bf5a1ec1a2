# The target fvshadow_version: fvshadow/Version.h (FVSHADOW_VERSION,
# FVSHADOW_COMMIT) in the build tree, brought up to date on every build.
# Expects FVSHADOW_SOURCE_ROOT and FVSHADOW_VERSION_STRING.
set(_version_dir ${CMAKE_BINARY_DIR}/generated)
set(_version_header ${_version_dir}/fvshadow/Version.h)
add_custom_target(fvshadow_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FVSHADOW_SOURCE_ROOT}
          -DVERSION=${FVSHADOW_VERSION_STRING} -DOUTPUT=${_version_header}
          -P ${CMAKE_CURRENT_LIST_DIR}/WriteVersion.cmake
  BYPRODUCTS ${_version_header}
  VERBATIM)
add_library(fvshadow_version INTERFACE)
target_include_directories(fvshadow_version INTERFACE ${_version_dir})
add_dependencies(fvshadow_version fvshadow_version_header)
