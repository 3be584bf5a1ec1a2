# The guest fixture of the emulator tests: linked with the firmware toolchain
# and flags, with its map file, as the firmware build links the module.
include(${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake)
if(NOT FVSHADOW_FIXTURE_CLANGXX OR NOT FVSHADOW_FIXTURE_LLD_LINK OR NOT TARGET emu_tests)
  return()
endif()
set(_guest_dir ${PROJECT_BINARY_DIR}/tests/emu/fixture)
set(_guest_imageend ${PROJECT_BINARY_DIR}/tests/te/fixture/ImageEnd.obj)
add_custom_command(OUTPUT ${_guest_dir}/Guest.efi ${_guest_dir}/Guest.map
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_guest_dir}
  COMMAND ${FVSHADOW_FIXTURE_CLANGXX} ${FVSHADOW_FIRMWARE_CXX_FLAGS} -std=c++20
          -I${PROJECT_SOURCE_DIR} -c ${CMAKE_CURRENT_SOURCE_DIR}/emu/fixture/Guest.cpp
          -o ${_guest_dir}/Guest.obj
  COMMAND ${FVSHADOW_FIXTURE_LLD_LINK} /nologo ${FVSHADOW_FIRMWARE_LINK_FLAGS}
          /include:_ReadWord /include:_WriteWord /include:_Spin /include:_Recurse
          /include:_Trap /include:_JumpTo /include:_BootModeInto /include:_NotifyNow
          /include:_ReturnTo
          ${_guest_dir}/Guest.obj ${_guest_imageend}
          /out:${_guest_dir}/Guest.efi /map:${_guest_dir}/Guest.map
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/emu/fixture/Guest.cpp ${_guest_imageend}
          ${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake
  COMMENT "Linking the emulator's guest fixture with the firmware toolchain"
  VERBATIM)
add_custom_target(emu_fixture DEPENDS ${_guest_dir}/Guest.efi)
add_dependencies(emu_tests emu_fixture)

# The digest guest: the module's SHA-256 built and optimised at link time as
# the firmware image is, with the image's compiler support.
set(_digest_objects)
foreach(_source tests/emu/fixture/DigestGuest.cpp module/digest/Sha256.cpp
                firmware/CompilerSupport.cpp)
  get_filename_component(_name ${_source} NAME_WE)
  set(_object ${_guest_dir}/Digest-${_name}.obj)
  add_custom_command(OUTPUT ${_object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_guest_dir}
    COMMAND ${FVSHADOW_FIXTURE_CLANGXX} ${FVSHADOW_FIRMWARE_CXX_FLAGS}
            ${FVSHADOW_FIRMWARE_LTO_FLAGS} -std=c++20 -I${PROJECT_SOURCE_DIR}
            -c ${PROJECT_SOURCE_DIR}/${_source} -o ${_object}
    DEPENDS ${PROJECT_SOURCE_DIR}/${_source} ${PROJECT_SOURCE_DIR}/module/digest/Sha256.h
            ${PROJECT_SOURCE_DIR}/firmware/FirmwareFlags.cmake
    VERBATIM)
  list(APPEND _digest_objects ${_object})
endforeach()
add_custom_command(OUTPUT ${_guest_dir}/DigestGuest.efi ${_guest_dir}/DigestGuest.map
  COMMAND ${FVSHADOW_FIXTURE_LLD_LINK} /nologo ${FVSHADOW_FIRMWARE_LINK_FLAGS} /include:_Sha256Of
          /include:_Sha256InPieces
          ${_digest_objects} ${_guest_imageend}
          /out:${_guest_dir}/DigestGuest.efi /map:${_guest_dir}/DigestGuest.map
  DEPENDS ${_digest_objects} ${_guest_imageend}
  COMMENT "Linking the emulator's digest guest with the firmware toolchain"
  VERBATIM)
add_custom_target(emu_digest_fixture DEPENDS ${_guest_dir}/DigestGuest.efi)
add_dependencies(emu_tests emu_digest_fixture)
