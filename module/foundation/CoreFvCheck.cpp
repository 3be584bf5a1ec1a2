#include "module/foundation/CoreFvCheck.h"
#include "module/Guids.h"
#include "module/foundation/FirmwareVolume.h"

namespace {

// Inlined everywhere: out of line, the image was larger.
[[gnu::always_inline]] inline BOOLEAN InRam(CONST VOID *HobList, CONST VOID *Start, UINT32 Length) {
  return IsRamDescribedByHobs(HobList, (UINTN)Start, Length, TRUE);
}

// Entry 0 after this boot's re-pointing: the copy of the boot FV.
BOOLEAN IsCopyOfBootFv(CONST HOB_ROM_IMAGE *Record, UINT32 BootFv, UINT32 Header) {
  UINT32 Count = Record != NULL ? RomImageFvEntries(Record) : 0;
  for (UINT32 I = 0; I < Count; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Record->Fv[I];
    if (Fv->Copied != ROM_IMAGE_NOT_COPIED && Fv->FvBase == BootFv && Fv->RamBase == Header) {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace

UINT32 CheckCoreFvData(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Record) {
  if (kPeiCoreLayout.Signature != 0 &&
      ((CONST UINT32 *)PeiServices)[-1] != kPeiCoreLayout.Signature) {
    return CORE_VIEW_SIGNATURE;
  }
  UINT32 Count = *CoreWordAt(PeiServices, kPeiCoreLayout.FvCountOffset);
  if (Count == 0 || Count > CORE_FV_TABLE_SCAN_LIMIT) {
    return CORE_VIEW_FV_COUNT;
  }
  VOID *HobList = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &HobList); // a failure leaves it NULL
  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  if (!InRam(HobList, Core.Table, Count * kPeiCoreLayout.EntrySize)) {
    return CORE_VIEW_TABLE;
  }
  EFI_PEI_FV_HANDLE Volume = NULL;
  if (EFI_ERROR((*PeiServices)->FfsFindNextVolume(PeiServices, 0, &Volume)) || Volume == NULL) {
    return CORE_VIEW_BOOT_FV;
  }
  UINT32 BootFv = (UINT32)(UINTN)Volume;
  UINT32 First = *CoreFvHeader(CoreFvEntry(&Core, 0));
  if (First != BootFv && !IsCopyOfBootFv(Record, BootFv, First)) {
    return CORE_VIEW_BOOT_FV;
  }
  for (UINT32 J = 0; J < Count; J++) {
    CONST UINT8 *Entry = CoreFvEntry(&Core, J);
    UINT32 Header = *CoreFvHeader(Entry);
    if (Header == 0 || !IsFvHeaderWellFormed((CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Header,
                                             (UINT32)(FOUR_GIB - Header))) {
      return CORE_VIEW_FV_HEADER;
    }
    UINT32 Slots = CORE_FV_FILE_HANDLE_COUNT;
    if (kPeiCoreLayout.PeimCountOffset != 0) {
      Slots = *CoreWordAt(Entry, kPeiCoreLayout.PeimCountOffset);
    }
    if (Slots > CORE_FV_FILE_HANDLE_COUNT) {
      return CORE_VIEW_HANDLES;
    }
    // The handle and state arrays, and a separate current-handle array, which
    // moves in step with its entry's list; an absent array reads as empty.
    CONST UINT32 *Handles = CoreFvFileHandles(Entry);
    CONST VOID *Arrays[3] = {Handles, CorePeimStates(Entry), NULL};
    if (J == Core.CurrentIndex && Core.CurrentHandles != Handles) {
      Arrays[2] = Core.CurrentHandles;
    }
    for (UINT32 A = 0; A < 3; A++) {
      if (Slots != 0 && Arrays[A] != NULL &&
          !InRam(HobList, Arrays[A], A == 1 ? Slots : Slots * (UINT32)sizeof(UINT32))) {
        return A < 2 ? CORE_VIEW_HANDLES : CORE_VIEW_CURRENT;
      }
    }
  }
  return CORE_VIEW_USABLE;
}

VOID NoteCoreView(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Verdict) {
  VOID *Hob = NULL;
  if (EFI_ERROR(
          (*PeiServices)
              ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(CORE_VIEW_HOB), &Hob)) ||
      Hob == NULL) {
    return;
  }
  CORE_VIEW_HOB *View = (CORE_VIEW_HOB *)Hob;
  View->Header.Name = gCoreViewHobGuid;
  View->Layout = kPeiCoreLayout.Id;
  View->Verdict = Verdict;
}
