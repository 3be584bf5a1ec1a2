// Dispatch: the boot-mode gate and the three registrations.
#include "module/entry/Entry.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

using testsupport::MinimalImage;

// Runs the entry point on a simulated boot and judges it by the services it calls. One test counts
// the notify registrations for each boot mode and injected fault; the other dispatches, signals
// end of PEI and looks at which descriptors ran, in what order and with what status. Descriptors
// are compared as 32-bit addresses, the form in which the run log holds them.
uint32_t Address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(ModuleEntryPoint, GatesOnTheBootModeAndRegistersInOrder) {
  struct Case {
    const char *what;
    EFI_BOOT_MODE mode;
    std::vector<sim::Fault> faults;
    unsigned registrations;
  };
  const Case cases[] = {
      {"full configuration", BOOT_WITH_FULL_CONFIGURATION, {}, 3},
      {"S3 resume", BOOT_ON_S3_RESUME, {}, 3},
      {"no configuration changes", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, {}, 3},
      {"recovery", BOOT_IN_RECOVERY_MODE, {}, 0},
      {"flash update: memory discovered only", BOOT_ON_FLASH_UPDATE, {}, 1},
      {"GetBootMode fails",
       BOOT_IN_RECOVERY_MODE,
       {{sim::Service::GetBootMode, 1, EFI_DEVICE_ERROR}},
       3},
      {"first registration fails",
       BOOT_WITH_FULL_CONFIGURATION,
       {{sim::Service::NotifyPpi, 1, EFI_OUT_OF_RESOURCES}},
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::Platform platform(MinimalImage());
    sim::BootOptions options;
    options.bootMode = c.mode;
    options.faults = c.faults;
    sim::Boot &boot = platform.boot(options);
    EXPECT_EQ(boot.dispatch(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(boot.serviceCalls(sim::Service::NotifyPpi), c.registrations);
    EXPECT_EQ(boot.serviceCalls(sim::Service::CreateHob), 0u) << "the entry point does no work";
    EXPECT_EQ(boot.serviceCalls(sim::Service::AllocatePages), 0u);
    EXPECT_EQ(boot.serviceCalls(sim::Service::GetVariable), 0u);
  }
}

TEST(ModuleEntryPoint, EndOfPeiCallbacksRunCopyFirst) {
  testsupport::Platform platform(MinimalImage());
  sim::Boot &boot = platform.boot();
  // Memory discovery is never signalled here, so nothing builds the record HOB. The copy callback
  // therefore ends with EFI_UNSUPPORTED, and the FV2 callback still runs after it.
  ASSERT_EQ(boot.dispatch(_ModuleEntryPoint), EFI_SUCCESS);
  boot.installEndOfPei();
  ASSERT_EQ(boot.notifyRuns().size(), 2u);
  EXPECT_EQ(boot.notifyRuns()[0].descriptor, Address(&mEndOfPeiCopyNotifyList));
  EXPECT_EQ(boot.notifyRuns()[1].descriptor, Address(&mEndOfPeiFv2NotifyList));
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *d :
       {&mMemoryDiscoveredNotifyList, &mEndOfPeiCopyNotifyList, &mEndOfPeiFv2NotifyList}) {
    EXPECT_EQ(d->Flags, 0x80000020u);
  }
  EXPECT_EQ(boot.notifyRuns()[0].status, EFI_UNSUPPORTED) << "no record HOB";
}

} // namespace
