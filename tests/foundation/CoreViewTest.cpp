// The services pointer below the IDT and the view of the core's FV data, on
// a simulated boot; the module's layout table against the simulator's own
// description of each core.
#include "module/foundation/PeiFoundation.h"
#include "support/Limits.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

namespace {

TEST(PeiFoundation, ServicesPointerAndCoreFvView) {
  testsupport::Platform platform(testsupport::MinimalImage());
  sim::Boot &boot = platform.boot();
  EXPECT_EQ(GetPeiServicesTablePointer(), boot.services());

  CORE_FV_VIEW Core = CoreFvViewOf(boot.services());
  ASSERT_EQ(Core.Count, 1u);
  EXPECT_EQ(*CoreFvHeader(CoreFvEntry(&Core, 0)), platform.fv("boot"));
  EXPECT_EQ(*CoreFvHandle(CoreFvEntry(&Core, 0)), platform.fv("boot"));
  EXPECT_EQ(*reinterpret_cast<CONST EFI_PEI_SERVICES *const *>(boot.services()), *boot.services());
  EXPECT_EQ(Core.CurrentIndex, 0u);

  boot.coreData().CoreFvCount = 40; // more than any scan looks at
  EXPECT_EQ(CoreFvViewOf(boot.services()).Count, testsupport::kCoreFvScanLimit);
}

// Two descriptions written apart, the module's and the simulated core's, agree
// on every layout, and the layouts are the ones the names promise.
TEST(PeiFoundation, LayoutTableMatchesTheSimulatedCores) {
  const sim::CoreLayout layouts[] = {sim::CoreLayout::Documented, sim::CoreLayout::Ovmf202211};
  ASSERT_EQ(std::size(mPeiCoreLayouts), std::size(layouts));
  for (unsigned i = 0; i < std::size(layouts); i++) {
    const PEI_CORE_LAYOUT &m = mPeiCoreLayouts[i];
    const sim::CoreLayoutInfo &s = sim::coreLayoutInfo(layouts[i]);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(m.Id, i);
    EXPECT_EQ(m.Signature, s.signature);
    EXPECT_EQ(m.FvCountOffset, s.fvCount);
    EXPECT_EQ(m.FvTableOffset, s.fvTable);
    EXPECT_EQ(m.CurrentHandlesOffset, s.currentHandles);
    EXPECT_EQ(m.CurrentIndexOffset, s.currentIndex);
    EXPECT_EQ(m.EntrySize, s.entrySize);
    EXPECT_EQ(m.FvHeaderOffset, s.fvHeader);
    EXPECT_EQ(m.FvHandleOffset, s.fvHandle);
    EXPECT_EQ(m.PeimCountOffset, s.peimCount);
    EXPECT_EQ(m.PeimStateOffset, s.peimState);
    EXPECT_EQ(m.FvFileHandlesOffset, s.fileHandles);
    EXPECT_EQ(m.DispatchedStates, s.stateMask);
  }
  EXPECT_EQ(sim::coreLayoutNamed("ovmf-2022.11"), sim::CoreLayout::Ovmf202211);
  EXPECT_EQ(sim::coreLayoutNamed("documented"), sim::CoreLayout::Documented);
  EXPECT_EQ(sim::coreLayoutNamed("other"), std::nullopt);
  EXPECT_EQ(kPeiCoreLayout.Id, static_cast<unsigned>(sim::moduleCoreLayout()));
}

} // namespace
