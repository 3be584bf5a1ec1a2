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
