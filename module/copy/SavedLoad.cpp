// Reuse of an earlier boot's saved record: the load, and the refresh of the
// listed files once this boot's buffers are confirmed.
//
// The saved copy lies in memory the operating system could write. Nothing in
// it is trusted to stay inside the arrays or the FVs: counts are cut to the
// capacities and every refresh is checked against its FV entry.
#include "module/copy/Copy.h"
#include "module/foundation/PeiFoundation.h"

VOID LoadSavedRecord(CONST HOB_ROM_IMAGE *Saved, HOB_ROM_IMAGE *Record,
                     CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) PeiServices;
  UINT8 FvCount = RomImageFvEntries(Saved);
  Record->FvCount = FvCount;
  Record->SaveAddress = Saved->SaveAddress;
  Record->Reserved1C = Saved->Reserved1C;
  for (UINT32 I = 0; I < FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *From = &Saved->Fv[I];
    ROM_IMAGE_FV_ENTRY *To = &Record->Fv[I];
    To->FvBase = From->FvBase;
    To->FvSize = From->FvSize;
    To->UsedSize = From->UsedSize;
    To->RamBase = From->RamBase;
    To->Pages = From->Pages;
    To->CopyMode = From->CopyMode;
    To->Copied = 0;
  }

  UINT8 Fv2Count = RomImageFv2Entries(Saved);
  Record->Fv2Count = Fv2Count;
  Record->Fv2ListFixed = Saved->Fv2ListFixed;
  for (UINT32 I = 0; I < Fv2Count; I++) {
    Record->Fv2[I].Fv2Reserved = Saved->Fv2[I].Fv2Reserved;
    Record->Fv2[I].Fv2Length = Saved->Fv2[I].Fv2Length;
    Record->Fv2[I].Fv2Base = Saved->Fv2[I].Fv2Base;
  }

  UINT8 FileCount = RomImageFileEntries(Saved);
  Record->FileCount = FileCount;
  for (UINT32 I = 0; I < FileCount; I++) {
    Record->File[I].FileAddress = Saved->File[I].FileAddress;
    SetRomImageFileSize(&Record->File[I], RomImageFileSize(&Saved->File[I]));
    Record->File[I].FvIndex = Saved->File[I].FvIndex;
  }
}

UINT32 RefreshSavedFiles(CONST HOB_ROM_IMAGE *Record, CONST EFI_PEI_SERVICES **PeiServices) {
  // A fresh record's buffers are filled by the copy passes, not from the list.
  if (Record->Reuse != 1) {
    return 0;
  }
  UINT32 Written = 0;
  UINT8 FvCount = RomImageFvEntries(Record);
  UINT8 FileCount = RomImageFileEntries(Record);
  for (UINT32 I = 0; I < FileCount; I++) {
    CONST ROM_IMAGE_FILE_ENTRY *File = &Record->File[I];
    if (File->FvIndex >= FvCount) {
      continue;
    }
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Record->Fv[File->FvIndex];
    UINT32 Size = RomImageFileSize(File);
    // Only inside the used part: a listed file past it (the stop file, or a
    // file after it) has no place in the copy, whose free space stays erased.
    if (!IsFvEntryCopyable(Fv) || Size < sizeof(EFI_FFS_FILE_HEADER) ||
        !SpanInRange(File->FileAddress, Size, Fv->FvBase, Fv->UsedSize)) {
      continue;
    }
    // Same offset from RamBase as from FvBase: the copies keep flash offsets.
    UINT32 Destination = Fv->RamBase + (File->FileAddress - Fv->FvBase);
    (*PeiServices)->CopyMem((VOID *)(UINTN)Destination, (VOID *)(UINTN)File->FileAddress, Size);
    Written |= 1u << File->FvIndex;
  }
  return Written;
}
