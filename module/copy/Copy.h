// RAM buffers, the two copy passes, the file-by-file copy and the reuse load.
#pragma once
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

[[nodiscard]] EFI_STATUS AllocateFvBuffers(HOB_ROM_IMAGE *Record,
                                           CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS CopyFvs(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record, UINT8 Pass);
EFI_STATUS CopyFvFileByFile(UINT8 Index, HOB_ROM_IMAGE *Record,
                            CONST EFI_PEI_SERVICES **PeiServices);
BOOLEAN IsPeimDispatched(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_FILE_HANDLE FileHandle);
VOID LoadSavedRecord(CONST HOB_ROM_IMAGE *Saved, HOB_ROM_IMAGE *Record,
                     CONST EFI_PEI_SERVICES **PeiServices);
// Reuse: copies each listed file from flash into its FV's RAM copy. Called
// only after AllocateFvBuffers has confirmed every buffer of the loaded record.
VOID RefreshSavedFiles(CONST HOB_ROM_IMAGE *Record, CONST EFI_PEI_SERVICES **PeiServices);
