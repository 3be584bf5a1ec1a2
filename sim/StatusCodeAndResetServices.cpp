// The status-code and reset services: ReportStatusCode, ResetSystem and
// ResetSystem2.
#include "Internal.h"

#include <string>

namespace sim {

namespace boot_internal {

// Drops the reported code and its data unread; module code sees success unless a configured Fault
// fails the call.
EFI_STATUS EFIAPI SvcReportStatusCode(const EFI_PEI_SERVICES **PeiServices, UINT32, UINT32, UINT32,
                                      const EFI_GUID *, const VOID *) {
  Boot::State &s = Live("ReportStatusCode", PeiServices);
  ENTER(s, ReportStatusCode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcResetSystem(const EFI_PEI_SERVICES **PeiServices) {
  Boot::State &s = Live("ResetSystem", PeiServices);
  ENTER(s, ResetSystem);
  // Nothing is reset: the caller gets this status back and keeps running.
  return EFI_UNSUPPORTED;
}

// A VOID result leaves no status to refuse with, so every reset type ends in Fatal.
VOID EFIAPI SvcResetSystem2(UINT32 ResetType, EFI_STATUS, UINTN, VOID *) {
  Fatal("ResetSystem2 (type " + std::to_string(ResetType) + ") called: the boot cannot go on");
}

} // namespace boot_internal

} // namespace sim
