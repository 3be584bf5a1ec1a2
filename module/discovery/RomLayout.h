// The flash's ROM layout: the "ROML" block of the boot FV, its copy in the ROM
// layout HOB, and the walk over its areas.
#pragma once
#include "pi/PiHob.h"

#define ROM_LAYOUT_SIGNATURE 0x4C4D4F52u // "ROML"
#define ROM_LAYOUT_BLOCK_OFFSET 0x2Cu    // from the start of the file header
#define ROM_LAYOUT_SLOT_SIZE 0x30u
#define ROM_LAYOUT_FIRST_SLOT 0x28u
// An area holds an FV to shadow when its Type is ROM_AREA_TYPE_FV and its
// Attributes have one of the bits 0x02, 0x04, 0x08 and 0x20.
#define ROM_AREA_TYPE_FV 0u
#define ROM_AREA_SHADOW_MASK 0x2Eu

#pragma pack(push, 1)

typedef struct {
  UINT32 Signature;
  UINT32 HeaderWord;
  UINT32 DescriptorSize;
  UINT32 AreaCount;
  // AreaCount descriptors of DescriptorSize bytes follow.
} ROM_LAYOUT_BLOCK;

typedef struct {
  UINT8 Opaque00[16];
  UINT64 Address;
  UINT32 Opaque18;
  UINT32 Size;
  UINT32 Type;
  UINT32 Attributes;
} ROM_LAYOUT_AREA;

typedef struct {
  UINT32 HobOffset; // start of the HOB to the start of this slot
  UINT32 Reserved;
  ROM_LAYOUT_AREA Area;
} ROM_LAYOUT_SLOT;

typedef struct {
  EFI_HOB_GUID_TYPE Header; // Name is gRomLayoutHobGuid
  UINT32 HeaderWord;
  UINT32 DescriptorSize;
  UINT32 SlotSize;
  UINT32 Reserved;
  // ROM_LAYOUT_SLOT Slots[AreaCount] follow.
} ROM_LAYOUT_HOB;

#pragma pack(pop)

static_assert(sizeof(ROM_LAYOUT_BLOCK) == 0x10);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_BLOCK, DescriptorSize) == 0x08);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_BLOCK, AreaCount) == 0x0C);
static_assert(sizeof(ROM_LAYOUT_AREA) == 40);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_AREA, Address) == 0x10);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_AREA, Size) == 0x1C);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_AREA, Type) == 0x20);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_AREA, Attributes) == 0x24);
static_assert(sizeof(ROM_LAYOUT_SLOT) == ROM_LAYOUT_SLOT_SIZE);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_SLOT, Area) == 8);
static_assert(sizeof(ROM_LAYOUT_HOB) == ROM_LAYOUT_FIRST_SLOT);
static_assert(PI_OFFSET_OF(ROM_LAYOUT_HOB, SlotSize) == 0x20);

ROM_LAYOUT_AREA *GetFirstRomArea(VOID);
ROM_LAYOUT_AREA *GetNextRomArea(ROM_LAYOUT_AREA *Area);
ROM_LAYOUT_HOB *FindRomLayoutHob(VOID);
VOID BuildRomLayoutHob(VOID);
// The "ROML" block of the boot FV, once its file, signature and extent are
// checked, or NULL.
CONST ROM_LAYOUT_BLOCK *LocateRomLayoutBlock(VOID);
// TRUE when [Base, Base + Size) lies inside one area of the ROM layout: the
// ROM layout HOB when the list holds one, else the block read in place (no
// HOB is built and nothing is copied).
BOOLEAN IsSpanInRomLayout(UINT32 Base, UINT32 Size);
