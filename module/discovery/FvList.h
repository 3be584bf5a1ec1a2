// Choosing the FVs to shadow and the files to refresh on reuse.
#pragma once
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

// Fills the Fv and File lists of a fresh record from the ROM layout.
// EFI_UNSUPPORTED when no FV was listed.
[[nodiscard]] EFI_STATUS BuildFvList(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record);
