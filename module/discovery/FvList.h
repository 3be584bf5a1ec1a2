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

// The copy mode of the FV at a ROM layout area's Address: 1 (file by file) for
// the boot FV and the FVs of mFileByFileFvList, else 0; always 0 when the PEI
// core's FV data fails CheckCoreFvData.
UINT8 CopyModeOf(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address);

// The name of the stop file named by the copy-limit PPI, or NULL.
CONST EFI_GUID *LocateStopFileName(CONST EFI_PEI_SERVICES **PeiServices);

// Lists the FV of one area in Record when it qualifies and fits. Anything but
// FV_AREA_LISTED leaves Record unchanged, and the FV stays in flash.
FV_AREA_VERDICT ListRomArea(CONST EFI_PEI_SERVICES **PeiServices, CONST ROM_LAYOUT_AREA *Area,
                            CONST EFI_GUID *StopName, HOB_ROM_IMAGE *Record);

// Fills the Fv and File lists of a fresh record from the ROM layout.
// EFI_UNSUPPORTED when no FV was listed.
[[nodiscard]] EFI_STATUS BuildFvList(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record);
