// Whether a saved copy of the record may steer this boot.
//
// The saved page lies in EfiRuntimeServicesData, which the operating system
// can write. Its counts and addresses drive memory writes (the file refresh,
// the re-pointing, the FV2 bookkeeping through SaveAddress) and tell the PEI
// core where to run from, so it is used only when every field those uses
// depend on is consistent, and when what it names is there: flash FVs inside
// the ROM layout with well-formed headers, RAM copies in system memory that
// start as their FVs do, and no PEIM this boot still has to dispatch reduced
// to its header. Every bound is computed in 64 bits, so nothing wraps and an
// FV ending at 4 GiB passes. HobType and HobLength are not looked at: the
// name marks a saved copy.
#include "module/Guids.h"
#include "module/discovery/FvList.h"
#include "module/discovery/RomLayout.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RecordLookup.h"
#include "module/record/RomImageBook.h"

namespace {

constexpr UINT8 kNoIndex = 0xFF;

SAVED_COPY_VERDICT Verdict(SAVED_COPY_CHECK Check, UINT32 Index) {
  SAVED_COPY_VERDICT V;
  V.Check = Check;
  V.Index = (UINT8)Index;
  return V;
}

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
                   SpanInRange32(File->FileAddress, Size, Fv->FvBase, Fv->FvSize));
}

// The record's own fields, read from the page alone.
SAVED_COPY_VERDICT CheckFields(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue) {
  if (Saved == NULL || !GuidEqual(&Saved->Header.Name, &gHobRomImageGuid)) {
    return Verdict(SAVED_COPY_NAME, kNoIndex);
  }
  // The FV2 bookkeeping writes through SaveAddress on a reuse boot: it must be
  // the page the variable led to, a 32-bit address that is not 0.
  if (VariableValue == 0 || VariableValue >= FOUR_GIB || Saved->SaveAddress != VariableValue) {
    return Verdict(SAVED_COPY_ADDRESS, kNoIndex);
  }
  // A saved copy without FVs would make every later boot a reuse of nothing.
  if (Saved->FvCount == 0 || Saved->FvCount > ROM_IMAGE_MAX_FVS ||
      Saved->FileCount > ROM_IMAGE_MAX_FILES || Saved->Fv2Count > ROM_IMAGE_MAX_FV2S) {
    return Verdict(SAVED_COPY_COUNTS, kNoIndex);
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    if (!IsFvEntryUsable(&Saved->Fv[I])) {
      return Verdict(SAVED_COPY_FV_FIELDS, I);
    }
  }
  for (UINT32 I = 0; I < Saved->FileCount; I++) {
    if (!IsFileEntryUsable(Saved, &Saved->File[I])) {
      return Verdict(SAVED_COPY_FILE_ENTRY, I);
    }
  }
  return Verdict(SAVED_COPY_USABLE, kNoIndex);
}

// The book after a record whose fields passed: its header, and for each
// listed FV its base and a list of reduced PEIMs that the copy can hold.
SAVED_COPY_VERDICT CheckBook(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_BOOK *Book) {
  if (Book->Signature != ROM_IMAGE_BOOK_SIGNATURE || Book->Version != ROM_IMAGE_BOOK_VERSION ||
      Book->Size != sizeof(ROM_IMAGE_BOOK) || Book->FvCount != Saved->FvCount) {
    return Verdict(SAVED_COPY_BOOK, kNoIndex);
  }
  for (UINT32 I = 0; I < sizeof(Book->Reserved); I++) {
    if (Book->Reserved[I] != 0) {
      return Verdict(SAVED_COPY_BOOK, kNoIndex);
    }
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    CONST ROM_IMAGE_BOOK_FV_ENTRY *Entry = &Book->Fv[I];
    if (Entry->FvBase != Fv->FvBase || Entry->Flags != 0 || Entry->Reserved != 0 ||
        Entry->ReducedCount > ROM_IMAGE_BOOK_MAX_REDUCED ||
        (Fv->CopyMode == 0 && Entry->ReducedCount != 0)) {
      return Verdict(SAVED_COPY_BOOK, I);
    }
    // File headers lie 8-byte aligned in the used part, in flash order.
    for (UINT32 K = 0; K < Entry->ReducedCount; K++) {
      UINT32 Offset = Entry->Reduced[K];
      if ((Offset & 7) != 0 || Offset >= Fv->UsedSize ||
          (K != 0 && Offset <= Entry->Reduced[K - 1])) {
        return Verdict(SAVED_COPY_BOOK, I);
      }
    }
  }
  return Verdict(SAVED_COPY_USABLE, kNoIndex);
}

// The RAM copy of entry Index overlaps no listed FV's flash, no other copy
// and not the save page. Every range ends at or below 4 GiB (CheckFields).
BOOLEAN IsCopyApart(CONST HOB_ROM_IMAGE *Saved, UINT32 Index, UINT32 Page) {
  CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[Index];
  if (RangesOverlap(Fv->RamBase, Fv->FvSize, Page, EFI_PAGE_SIZE)) {
    return FALSE;
  }
  for (UINT32 J = 0; J < Saved->FvCount; J++) {
    CONST ROM_IMAGE_FV_ENTRY *Other = &Saved->Fv[J];
    if (RangesOverlap(Fv->RamBase, Fv->FvSize, Other->FvBase, Other->FvSize) ||
        (J != Index && RangesOverlap(Fv->RamBase, Fv->FvSize, Other->RamBase, Other->FvSize))) {
      return FALSE;
    }
  }
  return TRUE;
}

// The copy holds nothing past UsedSize: the copy passes erased it. Read a
// word at a time once aligned (RamBase is page aligned, UsedSize <= FvSize).
BOOLEAN IsTailErased(CONST ROM_IMAGE_FV_ENTRY *Fv) {
  CONST UINT8 *Ram = (CONST UINT8 *)(UINTN)Fv->RamBase;
  UINT32 I = Fv->UsedSize;
  for (; I < Fv->FvSize && (I & 3) != 0; I++) {
    if (Ram[I] != 0xFF) {
      return FALSE;
    }
  }
  for (; Fv->FvSize - I >= 4; I += 4) {
    if (*(CONST UINT32 *)(CONST VOID *)(Ram + I) != 0xFFFFFFFFu) {
      return FALSE;
    }
  }
  for (; I < Fv->FvSize; I++) {
    if (Ram[I] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

// The index in Book of the file-by-file FV whose copy holds only the header
// of the file at Handle, or kNoIndex.
UINT8 ReducedIn(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_BOOK *Book, UINT32 Handle) {
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    if (Fv->CopyMode != 1 || !AddressInRange(Handle, Fv->FvBase, Fv->UsedSize)) {
      continue;
    }
    CONST ROM_IMAGE_BOOK_FV_ENTRY *Entry = &Book->Fv[I];
    for (UINT32 K = 0; K < Entry->ReducedCount; K++) {
      if (Entry->Reduced[K] == Handle - Fv->FvBase) {
        return (UINT8)I;
      }
    }
  }
  return kNoIndex;
}

// Every file of a copied FV that this boot's core lists below UsedSize, whose
// handle the re-pointing moves, has its header in the copy at its flash
// offset: the index of the FV where one has not, or kNoIndex. Reads the name,
// type and size of each such header in flash.
UINT8 FindMissingHeader(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Saved) {
  CONST PEI_CORE_FV_DATA *Core = GetCoreFvData(PeiServices);
  if (Core->CoreFvTable == NULL) {
    return kNoIndex;
  }
  UINT32 Count = CoreFvScanCount(Core);
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    for (UINT32 J = 0; J < Count; J++) {
      CONST CORE_FV_ENTRY *Entry = &Core->CoreFvTable[J];
      if (Entry->FvHeader != Fv->FvBase || Entry->FvFileHandles == NULL) {
        continue;
      }
      for (UINT32 K = 0; K < CORE_FV_FILE_HANDLE_COUNT && Entry->FvFileHandles[K] != 0; K++) {
        UINT32 Handle = Entry->FvFileHandles[K];
        UINT32 Offset = Handle - Fv->FvBase;
        if (!AddressInRange(Handle, Fv->FvBase, Fv->UsedSize)) {
          continue;
        }
        if (!SpanInRange32(Offset, sizeof(EFI_FFS_FILE_HEADER), 0, Fv->UsedSize)) {
          return (UINT8)I;
        }
        CONST EFI_FFS_FILE_HEADER *Flash = (CONST EFI_FFS_FILE_HEADER *)(UINTN)Handle;
        CONST EFI_FFS_FILE_HEADER *Copy =
            (CONST EFI_FFS_FILE_HEADER *)(UINTN)(Fv->RamBase + Offset);
        if (!GuidEqual(&Copy->Name, &Flash->Name) || Copy->Type != Flash->Type ||
            !BytesEqual(Copy->Size, Flash->Size, sizeof(Copy->Size))) {
          return (UINT8)I;
        }
      }
    }
  }
  return kNoIndex;
}

// Every PEIM this boot's core lists as not dispatched is whole in its copy:
// the index of the FV whose copy holds one only as a header, or kNoIndex.
UINT8 FindReducedPendingPeim(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Saved,
                             CONST ROM_IMAGE_BOOK *Book) {
  CONST PEI_CORE_FV_DATA *Core = GetCoreFvData(PeiServices);
  if (Core->CoreFvTable == NULL) {
    return kNoIndex;
  }
  UINT32 Count = CoreFvScanCount(Core);
  for (UINT32 J = 0; J < Count; J++) {
    CONST CORE_FV_ENTRY *Entry = &Core->CoreFvTable[J];
    if (Entry->FvFileHandles == NULL || Entry->PeimState == NULL) {
      continue;
    }
    for (UINT32 K = 0; K < CORE_FV_FILE_HANDLE_COUNT && Entry->FvFileHandles[K] != 0; K++) {
      if (Entry->PeimState[K] == 1) {
        continue;
      }
      UINT8 Index = ReducedIn(Saved, Book, Entry->FvFileHandles[K]);
      if (Index != kNoIndex) {
        return Index;
      }
    }
  }
  return kNoIndex;
}

} // namespace

BOOLEAN IsSavedRecordUsable(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue) {
  return (BOOLEAN)(CheckFields(Saved, VariableValue).Check == SAVED_COPY_USABLE);
}

SAVED_COPY_VERDICT CheckSavedCopy(CONST EFI_PEI_SERVICES **PeiServices, UINT64 VariableValue) {
  VOID *HobList = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &HobList); // a failure leaves it NULL
  // Nothing is read at the page before it is known to be a page of system
  // memory: record and book lie in it.
  if (VariableValue == 0 || (VariableValue & (EFI_PAGE_SIZE - 1)) != 0 ||
      !IsRamDescribedByHobs(HobList, VariableValue, EFI_PAGE_SIZE, FALSE)) {
    return Verdict(SAVED_COPY_ADDRESS, kNoIndex);
  }
  CONST HOB_ROM_IMAGE *Saved = (CONST HOB_ROM_IMAGE *)(UINTN)(UINT32)VariableValue;
  SAVED_COPY_VERDICT Fields = CheckFields(Saved, VariableValue);
  if (Fields.Check != SAVED_COPY_USABLE) {
    return Fields;
  }
  CONST ROM_IMAGE_BOOK *Book =
      (CONST ROM_IMAGE_BOOK *)((CONST UINT8 *)Saved + ROM_IMAGE_BOOK_OFFSET);
  SAVED_COPY_VERDICT BookVerdict = CheckBook(Saved, Book);
  if (BookVerdict.Check != SAVED_COPY_USABLE) {
    return BookVerdict;
  }

  // Checks on the record alone first; flash and RAM are read only after them.
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    if ((Fv->FvBase & 7) != 0) {
      return Verdict(SAVED_COPY_FV_ALIGNMENT, I);
    }
    if ((Fv->RamBase & (EFI_PAGE_SIZE - 1)) != 0) {
      return Verdict(SAVED_COPY_RAM_ALIGNMENT, I);
    }
    if (!IsRamDescribedByHobs(HobList, Fv->RamBase, Fv->FvSize, FALSE)) {
      return Verdict(SAVED_COPY_RAM_NOT_MEMORY, I);
    }
    if (!IsCopyApart(Saved, I, (UINT32)VariableValue)) {
      return Verdict(SAVED_COPY_RAM_OVERLAP, I);
    }
  }

  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    // Flash is read at FvBase only inside an area of the ROM layout, and the
    // header there is checked before anything else is read.
    if (!IsSpanInRomLayout(Fv->FvBase, Fv->FvSize)) {
      return Verdict(SAVED_COPY_FV_NOT_IN_LAYOUT, I);
    }
    CONST EFI_FIRMWARE_VOLUME_HEADER *Header =
        (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Fv->FvBase;
    if (!IsFvHeaderWellFormed(Header, Fv->FvSize)) {
      return Verdict(SAVED_COPY_FV_HEADER, I);
    }
    UINT32 HeaderLength = Header->HeaderLength;
    if (!BytesEqual((CONST VOID *)(UINTN)Fv->RamBase, Header, HeaderLength)) {
      return Verdict(SAVED_COPY_COPY_HEADER, I);
    }
    if (Fv->CopyMode != CopyModeOf(PeiServices, Fv->FvBase)) {
      return Verdict(SAVED_COPY_COPY_MODE, I);
    }
    if (!IsTailErased(Fv)) {
      return Verdict(SAVED_COPY_TAIL, I);
    }
  }
  UINT8 Missing = FindMissingHeader(PeiServices, Saved);
  if (Missing != kNoIndex) {
    return Verdict(SAVED_COPY_FILE_HEADER, Missing);
  }
  UINT8 Reduced = FindReducedPendingPeim(PeiServices, Saved, Book);
  if (Reduced != kNoIndex) {
    return Verdict(SAVED_COPY_PEIM_REDUCED, Reduced);
  }
  return Verdict(SAVED_COPY_USABLE, kNoIndex);
}
