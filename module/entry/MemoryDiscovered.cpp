// The module's main flow, once permanent memory is installed: decide between
// nothing, an S3 re-point, a reuse of earlier copies and a fresh build.
#include "module/Guids.h"
#include "module/ModuleTables.h"
#include "module/copy/Copy.h"
#include "module/digest/CopyDigest.h"
#include "module/discovery/FvList.h"
#include "module/entry/Entry.h"
#include "module/foundation/CoreFvCheck.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RecordLookup.h"
#include "module/record/RomImageBook.h"
#include "module/repoint/Repoint.h"

namespace {

constexpr CHAR16 kHobRomImageName[] = u"HobRomImage";

// The saved page's address from "HobRomImage", or 0 when it cannot be read. A
// variable shorter than 8 bytes fills only the low-order bytes.
BOOLEAN ReadSavedRecordAddress(CONST EFI_PEI_SERVICES **PeiServices, UINT64 *Address) {
  *Address = 0;
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(ReadPeiVariable(PeiServices, kHobRomImageName, &gHobRomImageVariableGuid, &Size,
                                &Value))) {
    return FALSE;
  }
  *Address = Value;
  return TRUE;
}

// Every hook is called; the last answer stands. TRUE means reuse is allowed.
BOOLEAN AskReuseHooks(CONST EFI_PEI_SERVICES **PeiServices) {
  BOOLEAN Reuse = FALSE;
  for (CONST REUSE_POLICY_HOOK *Hook = mReuseHookList; *Hook != NULL; Hook++) {
    Reuse = (*Hook)(PeiServices) ? FALSE : TRUE;
  }
  return Reuse;
}

// The saved page at Address when it may steer this boot, else NULL: S3 then
// runs from flash and a normal boot builds afresh.
CONST HOB_ROM_IMAGE *UsableSavedPage(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address,
                                     BOOLEAN CoreUsable) {
  if (CheckSavedPage(PeiServices, Address, CoreUsable).Check != SAVED_PAGE_USABLE) {
    return NULL;
  }
  return (CONST HOB_ROM_IMAGE *)(UINTN)(UINT32)Address;
}

// A pass that fails after the record exists leaves SaveAddress 0, which the
// end-of-PEI callbacks recognise. A reuse boot also invalidates the saved page
// it could not keep: this boot has not reserved the copies it describes.
// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] EFI_STATUS FailRecord(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record,
                                        HOB_ROM_IMAGE *SavedPage) {
  Record->SaveAddress = 0;
  if (SavedPage != NULL) {
    (*PeiServices)->SetMem(SavedPage, ROM_IMAGE_SAVED_SIZE, 0);
  }
  return EFI_UNSUPPORTED;
}

// The pass of a boot mode that acts. CoreUsable: the PEI core's FV data
// passed CheckCoreFvData; without it the core's data is neither followed nor
// written, no FV is copied file by file (CopyModeOf), and only the FV HOBs and
// FV-info PPIs are re-pointed.
EFI_STATUS MemoryDiscoveredPass(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode,
                                BOOLEAN CoreUsable) {
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  // Flash may change in this boot: no earlier copy is looked at, and the
  // boot saves an empty record (below) in their place.
  CONST BOOLEAN FlashUpdate = (BOOLEAN)(BootMode == BOOT_ON_FLASH_UPDATE);

  UINT64 SavedAddress = 0;
  BOOLEAN Reuse = FALSE;
  CONST HOB_ROM_IMAGE *Saved = NULL;
  if (!FlashUpdate && ReadSavedRecordAddress(PeiServices, &SavedAddress)) {
    Reuse = AskReuseHooks(PeiServices);
    // The saved page is read only when something will use it.
    if (Reuse || BootMode == BOOT_ON_S3_RESUME) {
      Saved = UsableSavedPage(PeiServices, SavedAddress, CoreUsable);
    }
    if (Saved == NULL) {
      Reuse = FALSE;
    }
  }

  if (BootMode == BOOT_ON_S3_RESUME) {
    // The earlier boot's copies, used where they lie, once each is what it
    // was when it was made. Otherwise the boot simply runs from flash.
    if (Saved != NULL && CopiesMatchDigests(PeiServices, Saved)) {
      RepointCopies(PeiServices, Saved, CoreUsable);
    }
    return EFI_SUCCESS;
  }

  VOID *Hob = NULL;
  if (EFI_ERROR(Services->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(HOB_ROM_IMAGE),
                                    &Hob)) ||
      Hob == NULL) {
    return EFI_UNSUPPORTED;
  }
  // Zero-filled past the generic header, so no field is left undefined: the
  // counts, SaveAddress and Reserved1C stay 0 until a step below sets them.
  HOB_ROM_IMAGE *Record = (HOB_ROM_IMAGE *)Hob;
  Services->SetMem(&Record->Header.Name, sizeof(HOB_ROM_IMAGE) - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  Record->Header.Name = gHobRomImageGuid;
  Record->Reuse = Reuse;

  // A page this 32-bit module cannot address counts as none: its low 32 bits
  // would name memory the boot does not own.
  EFI_PHYSICAL_ADDRESS NewPage = 0;
  if (EFI_ERROR(Services->AllocatePages(PeiServices, EfiRuntimeServicesData, 1, &NewPage)) ||
      NewPage >= FOUR_GIB) {
    return EFI_UNSUPPORTED;
  }
  Record->SaveAddress = (UINT32)NewPage;

  // Reuse only when the new save page is the very page that holds the saved
  // copy, and every copy is still what it was when it was made: a changed
  // copy is rebuilt, not refreshed.
  if (!Reuse || SavedAddress == 0 || NewPage != SavedAddress ||
      !CopiesMatchDigests(PeiServices, Saved)) {
    Reuse = FALSE;
    Record->Reuse = ROM_IMAGE_FRESH;
  }

  HOB_ROM_IMAGE *SavedPage = NULL;
  if (Reuse) {
    SavedPage = (HOB_ROM_IMAGE *)(UINTN)(UINT32)NewPage;
    LoadSavedRecord(Saved, Record, PeiServices);
  } else {
    // The page may still hold an earlier boot's record and book
    // whose RAM copies this boot does not reserve: it must not outlive this
    // boot unless the end-of-PEI save rewrites it.
    Services->SetMem((VOID *)(UINTN)(UINT32)NewPage, ROM_IMAGE_SAVED_SIZE, 0);
    if (FlashUpdate) {
      // A saved record without FVs, which the platform names in
      // "HobRomImage" as after any save: no later boot uses it, so the next
      // one builds afresh from the updated flash. Nothing else happens.
      Services->CopyMem((VOID *)(UINTN)(UINT32)NewPage, Record, sizeof(HOB_ROM_IMAGE));
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(BuildFvList(PeiServices, Record, CoreUsable))) {
      return FailRecord(PeiServices, Record, NULL);
    }
  }

  if (EFI_ERROR(AllocateFvBuffers(Record, PeiServices))) {
    return FailRecord(PeiServices, Record, SavedPage);
  }
  if (Reuse) {
    // Only now that every buffer is confirmed where the saved page says it is.
    // A rewritten file changes its FV's digest; the others stand.
    UINT32 Refreshed = RefreshSavedFiles(Record, PeiServices);
    TakeCopyDigests(Record, RomImageBookOf(Record), Refreshed);
  }
  CopyFvs(PeiServices, Record, COPY_PASS_FILE_BY_FILE);
  RepointCopies(PeiServices, Record, CoreUsable);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS EFIAPI MemoryDiscoveredNotify(EFI_PEI_SERVICES **MutablePeiServices,
                                         EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  CONST EFI_PEI_SERVICES **PeiServices = (CONST EFI_PEI_SERVICES **)MutablePeiServices;

  EFI_BOOT_MODE BootMode;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &BootMode))) {
    return EFI_UNSUPPORTED;
  }
  if (BootMode == BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }
  // A flash update only saves an empty record: the core's data is not used.
  if (BootMode == BOOT_ON_FLASH_UPDATE) {
    return MemoryDiscoveredPass(PeiServices, BootMode, FALSE);
  }
  // Checked once before anything follows it; the HOB that says so comes last,
  // after every other HOB this pass creates.
  UINT32 CoreVerdict = CheckCoreFvData(PeiServices, NULL);
  EFI_STATUS Status = MemoryDiscoveredPass(PeiServices, BootMode, CoreVerdict == CORE_VIEW_USABLE);
  NoteCoreView(PeiServices, CoreVerdict);
  return Status;
}
