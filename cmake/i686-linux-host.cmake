# Host build of fvshadow: Linux, 32-bit x86, so that pointers and PI layouts
# are those of the IA32 firmware.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Compiler checks compile without linking, so that a command line that drops
# -m32 reaches the pointer-size check of the project with a clear message.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
