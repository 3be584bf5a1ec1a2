// What the module uses of the PEI foundation beyond the PI services: the view
// of the PEI core's private FV data, the HOB walk and the services pointer for
// code that has no services argument.
#pragma once
#include "pi/PiPei.h"

// Every scan of the core's FV table stops after this many entries; a core
// that claims more is not read (CheckCoreFvData).
#define CORE_FV_TABLE_SCAN_LIMIT 12u
// Most handles and states per FV the module reads: the length of the arrays
// of a layout without a PEIM count, the most a counted array may claim.
#define CORE_FV_FILE_HANDLE_COUNT 64u

// The PEI core's private FV data is the core's own layout, which differs
// between cores: the build picks one of the layouts below
// (FVSHADOW_PEI_CORE_LAYOUT) and every reader goes through its description.
// Offsets of the data are from P, the EFI_PEI_SERVICES ** handed to the
// module; P points at the core's services-table pointer.
typedef struct {
  UINT32 Signature;           // the word at P - 4; 0: the layout has none
  UINT8 FvCountOffset;        // UINT32: table entries in use
  UINT8 FvTableOffset;        // pointer to the first entry
  UINT8 CurrentHandlesOffset; // pointer to the handles of the FV being dispatched
  UINT8 CurrentIndexOffset;   // UINT32: index of that FV
  UINT8 EntrySize;
  UINT8 FvHeaderOffset;      // in an entry, UINT32: the FV header the core reads
  UINT8 FvHandleOffset;      // UINT32: FV base, matched against FV HOBs
  UINT8 PeimCountOffset;     // UINT32: handles in the arrays; 0: none, see below
  UINT8 PeimStateOffset;     // pointer to one UINT8 state per handle
  UINT8 FvFileHandlesOffset; // pointer to the UINT32 file-header addresses
  UINT8 DispatchedStates;    // bit n set: state n means the PEIM has run
  UINT8 Id;                  // PEI_CORE_LAYOUT_*
} PEI_CORE_LAYOUT;
static_assert(sizeof(PEI_CORE_LAYOUT) == 16);

// Without a PEIM count, each entry's arrays hold CORE_FV_FILE_HANDLE_COUNT
// slots and the first 0 handle ends the list; with one, an array holds exactly
// that many handles and no 0 ends it. The current-handle array may be the
// entry's own array (shared) or a separate one moved in step with it.

#define PEI_CORE_LAYOUT_DOCUMENTED 0u
#define PEI_CORE_LAYOUT_OVMF_2022_11 1u

// The layout this project documents: no signature, 28-byte entries, 0-ended
// handle arrays, a separate 64-entry current-handle array, state 1 = run.
typedef struct {
  UINT32 FvHeader;
  UINT32 CoreReserved04;
  UINT32 FvHandle;
  UINT32 PeimState;
  UINT32 FvFileHandles;
  UINT32 CoreReserved14[2];
} CORE_FV_ENTRY_DOCUMENTED;
static_assert(sizeof(CORE_FV_ENTRY_DOCUMENTED) == 28);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, FvHandle) == 0x08);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, PeimState) == 0x0C);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, FvFileHandles) == 0x10);
typedef struct {
  UINT32 Services;
  UINT32 CoreReserved04[6];
  UINT32 FvCount;
  UINT32 FvTable;
  UINT32 CoreReserved24[2];
  UINT32 CurrentFvFileHandles;
  UINT32 CoreReserved30;
  UINT32 CurrentFvIndex;
} PEI_CORE_DATA_DOCUMENTED;
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, FvCount) == 0x1C);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, FvTable) == 0x20);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, CurrentFvFileHandles) == 0x2C);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, CurrentFvIndex) == 0x34);

// The PEI core of the 2022.11 OVMF IA32 image: the signature "PeiC" at
// P - 4, 32-byte entries with a PEIM count, counted handle arrays, the
// current-handle array shared with the entry, states 0-3 of which 1 (run)
// and 3 (done) mean dispatched; 2 (registered for shadow) runs again from
// memory and 0 has not run.
typedef struct {
  UINT32 FvHeader;
  UINT32 CoreReserved04;
  UINT32 FvHandle;
  UINT32 PeimCount;
  UINT32 PeimState;
  UINT32 FvFileHandles;
  UINT32 CoreReserved18[2];
} CORE_FV_ENTRY_OVMF_2022_11;
static_assert(sizeof(CORE_FV_ENTRY_OVMF_2022_11) == 32);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, FvHandle) == 0x08);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, PeimCount) == 0x0C);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, PeimState) == 0x10);
static_assert(PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, FvFileHandles) == 0x14);
typedef struct {
  UINT32 Services;
  UINT32 CoreReserved04[11];
  UINT32 FvCount;
  UINT32 CoreReserved34;
  UINT32 FvTable;
  UINT32 CoreReserved3C[3];
  UINT32 CurrentFvFileHandles;
  UINT32 CoreReserved4C;
  UINT32 CurrentFvIndex;
} PEI_CORE_DATA_OVMF_2022_11;
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, FvCount) == 0x30);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, FvTable) == 0x38);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, CurrentFvFileHandles) == 0x48);
static_assert(PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, CurrentFvIndex) == 0x50);
#define PEI_CORE_SIGNATURE_OVMF_2022_11 0x43696550u // "PeiC"

inline constexpr PEI_CORE_LAYOUT mPeiCoreLayouts[] = {
    {0, PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, FvCount),
     PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, FvTable),
     PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, CurrentFvFileHandles),
     PI_OFFSET_OF(PEI_CORE_DATA_DOCUMENTED, CurrentFvIndex), sizeof(CORE_FV_ENTRY_DOCUMENTED),
     PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, FvHeader),
     PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, FvHandle), 0,
     PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, PeimState),
     PI_OFFSET_OF(CORE_FV_ENTRY_DOCUMENTED, FvFileHandles), 1u << 1, PEI_CORE_LAYOUT_DOCUMENTED},
    {PEI_CORE_SIGNATURE_OVMF_2022_11, PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, FvCount),
     PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, FvTable),
     PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, CurrentFvFileHandles),
     PI_OFFSET_OF(PEI_CORE_DATA_OVMF_2022_11, CurrentFvIndex), sizeof(CORE_FV_ENTRY_OVMF_2022_11),
     PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, FvHeader),
     PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, FvHandle),
     PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, PeimCount),
     PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, PeimState),
     PI_OFFSET_OF(CORE_FV_ENTRY_OVMF_2022_11, FvFileHandles), (1u << 1) | (1u << 3),
     PEI_CORE_LAYOUT_OVMF_2022_11},
};

#ifndef FVSHADOW_PEI_CORE_LAYOUT
#error "FVSHADOW_PEI_CORE_LAYOUT names the PEI core layout of the build"
#endif
static_assert(FVSHADOW_PEI_CORE_LAYOUT < sizeof(mPeiCoreLayouts) / sizeof(mPeiCoreLayouts[0]));
// The layout of this build; constant, so every offset folds into the code.
inline constexpr PEI_CORE_LAYOUT kPeiCoreLayout = mPeiCoreLayouts[FVSHADOW_PEI_CORE_LAYOUT];
static_assert(kPeiCoreLayout.Id == FVSHADOW_PEI_CORE_LAYOUT);

// The core's FV data as the module reads it: the table and how many of its
// entries a scan looks at (0 when there is no table), the current FV's
// handles and index. CoreFvViewOf reads it as it stands; only a view of data
// that CheckCoreFvData accepted may be followed into the core's arrays.
typedef struct {
  UINT8 *Table;
  UINT32 Count;
  UINT32 *CurrentHandles;
  UINT32 CurrentIndex;
} CORE_FV_VIEW;

inline UINT32 *CoreWordAt(CONST VOID *Base, UINT32 Offset) {
  return (UINT32 *)((UINTN)Base + Offset);
}

inline CORE_FV_VIEW CoreFvViewOf(CONST EFI_PEI_SERVICES **PeiServices) {
  CORE_FV_VIEW View;
  UINT32 Count = *CoreWordAt(PeiServices, kPeiCoreLayout.FvCountOffset);
  View.Table = (UINT8 *)(UINTN)*CoreWordAt(PeiServices, kPeiCoreLayout.FvTableOffset);
  // (No NULL here: the simulator includes this header with its own NULL.)
  View.Count = !View.Table                        ? 0
               : Count < CORE_FV_TABLE_SCAN_LIMIT ? Count
                                                  : CORE_FV_TABLE_SCAN_LIMIT;
  View.CurrentHandles =
      (UINT32 *)(UINTN)*CoreWordAt(PeiServices, kPeiCoreLayout.CurrentHandlesOffset);
  View.CurrentIndex = *CoreWordAt(PeiServices, kPeiCoreLayout.CurrentIndexOffset);
  return View;
}

// Entry J (below View->Count) and its fields.
inline UINT8 *CoreFvEntry(CONST CORE_FV_VIEW *View, UINT32 J) {
  return View->Table + J * kPeiCoreLayout.EntrySize;
}
inline UINT32 *CoreFvHeader(CONST UINT8 *Entry) {
  return CoreWordAt(Entry, kPeiCoreLayout.FvHeaderOffset);
}
inline UINT32 *CoreFvHandle(CONST UINT8 *Entry) {
  return CoreWordAt(Entry, kPeiCoreLayout.FvHandleOffset);
}
inline UINT32 *CoreFvFileHandles(CONST UINT8 *Entry) {
  return (UINT32 *)(UINTN)*CoreWordAt(Entry, kPeiCoreLayout.FvFileHandlesOffset);
}
inline UINT8 *CorePeimStates(CONST UINT8 *Entry) {
  return (UINT8 *)(UINTN)*CoreWordAt(Entry, kPeiCoreLayout.PeimStateOffset);
}
// Slots of the entry's arrays that a walk may look at; with a PEIM count, at
// most CORE_FV_FILE_HANDLE_COUNT of them (a larger count fails CheckCoreFvData).
inline UINT32 CoreFvHandleSlots(CONST UINT8 *Entry) {
  if (kPeiCoreLayout.PeimCountOffset == 0) {
    return CORE_FV_FILE_HANDLE_COUNT;
  }
  UINT32 Count = *CoreWordAt(Entry, kPeiCoreLayout.PeimCountOffset);
  return Count < CORE_FV_FILE_HANDLE_COUNT ? Count : CORE_FV_FILE_HANDLE_COUNT;
}
// A 0 handle ends the list only in a layout without a PEIM count.
inline BOOLEAN CoreHandleEndsList(UINT32 Handle) {
  return (BOOLEAN)(Handle == 0 && kPeiCoreLayout.PeimCountOffset == 0);
}
inline BOOLEAN IsCorePeimStateDispatched(UINT8 State) {
  return (BOOLEAN)(State < 8 && ((kPeiCoreLayout.DispatchedStates >> State) & 1) != 0);
}

// The first address a 32-bit module cannot reach; ranges may end exactly here.
#define FOUR_GIB 0x100000000ull

// From the HOB after *Hob, stepping by HobLength, stores the first HOB of Type
// through Hob. EFI_NOT_FOUND at the end-of-list HOB, or at a HOB too short to
// step over, with *Hob unchanged; EFI_INVALID_PARAMETER when Hob or *Hob is NULL.
[[nodiscard]] EFI_STATUS FindNextHobByType(UINT16 Type, VOID **Hob);

// The first GUID HOB named Name after the first HOB of the list (the PHIT)
// whose HobLength is at least MinLength, or NULL: a shorter HOB of that name
// is not the one sought. The services' HOB list; a failure leaves none.
VOID *FindGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT32 MinLength);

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

// [Base, Base + Length) ends at or below 4 GiB, worked out in 32 bits: the
// sum wraps only past 4 GiB, to 0 exactly at it.
inline BOOLEAN EndsByFourGiB(UINT32 Base, UINT32 Length) {
  UINT32 End = Base + Length;
  return (BOOLEAN)(End >= Base || End == 0);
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

// A bounded run of bytes from outside input in 32-bit space: [Base, Base +
// Length), which may end exactly at 4 GiB. Readers of untrusted bytes form
// every pointer into it through RegionAt.
typedef struct {
  UINT32 Base;
  UINT32 Length;
} REGION;

// The part of [Base, Base + Length) below 4 GiB (of a region at 0, its last
// byte is left out), or an empty region at 0, where RegionAt gives no
// pointer, when Base is not below 4 GiB.
inline REGION RegionOf(UINT64 Base, UINT64 Length) {
  REGION R = {0, 0};
  if (Base < FOUR_GIB) {
    UINT64 Room = FOUR_GIB - Base - (Base == 0 ? 1 : 0);
    R.Base = (UINT32)Base;
    R.Length = (UINT32)(Length < Room ? Length : Room);
  }
  return R;
}

// The address of [Offset, Offset + Length) inside R, or NULL when that span
// does not lie wholly in R. No sum wraps. The address is 0 (NULL) only for
// an empty span at the end of a region ending at 4 GiB, or in a region at 0.
inline CONST VOID *RegionAt(CONST REGION *R, UINT32 Offset, UINT32 Length) {
  if (Offset > R->Length || Length > R->Length - Offset) {
    return (CONST VOID *)0;
  }
  return (CONST VOID *)(UINTN)(R->Base + Offset);
}

// Reads the variable Name of vendor Guid through the read-only variable PPI
// (instance 0) into Data, *DataSize bytes at most, as GetVariable does
// (attributes not asked for). EFI_NOT_FOUND when there is no such PPI, else
// GetVariable's status.
[[nodiscard]] EFI_STATUS ReadPeiVariable(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR16 *Name,
                                         CONST EFI_GUID *Guid, UINTN *DataSize, VOID *Data);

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
