// The FV list of a fresh record: the qualifying ROM layout areas that hold a
// well-formed FV, each with its used size and copy mode, and the refresh
// files found in them.
#include "module/discovery/FvList.h"
#include "module/Guids.h"
#include "module/ModuleTables.h"
#include "module/digest/CopyDigest.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RomImageBook.h"

namespace {

BOOLEAN AreaQualifies(CONST ROM_LAYOUT_AREA *Area) {
  return (BOOLEAN)(Area->Type == ROM_AREA_TYPE_FV &&
                   (Area->Attributes & ROM_AREA_SHADOW_MASK) != 0);
}

BOOLEAN IsRefreshFile(CONST EFI_FFS_FILE_HEADER *File) {
  if (File->Type != EFI_FV_FILETYPE_RAW && File->Type != EFI_FV_FILETYPE_FREEFORM) {
    return FALSE;
  }
  for (CONST EFI_GUID *Name = mRefreshFileList; Name->Data1 != 0; Name++) {
    if (GuidEqual(&File->Name, Name)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsOnFileByFileList(UINT32 FvBase) {
  for (CONST UINT32 *Entry = mFileByFileFvList; *Entry != FILE_BY_FILE_FV_LIST_END; Entry++) {
    if (*Entry == FvBase) {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace

UINT8 CopyModeOf(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, BOOLEAN CoreUsable) {
  // A file-by-file copy follows the core's data (IsPeimDispatched, the
  // re-pointing at memory discovery): without usable data, the FV is copied
  // whole at end of PEI.
  if (!CoreUsable) {
    return ROM_IMAGE_COPY_WHOLE;
  }
  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  UINT32 FvBase = (UINT32)Address;
  if (Core.Count != 0 && *CoreFvHeader(CoreFvEntry(&Core, 0)) == FvBase) {
    return ROM_IMAGE_COPY_FILE_BY_FILE; // the boot FV, by its low 32 bits
  }
  return (Address >> 32) == 0 && IsOnFileByFileList(FvBase) ? ROM_IMAGE_COPY_FILE_BY_FILE
                                                            : ROM_IMAGE_COPY_WHOLE;
}

CONST EFI_GUID *LocateStopFileName(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *CopyLimit = NULL;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gCopyLimitPpiGuid, 0, NULL, &CopyLimit))) {
    return NULL;
  }
  return (CONST EFI_GUID *)CopyLimit;
}

FV_AREA_VERDICT ListRomArea(CONST EFI_PEI_SERVICES **PeiServices, CONST ROM_LAYOUT_AREA *Area,
                            CONST EFI_GUID *StopName, BOOLEAN CoreUsable, HOB_ROM_IMAGE *Record) {
  if (!AreaQualifies(Area)) {
    return FV_AREA_NOT_QUALIFYING;
  }
  if (Record->FvCount >= ROM_IMAGE_MAX_FVS) {
    return FV_AREA_RECORD_FULL;
  }
  UINT32 FvBase = (UINT32)Area->Address;
  UINT32 FvSize = Area->Size;
  CONST EFI_FIRMWARE_VOLUME_HEADER *Fv = (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)FvBase;
  if (!EndsByFourGiB(FvBase, FvSize) || !IsFvHeaderWellFormed(Fv, FvSize)) {
    return FV_AREA_BAD_HEADER;
  }

  // Refresh files wait here until the FV's own entry is written, so an FV
  // that is skipped leaves no File entry naming it.
  ROM_IMAGE_FILE_ENTRY Pending[ROM_IMAGE_MAX_FILES];
  UINT32 PendingCount = 0;
  CONST EFI_FFS_FILE_HEADER *Last = NULL;
  EFI_PEI_FILE_HANDLE Handle = NULL;
  for (;;) {
    EFI_STATUS Status =
        (*PeiServices)
            ->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_ALL, (EFI_PEI_FV_HANDLE)Fv, &Handle);
    if (Status == EFI_NOT_FOUND) {
      break; // the end of the FV
    }
    if (EFI_ERROR(Status)) {
      // Any other failure leaves the used size unknown: the FV is not listed,
      // and neither are the refresh files found in it so far.
      return FV_AREA_WALK_FAILED;
    }
    CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)Handle;
    UINT32 FileSize = PiSize24(File->Size);
    if (IsRefreshFile(File) && Record->FileCount + PendingCount < ROM_IMAGE_MAX_FILES &&
        FileSize >= sizeof(EFI_FFS_FILE_HEADER) &&
        SpanInRange32((UINT32)(UINTN)File, FileSize, FvBase, FvSize)) {
      ROM_IMAGE_FILE_ENTRY *Entry = &Pending[PendingCount++];
      Entry->FileAddress = (UINT32)(UINTN)File;
      SetRomImageFileSize(Entry, FileSize);
      Entry->FvIndex = Record->FvCount;
    }
    if (StopName != NULL && GuidEqual(&File->Name, StopName)) {
      break;
    }
    Last = File;
  }

  // The used part is [0, Start + Length), which must lie in the FV: the copy
  // passes would write past the buffer. A file before FvBase gives a Start
  // past any FvSize.
  UINT32 Start = 0;
  UINT32 Length;
  if (Last != NULL) {
    Start = (UINT32)(UINTN)Last - FvBase;
    Length = PiSize24(Last->Size);
  } else {
    // No file taken: the header alone, 8-byte aligned. It lies in the FV
    // (IsFvHeaderWellFormed), which starts 8-byte aligned above 0 and ends
    // by 4 GiB, so the rounding does not wrap.
    Length = (FvHeaderSpan(Fv) + 7) & ~7u;
  }
  if (Start > FvSize || Length > FvSize - Start) {
    return FV_AREA_USED_TOO_LARGE;
  }
  UINT32 UsedSize = Start + Length;

  ROM_IMAGE_FV_ENTRY *Entry = &Record->Fv[Record->FvCount];
  Entry->FvBase = FvBase;
  Entry->FvSize = FvSize;
  Entry->UsedSize = UsedSize;
  Entry->RamBase = 0;
  Entry->CopyMode = CopyModeOf(PeiServices, Area->Address, CoreUsable);
  Record->FvCount++;
  __builtin_memcpy(&Record->File[Record->FileCount], Pending, PendingCount * sizeof(Pending[0]));
  Record->FileCount = (UINT8)(Record->FileCount + PendingCount);
  return FV_AREA_LISTED;
}

EFI_STATUS BuildFvList(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record,
                       BOOLEAN CoreUsable) {
  ROM_LAYOUT_AREA *Area = GetFirstRomArea();
  if (Area == NULL) {
    return EFI_UNSUPPORTED; // the copy-limit PPI is not looked for
  }
  CONST EFI_GUID *StopName = LocateStopFileName(PeiServices);
  // The copies' used sizes follow from it, and the copies from flash as it
  // is now: a later boot uses them only under the same answer and while
  // flash gives the same fingerprint.
  ROM_IMAGE_BOOK *Book = RomImageBookOf(Record);
  if (Book != NULL && StopName != NULL) {
    Book->StopFile = *StopName;
    Book->StopFileNamed = 1;
  }
  for (; Area != NULL; Area = GetNextRomArea(Area)) {
    if (ListRomArea(PeiServices, Area, StopName, CoreUsable, Record) == FV_AREA_LISTED &&
        Book != NULL) {
      UINT32 Last = Record->FvCount - 1u;
      FingerprintFlashFv(&Record->Fv[Last], &Book->Fv[Last].Fingerprint);
    }
  }
  return Record->FvCount == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
