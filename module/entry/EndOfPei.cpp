// End of PEI: copy the whole-copy FVs, save the record and re-point again;
// then retype the memory behind FV2 ranges and list them in the save page.
#include "module/copy/Copy.h"
#include "module/entry/Entry.h"
#include "module/foundation/CoreFvCheck.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RecordLookup.h"
#include "module/repoint/Repoint.h"

namespace {

// A record left by a failed memory-discovered pass: no save page, or an FV
// without a buffer. The second pass and the re-pointing need buffers that
// exist, and the FV2 list needs a save page.
BOOLEAN IsPartialRecord(CONST HOB_ROM_IMAGE *Record) {
  if (Record->SaveAddress == 0) {
    return TRUE;
  }
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    if (Record->Fv[I].RamBase == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// The page at SaveAddress holds a saved record: its name, and its own address.
BOOLEAN HoldsSavedRecord(CONST HOB_ROM_IMAGE *Page) {
  return (BOOLEAN)(HasRomImageName(Page) && Page->SaveAddress == (UINT64)(UINTN)Page);
}

} // namespace

EFI_STATUS EFIAPI EndOfPeiCopyNotify(EFI_PEI_SERVICES **MutablePeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  CONST EFI_PEI_SERVICES **PeiServices = (CONST EFI_PEI_SERVICES **)MutablePeiServices;

  HOB_ROM_IMAGE *Record = FindRomImageHob(PeiServices);
  if (Record == NULL) {
    return EFI_UNSUPPORTED;
  }
  EFI_BOOT_MODE BootMode;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &BootMode)) || IsPartialRecord(Record)) {
    return EFI_UNSUPPORTED;
  }
  if (BootMode != BOOT_ON_S3_RESUME) {
    CopyFvs(PeiServices, Record, COPY_PASS_WHOLE_AND_SAVE);
  }
  // Checked again: the core's data may have changed since memory discovery.
  BOOLEAN CoreUsable = (BOOLEAN)(CheckCoreFvData(PeiServices, Record) == CORE_VIEW_USABLE);
  RepointCopies(PeiServices, Record, CoreUsable);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfPeiFv2Notify(EFI_PEI_SERVICES **MutablePeiServices,
                                    EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  CONST EFI_PEI_SERVICES **PeiServices = (CONST EFI_PEI_SERVICES **)MutablePeiServices;
  CONST EFI_PEI_SERVICES *Services = *PeiServices;

  EFI_BOOT_MODE BootMode;
  if (EFI_ERROR(Services->GetBootMode(PeiServices, &BootMode)) ||
      BootMode == BOOT_IN_RECOVERY_MODE || BootMode == BOOT_ON_FLASH_UPDATE) {
    return EFI_SUCCESS;
  }
  HOB_ROM_IMAGE *Record = FindRomImageHob(PeiServices);
  if (Record == NULL || IsPartialRecord(Record)) {
    return EFI_UNSUPPORTED;
  }
  if (Record->Reuse == ROM_IMAGE_REUSE && Record->Fv2ListFixed == ROM_IMAGE_FV2_LIST_FIXED) {
    return EFI_SUCCESS;
  }

  // The list goes only into a save page that holds the saved record; the
  // retyping happens regardless.
  HOB_ROM_IMAGE *Saved = (HOB_ROM_IMAGE *)(UINTN)(UINT32)Record->SaveAddress;
  BOOLEAN ListInSaved = HoldsSavedRecord(Saved);
  UINT8 Listed = 0;

  VOID *HobList = NULL;
  (VOID) Services->GetHobList(PeiServices, &HobList);
  VOID *Fv2Hob = HobList;
  while (FindNextHobByType(EFI_HOB_TYPE_FV2, &Fv2Hob) == EFI_SUCCESS) {
    CONST EFI_HOB_FIRMWARE_VOLUME2 *Fv2 = (CONST EFI_HOB_FIRMWARE_VOLUME2 *)Fv2Hob;
    UINT64 PageBase = Fv2->BaseAddress & ~(UINT64)(EFI_PAGE_SIZE - 1);
    VOID *AllocationHob = HobList;
    while (FindNextHobByType(EFI_HOB_TYPE_MEMORY_ALLOCATION, &AllocationHob) == EFI_SUCCESS) {
      EFI_HOB_MEMORY_ALLOCATION *Allocation = (EFI_HOB_MEMORY_ALLOCATION *)AllocationHob;
      if (Allocation->AllocDescriptor.MemoryBaseAddress != PageBase) {
        continue;
      }
      Allocation->AllocDescriptor.MemoryType = EfiRuntimeServicesData;
      // Only as many pairs as the saved record's Fv2 array holds are listed.
      if (ListInSaved && Listed < ROM_IMAGE_MAX_FV2S) {
        Saved->Fv2[Listed].Fv2Base = (UINT32)Fv2->BaseAddress;
        Saved->Fv2[Listed].Fv2Length = (UINT32)Fv2->Length;
        Listed++;
        Saved->Fv2Count = Listed;
      }
    }
  }
  return EFI_SUCCESS;
}
