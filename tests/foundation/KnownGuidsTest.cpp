// The module's GUIDs and build-time names, byte for byte against their text.
#include "support/KnownGuids.h"
#include "module/Guids.h"
#include "module/ModuleTables.h"
#include "pi/PiFirmwareVolume.h"
#include "pi/PiPei.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace testsupport;

::testing::AssertionResult SameBytes(const EFI_GUID &module, const EFI_GUID &text) {
  // EFI_GUID is 4 + 2 + 2 + 8 bytes with no padding, so comparing all 16 bytes compares exactly
  // the value.
  if (std::memcmp(&module, &text, sizeof(EFI_GUID)) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << fvimage::formatGuid(module) << " in the header, "
                                       << fvimage::formatGuid(text) << " in the text";
}

TEST(KnownGuids, HeadersMatchTheText) {
  const struct {
    const char *name;
    const EFI_GUID &module;
    const EFI_GUID &text;
  } guids[] = {
      {"gEfiPeiMemoryDiscoveredPpiGuid", gEfiPeiMemoryDiscoveredPpiGuid, kMemoryDiscoveredPpi},
      {"gEfiEndOfPeiSignalPpiGuid", gEfiEndOfPeiSignalPpiGuid, kEndOfPeiSignalPpi},
      {"gEfiPeiReadOnlyVariable2PpiGuid", gEfiPeiReadOnlyVariable2PpiGuid, kReadOnlyVariable2Ppi},
      {"gEfiPeiFirmwareVolumeInfoPpiGuid", gEfiPeiFirmwareVolumeInfoPpiGuid,
       kFirmwareVolumeInfoPpi},
      {"gEfiFirmwareFileSystem2Guid", gEfiFirmwareFileSystem2Guid, kFirmwareFileSystem2},
      {"gEfiFirmwareFileSystem3Guid", gEfiFirmwareFileSystem3Guid, kFirmwareFileSystem3},
      {"gPcdPpiGuid", gPcdPpiGuid, kPcdPpi},
      {"gHobRomImageGuid", gHobRomImageGuid, kHobRomImage},
      {"gHobRomImageVariableGuid", gHobRomImageVariableGuid, kHobRomImageVariable},
      {"gHobRomImageDigestVariableGuid", gHobRomImageDigestVariableGuid,
       kHobRomImageDigestVariable},
      {"gRomLayoutFileGuid", gRomLayoutFileGuid, kRomLayoutFile},
      {"gRomLayoutHobGuid", gRomLayoutHobGuid, kRomLayoutHob},
      {"gCopyLimitPpiGuid", gCopyLimitPpiGuid, kCopyLimitPpi},
      {"gSetupVariableGuid", gSetupVariableGuid, kSetupVariable},
      {"gCoreViewHobGuid", gCoreViewHobGuid, kCoreViewHob},
  };
  for (const auto &g : guids) {
    EXPECT_TRUE(SameBytes(g.module, g.text)) << g.name;
  }
}

// Position matters: the raw name must be entry 0 and the freeform name entry 1. Both are parsed
// from text here, unlike the constants in the table above.
TEST(KnownGuids, RefreshListHoldsTheTwoNamesThenTheEnd) {
  EXPECT_TRUE(SameBytes(mRefreshFileList[0], fvimage::parseGuid(kRefreshRaw)));
  EXPECT_TRUE(SameBytes(mRefreshFileList[1], fvimage::parseGuid(kRefreshFreeform)));
  // The end is checked by Data1 alone. A third name put before it, with a nonzero Data1, fails
  // here until this test is extended.
  EXPECT_EQ(mRefreshFileList[2].Data1, 0u);
}

} // namespace
