// Finding the record HOB and telling whether a saved copy may be used.
#pragma once
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

// The first GUID HOB named gHobRomImageGuid after the first HOB of the list, or NULL.
HOB_ROM_IMAGE *FindRomImageHob(CONST EFI_PEI_SERVICES **PeiServices);

// TRUE when the 16 bytes of Name at Record equal gHobRomImageGuid.
BOOLEAN HasRomImageName(CONST HOB_ROM_IMAGE *Record);

// TRUE when a saved copy found through the variable value VariableValue may
// steer this boot: its name, counts, addresses and every listed file are
// consistent, with every bound computed without wrapping.
BOOLEAN IsSavedRecordUsable(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue);
