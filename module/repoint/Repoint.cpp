// Re-pointing: every place PEI keeps a copied FV's flash location is moved to
// its RAM copy.
//
// Every match is made on a flash address (and size), which a moved item no
// longer holds, so running again with the same record moves nothing. All
// address arithmetic is 32-bit and wraps modulo 2^32. The record is only read;
// its FvCount is trusted no further than the Fv array reaches, and every scan
// of the core's FV table stops at CORE_FV_TABLE_SCAN_LIMIT entries.
#include "module/repoint/Repoint.h"

#include "module/foundation/PeiFoundation.h"

namespace {

// Moves each handle of the core entry's list that names a file in the used
// part of Fv by the delta to its copy; the copy holds nothing else (the rest
// is erased), so a handle past UsedSize keeps naming the file in flash. When
// Working is not NULL, the handle at the same index of Working moves with it:
// the count comes from the entry's list alone.
VOID MoveHandles(CONST UINT8 *Entry, UINT32 *Working, CONST ROM_IMAGE_FV_ENTRY *Fv) {
  UINT32 *Handles = CoreFvFileHandles(Entry);
  if (Handles == NULL) {
    return;
  }
  // A working array that is the entry's own list (shared) must not move twice.
  if (Working == Handles) {
    Working = NULL;
  }
  UINT32 Delta = Fv->RamBase - Fv->FvBase;
  UINT32 Slots = CoreFvHandleSlots(Entry);
  for (UINT32 K = 0; K < Slots && !CoreHandleEndsList(Handles[K]); K++) {
    if (!AddressInRange(Handles[K], Fv->FvBase, Fv->UsedSize)) {
      continue;
    }
    Handles[K] += Delta;
    if (Working != NULL) {
      Working[K] += Delta;
    }
  }
}

// [Start, Start + Length) shares a byte with a listed RAM copy or the save
// page: memory only the copy steps write.
// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] BOOLEAN OverlapsCopyOrPage(CONST HOB_ROM_IMAGE *Record, UINT32 Start,
                                             UINT32 Length) {
  if (RangesOverlap(Start, Length, (UINT32)Record->SaveAddress, EFI_PAGE_SIZE)) {
    return TRUE;
  }
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    if (RangesOverlap(Start, Length, Record->Fv[I].RamBase, Record->Fv[I].FvSize)) {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace

UINT8 FindCopiedFv(CONST HOB_ROM_IMAGE *Record, UINT32 Base, UINT32 Size) {
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Record->Fv[I];
    if (Fv->FvBase == Base && Fv->FvSize == Size && Fv->RamBase != 0 &&
        Fv->Copied != ROM_IMAGE_NOT_COPIED) {
      return (UINT8)I;
    }
  }
  return Record->FvCount;
}

// For every copied entry, each core entry whose FvHeader is its flash base gets
// the RAM base, and its handles of files below UsedSize (and, for the FV being
// dispatched, the working handles at the same indexes) move by the same delta.
// Copied alone selects the record entries.
VOID RepointCoreFvTable(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record) {
  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Record->Fv[I];
    if (Fv->Copied == ROM_IMAGE_NOT_COPIED) {
      continue;
    }
    // Every core entry holding this flash address moves, not only the first.
    for (UINT32 J = 0; J < Core.Count; J++) {
      UINT8 *Entry = CoreFvEntry(&Core, J);
      UINT32 *Header = CoreFvHeader(Entry);
      if (*Header != Fv->FvBase) {
        continue;
      }
      *Header = Fv->RamBase;
      MoveHandles(Entry, J == Core.CurrentIndex ? Core.CurrentHandles : NULL, Fv);
    }
  }
}

// FV HOBs and FV-info PPIs are matched on base and size; the core's FvHandle
// moves only through an FV HOB that describes a copied FV, and only when
// CoreUsable says the core's data passed CheckCoreFvData. An FV-info PPI is
// written only when its interface lies in RAM the HOB list describes (system
// memory, or the memory the PHIT hands to PEI): flash is never written.
VOID RepointFvHobsAndPpis(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record,
                          BOOLEAN CoreUsable) {
  // A foundation that cannot give the boot mode is not relied on further:
  // everything stays on flash, which still holds the FVs.
  EFI_BOOT_MODE BootMode;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &BootMode))) {
    return;
  }

  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  if (!CoreUsable) {
    Core.Count = 0;
  }

  VOID *HobList = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &HobList); // a failure leaves it NULL
  VOID *Hob = HobList;
  while (!EFI_ERROR(FindNextHobByType(EFI_HOB_TYPE_FV, &Hob))) {
    EFI_HOB_FIRMWARE_VOLUME *FvHob = (EFI_HOB_FIRMWARE_VOLUME *)Hob;
    // A HOB too short for its fields is not read.
    if (FvHob->Header.HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      continue;
    }
    UINT32 Base = (UINT32)FvHob->BaseAddress;
    UINT8 Index = FindCopiedFv(Record, Base, (UINT32)FvHob->Length);
    if (Index >= Record->FvCount) {
      continue;
    }
    UINT32 RamBase = Record->Fv[Index].RamBase;
    for (UINT32 J = 0; J < Core.Count; J++) {
      UINT32 *FvHandle = CoreFvHandle(CoreFvEntry(&Core, J));
      if (*FvHandle == Base) {
        *FvHandle = RamBase;
      }
    }
    FvHob->BaseAddress = (EFI_PHYSICAL_ADDRESS)RamBase;
  }

  for (UINTN Instance = 0;; Instance++) {
    VOID *Interface = NULL;
    if (EFI_ERROR((*PeiServices)
                      ->LocatePpi(PeiServices, &gEfiPeiFirmwareVolumeInfoPpiGuid, Instance, NULL,
                                  &Interface))) {
      break;
    }
    if (Interface == NULL) {
      continue;
    }
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *Info = (EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *)Interface;
    UINT8 Index = FindCopiedFv(Record, (UINT32)(UINTN)Info->FvInfo, Info->FvInfoSize);
    if (Index >= Record->FvCount) {
      continue;
    }
    // Only an interface in RAM this boot may write moves; one elsewhere (a
    // static PPI of a PEIM running in place from flash) is left as it is, and
    // so is one inside a copy or the save page (a PEIM's static PPI running
    // from its copy): those hold what their digests were taken of.
    if (!IsRamDescribedByHobs(HobList, (UINTN)Info, sizeof(*Info), TRUE) ||
        OverlapsCopyOrPage(Record, (UINT32)(UINTN)Info, sizeof(*Info))) {
      continue;
    }
    Info->FvInfo = (VOID *)(UINTN)Record->Fv[Index].RamBase;
  }
}

VOID RepointCopies(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record,
                   BOOLEAN CoreUsable) {
  if (CoreUsable) {
    RepointCoreFvTable(PeiServices, Record);
  }
  RepointFvHobsAndPpis(PeiServices, Record, CoreUsable);
}
