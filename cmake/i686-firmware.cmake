# Firmware build of fvshadow: freestanding IA32 PE32 image linked by lld-link.
#
# CMake knows no "UEFI" platform, so the toolchain describes a generic system
# and spells out the archive and link rules: static libraries are made by
# lld-link's /lib mode (no llvm-ar needed), executables by lld-link directly.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

include(${CMAKE_CURRENT_LIST_DIR}/../firmware/FirmwareFlags.cmake)

find_program(FVSHADOW_CLANG NAMES clang clang-14 REQUIRED)
find_program(FVSHADOW_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(FVSHADOW_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_C_COMPILER ${FVSHADOW_CLANG})
set(CMAKE_CXX_COMPILER ${FVSHADOW_CLANGXX})
set(CMAKE_LINKER ${FVSHADOW_LLD_LINK} CACHE FILEPATH "" FORCE)
set(CMAKE_AR ${FVSHADOW_LLD_LINK} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "" CACHE FILEPATH "" FORCE)

list(JOIN FVSHADOW_FIRMWARE_C_FLAGS " " _fvshadow_c_flags)
list(JOIN FVSHADOW_FIRMWARE_CXX_FLAGS " " _fvshadow_cxx_flags)
list(JOIN FVSHADOW_FIRMWARE_LINK_FLAGS " " _fvshadow_link_flags)
# Forced into the cache, not just initial values: the image's flags are part of
# its definition, and a change to FirmwareFlags.cmake reaches an existing
# build directory on its next configure.
set(CMAKE_C_FLAGS "${_fvshadow_c_flags}" CACHE STRING "Firmware C flags" FORCE)
set(CMAKE_CXX_FLAGS "${_fvshadow_cxx_flags}" CACHE STRING "Firmware C++ flags" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "${_fvshadow_link_flags}" CACHE STRING "Firmware link flags" FORCE)

foreach(lang C CXX)
  set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "<CMAKE_AR> /lib /nologo /out:<TARGET> <OBJECTS>")
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
endforeach()

# CMake's Generic platform sets no depfile flags: without them ninja records
# no header dependencies, and a changed header leaves stale objects behind.
foreach(lang C CXX)
  set(CMAKE_${lang}_DEPFILE_FORMAT gcc)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()

# Nothing links without the module's entry point: probe the compilers by
# building a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
