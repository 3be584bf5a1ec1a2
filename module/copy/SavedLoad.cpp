// Reuse of an earlier boot's saved record: the load, and the refresh of the
// listed files once this boot's buffers are confirmed.
//
// The saved page lies in memory the operating system could write. Nothing in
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
  // Whole entries: every field of each is loaded (Copied then cleared).
  __builtin_memcpy(Record->Fv, Saved->Fv, FvCount * sizeof(Record->Fv[0]));
  for (UINT32 I = 0; I < FvCount; I++) {
    Record->Fv[I].Copied = ROM_IMAGE_NOT_COPIED;
  }

  UINT8 Fv2Count = RomImageFv2Entries(Saved);
  Record->Fv2Count = Fv2Count;
  Record->Fv2ListFixed = Saved->Fv2ListFixed;
  __builtin_memcpy(Record->Fv2, Saved->Fv2, Fv2Count * sizeof(Record->Fv2[0]));

  UINT8 FileCount = RomImageFileEntries(Saved);
  Record->FileCount = FileCount;
  __builtin_memcpy(Record->File, Saved->File, FileCount * sizeof(Record->File[0]));
}

UINT32 RefreshSavedFiles(CONST HOB_ROM_IMAGE *Record, CONST EFI_PEI_SERVICES **PeiServices) {
  // A fresh record's buffers are filled by the copy passes, not from the list.
  if (Record->Reuse != ROM_IMAGE_REUSE) {
    return 0;
  }
  UINT32 Changed = 0;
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
        !SpanInRange32(File->FileAddress, Size, Fv->FvBase, Fv->UsedSize)) {
      continue;
    }
    // Same offset from RamBase as from FvBase: the copies keep flash offsets.
    VOID *Destination = (VOID *)(UINTN)(Fv->RamBase + (File->FileAddress - Fv->FvBase));
    VOID *Flash = (VOID *)(UINTN)File->FileAddress;
    // The copy matched its digest just before: when it holds the file as
    // flash has it, the digest stands. The file is copied in either case.
    if (!BytesEqual(Destination, Flash, Size)) {
      Changed |= 1u << File->FvIndex;
    }
    (*PeiServices)->CopyMem(Destination, Flash, Size);
  }
  return Changed;
}
