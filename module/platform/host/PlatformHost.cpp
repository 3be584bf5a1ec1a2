/*
 * Forwards port I/O and IDT base reads to the one installed HostPlatform, reached through a single
 * file-wide pointer.
 */
#include "module/platform/Platform.h"
#include "module/platform/host/HostPlatform.h"

#include <cstdio>
#include <cstdlib>

namespace {
HostPlatform *gActive = nullptr;

HostPlatform &Active(const char *What) {
  if (gActive == nullptr) {
    // Aborting either way: a message that cannot be written changes nothing.
    (void)std::fprintf(stderr, "fvshadow: platform access (%s) outside a simulated boot\n", What);
    std::abort();
  }
  return *gActive;
}
} // namespace

// Only the pointer is stored, so Platform must outlive its installation. Passing the returned
// value back in later restores the earlier machine.
HostPlatform *SetHostPlatform(HostPlatform *Platform) {
  HostPlatform *Previous = gActive;
  gActive = Platform;
  return Previous;
}

UINT8 IoRead8(UINT16 Port) { return Active("IoRead8").IoRead8(Port); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Active("IoWrite8").IoWrite8(Port, Value); }
UINTN ReadIdtBase(VOID) { return Active("ReadIdtBase").ReadIdtBase(); }
