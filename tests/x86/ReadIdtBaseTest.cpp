// The real x86 backend of the platform seam, run natively in the 32-bit host
// process: ReadIdtBase gives the base that SIDT stores after its 16-bit limit.
// (The port accessors need I/O privilege and are not called.)
#include "module/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(PlatformX86, ReadIdtBaseTakesTheBaseAfterTheLimit) {
  // SIDT stores 6 bytes: the limit, then the 32-bit base. The bytes after
  // them keep a pattern, so a base read from the wrong offset differs.
  alignas(8) uint8_t Stored[16];
  std::memset(Stored, 0xA5, sizeof Stored);
  __asm__ __volatile__("sidt %0" : "=m"(*reinterpret_cast<uint8_t(*)[6]>(Stored)));
  uint32_t Base;
  std::memcpy(&Base, Stored + 2, sizeof Base);
  EXPECT_EQ(ReadIdtBase(), Base);
  EXPECT_EQ(sizeof(UINTN), 4u);
}

} // namespace
