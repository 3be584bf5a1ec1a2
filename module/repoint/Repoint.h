// Moving the PEI core's FV table, the FV HOBs and the FV-info PPIs onto the RAM copies.
#pragma once
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

// Both read the PEI core's data as they find it: callers run RepointCoreFvTable
// only on data that CheckCoreFvData accepted, and tell RepointFvHobsAndPpis
// whether it did (CoreUsable), which then leaves the core's FvHandles alone.
// Each place they cannot move stays on flash, which still holds the FV.
VOID RepointCoreFvTable(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record);
VOID RepointFvHobsAndPpis(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record,
                          BOOLEAN CoreUsable);
// Everything that names a copy of Record moves onto it: the core's table when
// CoreUsable (CheckCoreFvData accepted the data), the FV HOBs and the FV-info
// PPIs.
VOID RepointCopies(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record,
                   BOOLEAN CoreUsable);
// Index of the first copied entry with this flash base and size, or FvCount.
UINT8 FindCopiedFv(CONST HOB_ROM_IMAGE *Record, UINT32 Base, UINT32 Size);
