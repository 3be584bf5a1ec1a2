# Fixture PE32 images of the TE tests, compiled and linked at build time with
# the firmware toolchain's flags (clang++ and lld-link, as the firmware build).
include(${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake)
find_program(FVSHADOW_FIXTURE_CLANGXX NAMES clang++ clang++-14)
find_program(FVSHADOW_FIXTURE_LLD_LINK NAMES lld-link lld-link-14)

if(NOT FVSHADOW_FIXTURE_CLANGXX OR NOT FVSHADOW_FIXTURE_LLD_LINK)
  message(WARNING "clang++ or lld-link not found: the TE tests will miss their fixtures")
  return()
endif()

set(_fixture_dir ${PROJECT_BINARY_DIR}/tests/te/fixture)
set(_fixture_compile ${FVSHADOW_FIXTURE_CLANGXX} ${FVSHADOW_FIRMWARE_CXX_FLAGS} -std=c++20
    -I${PROJECT_SOURCE_DIR})
add_custom_command(OUTPUT ${_fixture_dir}/ImageEnd.obj
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_fixture_dir}
  COMMAND ${_fixture_compile} -c ${PROJECT_SOURCE_DIR}/firmware/ImageEnd.cpp
          -o ${_fixture_dir}/ImageEnd.obj
  DEPENDS ${PROJECT_SOURCE_DIR}/firmware/ImageEnd.cpp
          ${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake
  VERBATIM)
set(_fixture_images)
foreach(name Tiny Writable)
  add_custom_command(OUTPUT ${_fixture_dir}/${name}.efi
    COMMAND ${_fixture_compile} -c ${CMAKE_CURRENT_SOURCE_DIR}/te/fixture/${name}.cpp
            -o ${_fixture_dir}/${name}.obj
    COMMAND ${FVSHADOW_FIXTURE_LLD_LINK} /nologo ${FVSHADOW_FIRMWARE_LINK_FLAGS}
            ${_fixture_dir}/${name}.obj ${_fixture_dir}/ImageEnd.obj
            /out:${_fixture_dir}/${name}.efi
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/te/fixture/${name}.cpp ${_fixture_dir}/ImageEnd.obj
            ${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake
    COMMENT "Linking TE test fixture ${name}.efi with the firmware toolchain"
    VERBATIM)
  list(APPEND _fixture_images ${_fixture_dir}/${name}.efi)
endforeach()
# The stack-depth figure's reader, fed an object built as the figure builds
# the module.
add_custom_command(OUTPUT ${_fixture_dir}/CallGraph.o
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_fixture_dir}
  COMMAND ${_fixture_compile} ${FVSHADOW_STACK_FLAGS}
          -c ${CMAKE_CURRENT_SOURCE_DIR}/te/fixture/CallGraph.cpp -o ${_fixture_dir}/CallGraph.o
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/te/fixture/CallGraph.cpp
          ${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake
  VERBATIM)
list(APPEND _fixture_images ${_fixture_dir}/CallGraph.o)
add_custom_target(te_fixtures DEPENDS ${_fixture_images})
add_dependencies(te_tests te_fixtures)
target_sources(te_tests PRIVATE ${PROJECT_SOURCE_DIR}/firmware/figures/StackDepth.cpp)
target_include_directories(te_tests PRIVATE ${PROJECT_SOURCE_DIR}/firmware/figures)
