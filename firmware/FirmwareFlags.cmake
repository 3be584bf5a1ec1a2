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
  --target=${FVSHADOW_FIRMWARE_TRIPLE} -ffreestanding -fno-exceptions -nostdlib -Os
  -fno-stack-protector -mno-sse -mno-mmx -mno-stack-arg-probe -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections)
set(FVSHADOW_FIRMWARE_CXX_FLAGS ${FVSHADOW_FIRMWARE_C_FLAGS} -fno-rtti)
set(FVSHADOW_FIRMWARE_LINK_FLAGS
  /machine:x86 /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib
  /dll /base:0 /align:32 /filealign:32 /safeseh:no /driver /merge:.rdata=.text
  /opt:nolldtailmerge)

# Added to the compile flags for the stack-depth figure: the same code for
# i686 ELF, where clang records each function's frame (.stack_sizes). The
# stack is 4-byte aligned as on the firmware target, so frames and stack
# realignment match its prologues; -no-x86-call-frame-opt makes each frame
# reserve its outgoing arguments instead of pushing them, so the recorded frame
# covers them too. Function and data sections give one section per symbol, from
# which the call graph is read off the relocations.
set(FVSHADOW_STACK_FLAGS
  --target=i686-linux-gnu -fno-pic -fstack-size-section -ffunction-sections -fdata-sections
  -mstack-alignment=4 -mllvm -no-x86-call-frame-opt)
