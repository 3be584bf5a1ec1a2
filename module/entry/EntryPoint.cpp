// Dispatch: gate on the boot mode and register the three notifications. All
// work happens in the callbacks.
#include "module/entry/Entry.h"

namespace {
constexpr UINTN kNotifyFlags =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
} // namespace

// Constant, in the image: the foundation calls back through them for the rest of PEI.
const EFI_PEI_NOTIFY_DESCRIPTOR mMemoryDiscoveredNotifyList = {
    kNotifyFlags, &gEfiPeiMemoryDiscoveredPpiGuid, MemoryDiscoveredNotify};
const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiCopyNotifyList = {kNotifyFlags, &gEfiEndOfPeiSignalPpiGuid,
                                                           EndOfPeiCopyNotify};
const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiFv2NotifyList = {kNotifyFlags, &gEfiEndOfPeiSignalPpiGuid,
                                                          EndOfPeiFv2Notify};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  CONST EFI_PEI_SERVICES *Services = *PeiServices;

  // A failed read leaves a mode that is neither recovery nor flash update.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR(Services->GetBootMode(PeiServices, &BootMode))) {
    BootMode = BOOT_WITH_FULL_CONFIGURATION;
  }
  if (BootMode == BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }

  // Copy-and-save must be registered before the FV2 bookkeeping: the saved
  // copy keeps its FV2 list only when the FV2 callback runs after the save.
  // A failed registration does not stop the ones after it. A flash update
  // needs only the memory-discovered callback, which makes sure the next
  // boot builds afresh.
  (VOID) Services->NotifyPpi(PeiServices, &mMemoryDiscoveredNotifyList);
  if (BootMode == BOOT_ON_FLASH_UPDATE) {
    return EFI_SUCCESS;
  }
  (VOID) Services->NotifyPpi(PeiServices, &mEndOfPeiCopyNotifyList);
  (VOID) Services->NotifyPpi(PeiServices, &mEndOfPeiFv2NotifyList);
  return EFI_SUCCESS;
}
