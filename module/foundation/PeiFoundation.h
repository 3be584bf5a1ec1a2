// What the module uses of the PEI foundation beyond the PI services: the view
// of the PEI core's private FV data, the HOB walk and the services pointer for
// code that has no services argument.
#pragma once
#include "pi/PiPei.h"

// Every scan of the core's FV table stops after this many entries.
#define CORE_FV_TABLE_SCAN_LIMIT 12u
// Length of the per-FV handle and state arrays.
#define CORE_FV_FILE_HANDLE_COUNT 64u

// One entry of the PEI core's FV table (28 bytes; the other words are the core's).
typedef struct {
  UINT32 FvHeader; // address of the FV header the core reads
  UINT32 CoreReserved04;
  UINT32 FvHandle;       // FV base, matched against FV HOBs
  UINT8 *PeimState;      // one state per handle; 1 = dispatched
  UINT32 *FvFileHandles; // file-header addresses; the first 0 ends the list
  UINT32 CoreReserved14[2];
} CORE_FV_ENTRY;
static_assert(sizeof(CORE_FV_ENTRY) == 28);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY, FvHeader) == 0x00);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY, FvHandle) == 0x08);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY, PeimState) == 0x0C);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY, FvFileHandles) == 0x10);

// The PEI core's private data begins at the services pointer P: its first word
// is the services table pointer that *P yields.
typedef struct {
  CONST EFI_PEI_SERVICES *Services;
  UINT32 CoreReserved04[6];
  UINT32 CoreFvCount;
  CORE_FV_ENTRY *CoreFvTable;
  UINT32 CoreReserved24[2];
  UINT32 *CoreCurrentFvFileHandles; // handles of the FV being dispatched
  UINT32 CoreReserved30;
  UINT32 CoreCurrentFvIndex;
} PEI_CORE_FV_DATA;
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount) == 0x1C);
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvTable) == 0x20);
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvFileHandles) == 0x2C);
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvIndex) == 0x34);
static_assert(sizeof(PEI_CORE_FV_DATA) == 0x38);

inline PEI_CORE_FV_DATA *GetCoreFvData(CONST EFI_PEI_SERVICES **PeiServices) {
  return (PEI_CORE_FV_DATA *)PeiServices;
}

// The first address a 32-bit module cannot reach; ranges may end exactly here.
#define FOUR_GIB 0x100000000ull

// Number of core FV table entries any scan may look at.
inline UINT32 CoreFvScanCount(CONST PEI_CORE_FV_DATA *Core) {
  return Core->CoreFvCount < CORE_FV_TABLE_SCAN_LIMIT ? Core->CoreFvCount
                                                      : CORE_FV_TABLE_SCAN_LIMIT;
}

// From the HOB after *Hob, stepping by HobLength, stores the first HOB of Type
// through Hob. EFI_NOT_FOUND at the end-of-list HOB, or at a HOB too short to
// step over, with *Hob unchanged; EFI_INVALID_PARAMETER when Hob or *Hob is NULL.
[[nodiscard]] EFI_STATUS FindNextHobByType(UINT16 Type, VOID **Hob);

// TRUE when [Start, Start + Length) lies inside RAM that the HOB list at
// HobList describes: one resource descriptor HOB of system memory, or, with
// WithPhit, the memory the PHIT (the list's first HOB) hands to PEI. HOBs too
// short for their fields are passed over; no sum wraps.
BOOLEAN IsRamDescribedByHobs(CONST VOID *HobList, UINT64 Start, UINT64 Length, BOOLEAN WithPhit);

// The services pointer for code without a services argument: the word that
// the PEI core keeps just below the IDT.
CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer(VOID);

// Containment written so that a range ending exactly at 4 GiB works: Address
// lies in [Base, Base + Length) of 32-bit space.
inline BOOLEAN AddressInRange(UINT32 Address, UINT32 Base, UINT32 Length) {
  return (BOOLEAN)(Address - Base < Length);
}

// [A, A + ALength) and [B, B + BLength) are both non-empty and share a byte:
// one starts inside the other. Without a sum, so a range ending exactly at
// 4 GiB works.
inline BOOLEAN RangesOverlap(UINT32 A, UINT32 ALength, UINT32 B, UINT32 BLength) {
  return (BOOLEAN)(ALength != 0 && BLength != 0 &&
                   (AddressInRange(A, B, BLength) || AddressInRange(B, A, ALength)));
}

// [Start, Start + Length) lies inside [Base, Base + BaseLength); no sum wraps.
inline BOOLEAN SpanInRange(UINT64 Start, UINT64 Length, UINT64 Base, UINT64 BaseLength) {
  return (BOOLEAN)(Start >= Base && Start - Base <= BaseLength &&
                   Length <= BaseLength - (Start - Base));
}

// SpanInRange for 32-bit values, in 32-bit arithmetic: no step wraps.
inline BOOLEAN SpanInRange32(UINT32 Start, UINT32 Length, UINT32 Base, UINT32 BaseLength) {
  return (BOOLEAN)(Start >= Base && Start - Base <= BaseLength &&
                   Length <= BaseLength - (Start - Base));
}

// TRUE when the Length bytes at A and at B are equal.
inline BOOLEAN BytesEqual(CONST VOID *A, CONST VOID *B, UINT32 Length) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINT32 I = 0; I < Length; I++) {
    if (X[I] != Y[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

inline BOOLEAN GuidEqual(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  return BytesEqual(A, B, sizeof(EFI_GUID));
}
