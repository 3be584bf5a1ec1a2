# Compiler and linker flags of the firmware image. Shared by the firmware
# toolchain and by host-build fixtures that must look like the real image.
#
# The image is a 32-bit PE32 DLL that runs in place from flash: no runtime, no
# stack probes, no SSE/MMX state, no unwind tables. lld-link fails on any
# unresolved symbol, which keeps compiler helpers (__aulldiv, __chkstk,
# __fltused) out of the module. .rdata is merged into .text so that the image
# has a single read-only, executable section besides .reloc. Function and
# data sections let the linker drop what nothing references. Tail merging of
# string literals is off: it appends a merged-strings chunk behind every input
# section, past the section-end padding of ImageEnd.cpp.
set(FVSHADOW_FIRMWARE_TRIPLE i686-pc-windows-msvc)
set(FVSHADOW_FIRMWARE_C_FLAGS
  --target=${FVSHADOW_FIRMWARE_TRIPLE} -ffreestanding -fno-exceptions -nostdlib -Oz
  -fno-stack-protector -mno-sse -mno-mmx -mno-stack-arg-probe -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections)
set(FVSHADOW_FIRMWARE_CXX_FLAGS ${FVSHADOW_FIRMWARE_C_FLAGS} -fno-rtti)
set(FVSHADOW_FIRMWARE_LINK_FLAGS
  /machine:x86 /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib
  /dll /base:0 /align:8 /filealign:8 /safeseh:no /driver /merge:.rdata=.text
  /opt:nolldtailmerge)
# The module is optimised as one unit: its objects are LLVM bitcode that
# lld-link optimises and generates code for together. Given to the project's
# targets (CMakeLists.txt), not to the toolchain: CMake's compiler checks read
# the pointer size out of an object file, which bitcode would hide.
set(FVSHADOW_FIRMWARE_LTO_FLAGS -flto)

# The stack-depth figure is read off the code that ships: the IR that lld-link
# hands to code generation after link-time optimisation (saved with
# /lldsavetemps), generated once more by llc as an ELF object, where each
# function's frame is recorded (.stack_sizes). The triple is the firmware's
# with ELF objects, so data layout, 4-byte stack alignment and prologues are
# those of the image; -no-x86-call-frame-opt makes each frame reserve its
# outgoing arguments instead of pushing them, so the recorded frame covers
# them too. Function and data sections give one section per symbol, from which
# the call graph is read off the relocations. -O2 is lld-link's code
# generation level for link-time optimisation.
set(FVSHADOW_STACK_LLC_FLAGS
  -O2 -mtriple=i686-pc-windows-elf -relocation-model=static -filetype=obj -stack-size-section
  -function-sections -data-sections -no-x86-call-frame-opt)
# The same model for a C++ source compiled on its own (the reader's test
# fixture): i686 ELF with the firmware's 4-byte stack alignment.
set(FVSHADOW_STACK_FLAGS
  --target=i686-linux-gnu -fno-pic -fstack-size-section -ffunction-sections -fdata-sections
  -mstack-alignment=4 -mllvm -no-x86-call-frame-opt)
