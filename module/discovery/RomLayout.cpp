// The ROM layout HOB is built once per boot from the "ROML" block and then
// walked by area pointer: an area leads to its slot (8 bytes before it), the
// slot to its HOB (HobOffset bytes before it, which must be the layout HOB),
// and the HOB to the next slot.
#include "module/discovery/RomLayout.h"
#include "module/Guids.h"
#include "module/foundation/PeiFoundation.h"

namespace {

// HobLength is 16 bits: a block with more areas than this cannot be held.
constexpr UINT32 kMaxAreaCount = (0xFFFFu - ROM_LAYOUT_FIRST_SLOT) / ROM_LAYOUT_SLOT_SIZE;

// The HOB's bytes: another component may have built it.
REGION HobRegion(CONST ROM_LAYOUT_HOB *Hob) {
  REGION R = {(UINT32)(UINTN)Hob, Hob->Header.Header.HobLength};
  return R;
}

// The area of the slot at Offset in the HOB, when all of the slot lies in it.
ROM_LAYOUT_AREA *AreaOfSlotAt(CONST ROM_LAYOUT_HOB *Hob, UINT32 Offset) {
  CONST REGION Bytes = HobRegion(Hob);
  ROM_LAYOUT_SLOT *Slot = (ROM_LAYOUT_SLOT *)RegionAt(&Bytes, Offset, ROM_LAYOUT_SLOT_SIZE);
  return Slot != NULL ? &Slot->Area : NULL;
}

// The area of the HOB's first slot. A HOB without a whole first slot
// (AreaCount 0, or a short HOB built by another component) has no area.
ROM_LAYOUT_AREA *FirstAreaOf(ROM_LAYOUT_HOB *Hob) {
  return Hob != NULL ? AreaOfSlotAt(Hob, ROM_LAYOUT_FIRST_SLOT) : NULL;
}

} // namespace

ROM_LAYOUT_HOB *FindRomLayoutHob(VOID) {
  return (ROM_LAYOUT_HOB *)FindGuidHob(GetPeiServicesTablePointer(), &gRomLayoutHobGuid,
                                       sizeof(EFI_HOB_GUID_TYPE));
}

CONST ROM_LAYOUT_BLOCK *LocateRomLayoutBlock(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  CONST EFI_PEI_SERVICES *Services = *PeiServices;

  EFI_PEI_FV_HANDLE Volume = NULL;
  if (EFI_ERROR(Services->FfsFindNextVolume(PeiServices, 0, &Volume)) || Volume == NULL) {
    return NULL;
  }
  EFI_PEI_FILE_HANDLE File = NULL;
  if (EFI_ERROR(Services->FfsFindFileByName(&gRomLayoutFileGuid, Volume, &File)) || File == NULL) {
    return NULL;
  }

  // The file, and the block inside it, must lie in the volume and in the file.
  CONST EFI_FIRMWARE_VOLUME_HEADER *Fv = (CONST EFI_FIRMWARE_VOLUME_HEADER *)Volume;
  CONST REGION Bytes = RegionOf((UINTN)Volume, Fv->FvLength);
  UINT32 FileOffset = (UINT32)((UINTN)File - (UINTN)Volume);
  CONST EFI_FFS_FILE_HEADER *FileHeader =
      (CONST EFI_FFS_FILE_HEADER *)RegionAt(&Bytes, FileOffset, sizeof(EFI_FFS_FILE_HEADER));
  if (FileHeader == NULL) {
    return NULL;
  }
  CONST REGION FileBytes = {(UINT32)(UINTN)File, PiSize24(FileHeader->Size)};
  CONST ROM_LAYOUT_BLOCK *Block = (CONST ROM_LAYOUT_BLOCK *)RegionAt(
      &FileBytes, ROM_LAYOUT_BLOCK_OFFSET, sizeof(ROM_LAYOUT_BLOCK));
  if (RegionAt(&Bytes, FileOffset, FileBytes.Length) == NULL || Block == NULL ||
      Block->Signature != ROM_LAYOUT_SIGNATURE || Block->AreaCount > kMaxAreaCount) {
    return NULL;
  }
  // At most kMaxAreaCount descriptors of a 32-bit size: 64-bit product.
  UINT64 Extent = (UINT64)Block->AreaCount * Block->DescriptorSize;
  if (Extent > FileBytes.Length - ROM_LAYOUT_BLOCK_OFFSET - sizeof(ROM_LAYOUT_BLOCK)) {
    return NULL;
  }
  return Block;
}

VOID BuildRomLayoutHob(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  CONST ROM_LAYOUT_BLOCK *Block = LocateRomLayoutBlock();
  if (Block == NULL) {
    return;
  }
  UINT32 AreaCount = Block->AreaCount;
  UINT32 DescriptorSize = Block->DescriptorSize;

  VOID *NewHob = NULL;
  UINT16 HobLength = (UINT16)(ROM_LAYOUT_FIRST_SLOT + ROM_LAYOUT_SLOT_SIZE * AreaCount);
  if (EFI_ERROR(
          Services->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, HobLength, &NewHob)) ||
      NewHob == NULL) {
    return;
  }
  ROM_LAYOUT_HOB *Hob = (ROM_LAYOUT_HOB *)NewHob;
  Hob->Header.Name = gRomLayoutHobGuid;
  Hob->HeaderWord = Block->HeaderWord;
  Hob->DescriptorSize = DescriptorSize;
  Hob->SlotSize = ROM_LAYOUT_SLOT_SIZE;
  Hob->Reserved = 0;

  // A descriptor longer than an area gives its first 40 bytes; a shorter one
  // leaves the rest of the area zero.
  UINT32 Taken =
      DescriptorSize < sizeof(ROM_LAYOUT_AREA) ? DescriptorSize : sizeof(ROM_LAYOUT_AREA);
  ROM_LAYOUT_SLOT *Slots = (ROM_LAYOUT_SLOT *)(Hob + 1);
  CONST UINT8 *Descriptor = (CONST UINT8 *)(Block + 1);
  for (UINT32 K = 0; K < AreaCount; K++, Descriptor += DescriptorSize) {
    ROM_LAYOUT_SLOT *Slot = &Slots[K];
    Slot->HobOffset = ROM_LAYOUT_FIRST_SLOT + ROM_LAYOUT_SLOT_SIZE * K;
    Slot->Reserved = 0;
    Services->SetMem(&Slot->Area, sizeof(ROM_LAYOUT_AREA), 0);
    Services->CopyMem(&Slot->Area, (VOID *)Descriptor, Taken);
  }
}

ROM_LAYOUT_AREA *GetFirstRomArea(VOID) {
  ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
  if (Hob == NULL) {
    BuildRomLayoutHob();
    Hob = FindRomLayoutHob();
  }
  return FirstAreaOf(Hob);
}

ROM_LAYOUT_AREA *GetNextRomArea(ROM_LAYOUT_AREA *Area) {
  if (Area == NULL) {
    return NULL;
  }
  // HobOffset is data that another component may have written: it is taken
  // only when it gives the slot's true distance from the start of the layout
  // HOB, so that no address is formed from it outside that HOB.
  ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
  if (Hob == NULL) {
    return NULL;
  }
  // A slot before the HOB gives an offset past any HOB's length.
  UINT32 Offset = (UINT32)((UINTN)Area - PI_OFFSET_OF(ROM_LAYOUT_SLOT, Area) - (UINTN)Hob);
  if (AreaOfSlotAt(Hob, Offset) != Area ||
      ((CONST ROM_LAYOUT_SLOT *)((UINTN)Hob + Offset))->HobOffset != Offset) {
    return NULL;
  }
  // The walk always moves forward (a sum that wraps is smaller), and only to
  // a slot that lies wholly in the HOB.
  UINT32 Next = Offset + Hob->SlotSize;
  if (Next <= Offset || Next < ROM_LAYOUT_FIRST_SLOT) {
    return NULL;
  }
  return AreaOfSlotAt(Hob, Next);
}

namespace {

// [Base, Base + Size) lies inside the area [Address, Address + AreaSize). An
// area that starts above Base cannot hold it; one that does not starts below
// 4 GiB, so the rest is 32-bit and no step wraps.
[[gnu::always_inline]] inline BOOLEAN AreaHolds(UINT64 Address, UINT32 AreaSize, UINT32 Base,
                                                UINT32 Size) {
  return (BOOLEAN)(Address <= Base && SpanInRange32(Base, Size, (UINT32)Address, AreaSize));
}

} // namespace

BOOLEAN IsSpanInRomLayout(UINT32 Base, UINT32 Size) {
  ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
  if (Hob != NULL) {
    for (ROM_LAYOUT_AREA *Area = FirstAreaOf(Hob); Area != NULL; Area = GetNextRomArea(Area)) {
      if (AreaHolds(Area->Address, Area->Size, Base, Size)) {
        return TRUE;
      }
    }
    return FALSE;
  }
  // No HOB yet: the block is read where it lies, and nothing is built.
  CONST ROM_LAYOUT_BLOCK *Block = LocateRomLayoutBlock();
  if (Block == NULL) {
    return FALSE;
  }
  UINT32 DescriptorSize = Block->DescriptorSize;
  // A descriptor too short to hold Size describes an empty area.
  if (DescriptorSize < PI_OFFSET_OF(ROM_LAYOUT_AREA, Size) + sizeof(UINT32)) {
    return FALSE;
  }
  CONST UINT8 *Descriptor = (CONST UINT8 *)(Block + 1);
  for (UINT32 K = 0; K < Block->AreaCount; K++, Descriptor += DescriptorSize) {
    CONST ROM_LAYOUT_AREA *Area = (CONST ROM_LAYOUT_AREA *)Descriptor;
    if (AreaHolds(Area->Address, Area->Size, Base, Size)) {
      return TRUE;
    }
  }
  return FALSE;
}
