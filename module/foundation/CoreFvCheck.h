// The check of the PEI core's private FV data before the module follows it,
// and the HOB that tells why the module left it alone.
#pragma once
#include "module/foundation/PeiFoundation.h"
#include "module/record/RomImageRecord.h"

// CheckCoreFvData's answer: 0 when the data may be read and written through
// the build's layout, else the first check that failed.
#define CORE_VIEW_USABLE 0u
#define CORE_VIEW_SIGNATURE 1u // the layout's signature is not at P - 4
#define CORE_VIEW_FV_COUNT 2u  // no FV, or more than CORE_FV_TABLE_SCAN_LIMIT
#define CORE_VIEW_TABLE 3u     // the table is not inside RAM the HOBs describe
#define CORE_VIEW_BOOT_FV 4u   // entry 0 is not the boot FV that FfsFindNextVolume gives
#define CORE_VIEW_FV_HEADER 5u // an entry's FvHeader is no well-formed FV header
#define CORE_VIEW_HANDLES 6u   // a handle or state array outside that RAM, or a count above 64
#define CORE_VIEW_CURRENT 7u   // the current-handle array outside that RAM

// Checks, in this order, before anything is read through the data: the
// layout's signature; 1 <= FV count <= CORE_FV_TABLE_SCAN_LIMIT; the table
// inside RAM the HOB list describes (system memory or the PHIT's memory,
// where the core keeps its data); entry 0's FvHeader the boot FV that
// FfsFindNextVolume(0) gives, or the RAM copy of it that Record marks copied
// (Record may be NULL); every entry's FvHeader a well-formed FV header that
// ends below 4 GiB; each entry's handle and state arrays (64 slots, or the
// PEIM count, at most 64) and the current-handle array inside that RAM.
// Reads the FV headers in place: the module reads flash and memory freely.
UINT32 CheckCoreFvData(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record);

// Created at memory discovery whenever the module consults the core's data,
// after every other HOB of that pass; a memory dump finds it by its name. The
// end-of-PEI pass checks again and records nothing: it follows the data only
// when it passes then too.
typedef struct {
  EFI_HOB_GUID_TYPE Header; // Name = gCoreViewHobGuid
  UINT32 Layout;            // PEI_CORE_LAYOUT_* the module reads
  UINT32 Verdict;           // CORE_VIEW_* at memory discovery
} CORE_VIEW_HOB;
static_assert(sizeof(CORE_VIEW_HOB) == 32);
static_assert(PI_OFFSET_OF(CORE_VIEW_HOB, Layout) == 0x18);
static_assert(PI_OFFSET_OF(CORE_VIEW_HOB, Verdict) == 0x1C);

// Creates the HOB; a failure is ignored: the HOB only reports.
VOID NoteCoreView(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Verdict);
