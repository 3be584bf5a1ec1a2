// Whether a saved copy of the record may steer this boot.
//
// The saved copy lies in EfiRuntimeServicesData, which the operating system
// can write. Its counts and addresses drive memory writes (the file refresh,
// the re-pointing, the FV2 bookkeeping through SaveAddress), so it is used
// only when every field those writes depend on is consistent. Every bound is
// computed in 64 bits, so nothing wraps and an FV ending at 4 GiB passes.
// HobType and HobLength are not looked at: the name marks a saved copy.
#include "module/Guids.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RecordLookup.h"

namespace {

BOOLEAN IsFvEntryUsable(CONST ROM_IMAGE_FV_ENTRY *Fv) {
  return (BOOLEAN)(Fv->FvSize != 0 && (UINT64)Fv->FvBase + Fv->FvSize <= FOUR_GIB &&
                   (UINT64)Fv->RamBase + Fv->FvSize <= FOUR_GIB && Fv->UsedSize <= Fv->FvSize &&
                   Fv->CopyMode <= 1 &&
                   // Every complete boot saves only FVs that both passes copied.
                   Fv->Copied == 1 && Fv->RamBase != 0);
}

BOOLEAN IsFileEntryUsable(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_FILE_ENTRY *File) {
  if (File->FvIndex >= Saved->FvCount) {
    return FALSE;
  }
  CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[File->FvIndex];
  UINT32 Size = RomImageFileSize(File);
  return (BOOLEAN)(Size >= sizeof(EFI_FFS_FILE_HEADER) &&
                   SpanInRange(File->FileAddress, Size, Fv->FvBase, Fv->FvSize));
}

} // namespace

BOOLEAN IsSavedRecordUsable(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue) {
  if (Saved == NULL || !GuidEqual(&Saved->Header.Name, &gHobRomImageGuid)) {
    return FALSE;
  }
  // The FV2 bookkeeping writes through SaveAddress on a reuse boot: it must be
  // the page the variable led to, a 32-bit address that is not 0.
  if (VariableValue == 0 || VariableValue >= FOUR_GIB || Saved->SaveAddress != VariableValue) {
    return FALSE;
  }
  // A saved copy without FVs would make every later boot a reuse of nothing.
  if (Saved->FvCount == 0 || Saved->FvCount > ROM_IMAGE_MAX_FVS ||
      Saved->FileCount > ROM_IMAGE_MAX_FILES || Saved->Fv2Count > ROM_IMAGE_MAX_FV2S) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    if (!IsFvEntryUsable(&Saved->Fv[I])) {
      return FALSE;
    }
  }
  for (UINT32 I = 0; I < Saved->FileCount; I++) {
    if (!IsFileEntryUsable(Saved, &Saved->File[I])) {
      return FALSE;
    }
  }
  return TRUE;
}
