// Choosing the FVs to shadow and the files to refresh on reuse.
#pragma once
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

#include "module/discovery/RomLayout.h"

// What the FV list makes of one ROM layout area.
typedef enum {
  FV_AREA_LISTED,         // an Fv entry was written (with its refresh files)
  FV_AREA_NOT_QUALIFYING, // Type or Attributes exclude it
  FV_AREA_RECORD_FULL,    // the record already lists the most FVs it can hold
  FV_AREA_BAD_HEADER,     // no well-formed FV header inside the area
  FV_AREA_USED_TOO_LARGE, // its files would end beyond the area
  FV_AREA_WALK_FAILED,    // the file enumeration failed before the end of the FV
} FV_AREA_VERDICT;

// The copy mode of the FV at a ROM layout area's Address: file by file for
// the boot FV and the FVs of mFileByFileFvList, else whole; always whole
// unless CoreUsable, the verdict of CheckCoreFvData at this callback (the
// core's data is read only with it).
UINT8 CopyModeOf(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, BOOLEAN CoreUsable);

// The name of the stop file named by the copy-limit PPI, or NULL.
CONST EFI_GUID *LocateStopFileName(CONST EFI_PEI_SERVICES **PeiServices);

// Lists the FV of one area in Record when it qualifies and fits, its copy
// mode as CopyModeOf gives it. Anything but FV_AREA_LISTED leaves Record
// unchanged, and the FV stays in flash.
FV_AREA_VERDICT ListRomArea(CONST EFI_PEI_SERVICES **PeiServices, CONST ROM_LAYOUT_AREA *Area,
                            CONST EFI_GUID *StopName, BOOLEAN CoreUsable, HOB_ROM_IMAGE *Record);

// Fills the Fv and File lists of a fresh record from the ROM layout; CoreUsable
// as for CopyModeOf. EFI_UNSUPPORTED when no FV was listed.
[[nodiscard]] EFI_STATUS BuildFvList(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record,
                                     BOOLEAN CoreUsable);
