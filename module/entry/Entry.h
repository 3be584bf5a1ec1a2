// The module's entry point and its three notification callbacks.
#pragma once
#include "pi/PiPei.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI MemoryDiscoveredNotify(EFI_PEI_SERVICES **PeiServices,
                                         EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
EFI_STATUS EFIAPI EndOfPeiCopyNotify(EFI_PEI_SERVICES **PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
EFI_STATUS EFIAPI EndOfPeiFv2Notify(EFI_PEI_SERVICES **PeiServices,
                                    EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// Declarations only: bugprone-dynamic-static-initializers takes them for
// definitions without a constant initializer. EntryPoint.cpp defines them as
// constant aggregates.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern const EFI_PEI_NOTIFY_DESCRIPTOR mMemoryDiscoveredNotifyList;
extern const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiCopyNotifyList;
extern const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiFv2NotifyList;
// NOLINTEND(bugprone-dynamic-static-initializers)
