// The services pointer below the IDT and the view of the core's FV data, on
// a simulated boot.
#include "module/foundation/PeiFoundation.h"
#include "support/Limits.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

namespace {

TEST(PeiFoundation, ServicesPointerAndCoreFvView) {
  testsupport::Platform platform(testsupport::MinimalImage());
  sim::Boot &boot = platform.boot();
  EXPECT_EQ(GetPeiServicesTablePointer(), boot.services());

  PEI_CORE_FV_DATA *Core = GetCoreFvData(boot.services());
  ASSERT_EQ(Core->CoreFvCount, 1u);
  EXPECT_EQ(Core->CoreFvTable[0].FvHeader, platform.fv("boot"));
  EXPECT_EQ(Core->CoreFvTable[0].FvHandle, platform.fv("boot"));
  EXPECT_EQ(Core->Services, *boot.services());
  EXPECT_EQ(Core->CoreCurrentFvIndex, 0u);

  Core->CoreFvCount = 40; // more than any scan looks at
  EXPECT_EQ(CoreFvScanCount(Core), testsupport::kCoreFvScanLimit);
}

} // namespace
