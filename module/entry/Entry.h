// The module's entry point and its three notification callbacks.
#pragma once
#include "pi/PiPei.h"

// Their signatures are fixed by PI (the PEIM entry point and
// EFI_PEIM_NOTIFY_ENTRY_POINT): each status goes back to the PEI foundation;
// what a pass achieved is in the record, the save page and the re-pointed
// tables.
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
