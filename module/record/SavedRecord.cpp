// Whether a saved page may steer this boot.
//
// The saved page lies in EfiRuntimeServicesData, which the operating system
// can write. Its counts and addresses drive memory writes (the file refresh,
// the re-pointing, the FV2 bookkeeping through SaveAddress) and tell the PEI
// core where to run from, so it is used only when every field those uses
// depend on is consistent, and when what it names is there: flash FVs inside
// the ROM layout with well-formed headers and the fingerprints they had when
// the copies were made, RAM copies in system memory that start as their FVs
// do, and no PEIM this boot still has to dispatch reduced to its header. Every bound is computed in
// 64 bits, so nothing wraps and an FV ending at 4 GiB passes. HobType and HobLength are not looked
// at: the name marks a saved page.
#include "module/Guids.h"
#include "module/digest/CopyDigest.h"
#include "module/discovery/FvList.h"
#include "module/discovery/RomLayout.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RecordLookup.h"
#include "module/record/RomImageBook.h"

namespace {

constexpr UINT8 kNoIndex = 0xFF;

SAVED_PAGE_VERDICT Verdict(SAVED_PAGE_CHECK Check, UINT32 Index) {
  SAVED_PAGE_VERDICT V;
  V.Check = Check;
  V.Index = (UINT8)Index;
  return V;
}

// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] BOOLEAN IsFvEntryUsable(CONST ROM_IMAGE_FV_ENTRY *Fv) {
  return (BOOLEAN)(Fv->FvSize != 0 && EndsByFourGiB(Fv->FvBase, Fv->FvSize) &&
                   EndsByFourGiB(Fv->RamBase, Fv->FvSize) && Fv->UsedSize <= Fv->FvSize &&
                   Fv->CopyMode <= ROM_IMAGE_COPY_FILE_BY_FILE &&
                   // Every complete boot saves only FVs that both passes copied.
                   Fv->Copied == ROM_IMAGE_COPIED && Fv->RamBase != 0);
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

} // namespace

// The record's own fields, read from the page alone.
SAVED_PAGE_VERDICT CheckSavedFields(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue) {
  if (Saved == NULL || !GuidEqual(&Saved->Header.Name, &gHobRomImageGuid)) {
    return Verdict(SAVED_PAGE_NAME, kNoIndex);
  }
  // The FV2 bookkeeping writes through SaveAddress on a reuse boot: it must be
  // the page the variable led to, a 32-bit address that is not 0.
  if (VariableValue == 0 || VariableValue >= FOUR_GIB || Saved->SaveAddress != VariableValue) {
    return Verdict(SAVED_PAGE_ADDRESS, kNoIndex);
  }
  // A saved page without FVs would make every later boot a reuse of nothing.
  if (Saved->FvCount == 0 || Saved->FvCount > ROM_IMAGE_MAX_FVS ||
      Saved->FileCount > ROM_IMAGE_MAX_FILES || Saved->Fv2Count > ROM_IMAGE_MAX_FV2S) {
    return Verdict(SAVED_PAGE_COUNTS, kNoIndex);
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    if (!IsFvEntryUsable(&Saved->Fv[I])) {
      return Verdict(SAVED_PAGE_FV_FIELDS, I);
    }
  }
  for (UINT32 I = 0; I < Saved->FileCount; I++) {
    if (!IsFileEntryUsable(Saved, &Saved->File[I])) {
      return Verdict(SAVED_PAGE_FILE_ENTRY, I);
    }
  }
  return Verdict(SAVED_PAGE_USABLE, kNoIndex);
}

// The book after a record whose fields passed: its header, and for each
// listed FV its base and a list of reduced PEIMs that the copy can hold.
SAVED_PAGE_VERDICT CheckSavedBook(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_BOOK *Book) {
  if (Book->Signature != ROM_IMAGE_BOOK_SIGNATURE || Book->Version != ROM_IMAGE_BOOK_VERSION ||
      Book->Size != sizeof(ROM_IMAGE_BOOK) || Book->FvCount != Saved->FvCount) {
    return Verdict(SAVED_PAGE_BOOK, kNoIndex);
  }
  for (UINT32 I = 0; I < sizeof(Book->Reserved); I++) {
    if (Book->Reserved[I] != 0) {
      return Verdict(SAVED_PAGE_BOOK, kNoIndex);
    }
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    CONST ROM_IMAGE_BOOK_FV_ENTRY *Entry = &Book->Fv[I];
    if (Entry->FvBase != Fv->FvBase || (Entry->Flags | Entry->Reserved) != 0 ||
        Entry->ReducedCount > ROM_IMAGE_BOOK_MAX_REDUCED ||
        (Fv->CopyMode == ROM_IMAGE_COPY_WHOLE && Entry->ReducedCount != 0)) {
      return Verdict(SAVED_PAGE_BOOK, I);
    }
    // File headers lie 8-byte aligned in the used part, in flash order.
    for (UINT32 K = 0; K < Entry->ReducedCount; K++) {
      UINT32 Offset = Entry->Reduced[K];
      if ((Offset & 7) != 0 || Offset >= Fv->UsedSize ||
          (K != 0 && Offset <= Entry->Reduced[K - 1])) {
        return Verdict(SAVED_PAGE_BOOK, I);
      }
    }
  }
  return Verdict(SAVED_PAGE_USABLE, kNoIndex);
}

namespace {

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

// The copy holds nothing past UsedSize: the copy passes erased it. The one
// check of the free space: the digests cover the used part only.
BOOLEAN IsTailErased(CONST ROM_IMAGE_FV_ENTRY *Fv) {
  return IsErased((CONST UINT8 *)(UINTN)Fv->RamBase + Fv->UsedSize, Fv->FvSize - Fv->UsedSize);
}

// The index in Book of the file-by-file FV whose copy holds only the header
// of the file at Handle, or kNoIndex.
// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] UINT8 ReducedIn(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_BOOK *Book,
                                  UINT32 Handle) {
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    if (Fv->CopyMode != ROM_IMAGE_COPY_FILE_BY_FILE ||
        !AddressInRange(Handle, Fv->FvBase, Fv->UsedSize)) {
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

// Every PEIM this boot's core lists as not dispatched is whole in its copy:
// the index of the FV whose copy holds one only as a header, or kNoIndex.
UINT8 FindReducedPendingPeim(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Saved,
                             CONST ROM_IMAGE_BOOK *Book) {
  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  for (UINT32 J = 0; J < Core.Count; J++) {
    CONST UINT8 *Entry = CoreFvEntry(&Core, J);
    CONST UINT32 *Handles = CoreFvFileHandles(Entry);
    CONST UINT8 *States = CorePeimStates(Entry);
    if (Handles == NULL || States == NULL) {
      continue;
    }
    UINT32 Slots = CoreFvHandleSlots(Entry);
    for (UINT32 K = 0; K < Slots && !CoreHandleEndsList(Handles[K]); K++) {
      if (IsCorePeimStateDispatched(States[K])) {
        continue;
      }
      UINT8 Index = ReducedIn(Saved, Book, Handles[K]);
      if (Index != kNoIndex) {
        return Index;
      }
    }
  }
  return kNoIndex;
}

} // namespace

SAVED_PAGE_VERDICT CheckSavedPage(CONST EFI_PEI_SERVICES **PeiServices, UINT64 VariableValue,
                                  BOOLEAN CoreUsable) {
  VOID *HobList = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &HobList); // a failure leaves it NULL
  // Nothing is read at the page before it is known to be a page of system
  // memory: record and book lie in it.
  CONST REGION Page = RegionOf(VariableValue, EFI_PAGE_SIZE);
  CONST HOB_ROM_IMAGE *Saved = (CONST HOB_ROM_IMAGE *)RegionAt(&Page, 0, ROM_IMAGE_SAVED_SIZE);
  if (Saved == NULL || (Page.Base & (EFI_PAGE_SIZE - 1)) != 0 ||
      !IsRamDescribedByHobs(HobList, Page.Base, Page.Length, FALSE)) {
    return Verdict(SAVED_PAGE_ADDRESS, kNoIndex);
  }
  SAVED_PAGE_VERDICT Fields = CheckSavedFields(Saved, VariableValue);
  if (Fields.Check != SAVED_PAGE_USABLE) {
    return Fields;
  }
  CONST ROM_IMAGE_BOOK *Book = RomImageBookAfter(Saved);
  SAVED_PAGE_VERDICT BookVerdict = CheckSavedBook(Saved, Book);
  if (BookVerdict.Check != SAVED_PAGE_USABLE) {
    return BookVerdict;
  }
  // The used sizes end where the stop file of the build did: this boot's
  // copy-limit PPI must give the same answer.
  CONST EFI_GUID *StopName = LocateStopFileName(PeiServices);
  if (Book->StopFileNamed != (StopName != NULL) ||
      (StopName != NULL && !GuidEqual(StopName, &Book->StopFile))) {
    return Verdict(SAVED_PAGE_STOP_FILE, kNoIndex);
  }

  // Checks on the record alone first; flash and RAM are read only after them.
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    if ((Fv->FvBase & 7) != 0) {
      return Verdict(SAVED_PAGE_FV_ALIGNMENT, I);
    }
    if ((Fv->RamBase & (EFI_PAGE_SIZE - 1)) != 0) {
      return Verdict(SAVED_PAGE_RAM_ALIGNMENT, I);
    }
    if (!IsRamDescribedByHobs(HobList, Fv->RamBase, Fv->FvSize, FALSE)) {
      return Verdict(SAVED_PAGE_RAM_NOT_MEMORY, I);
    }
    if (!IsCopyApart(Saved, I, (UINT32)VariableValue)) {
      return Verdict(SAVED_PAGE_RAM_OVERLAP, I);
    }
  }

  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    // Flash is read at FvBase only inside an area of the ROM layout, and the
    // header there is checked before anything else is read.
    if (!IsSpanInRomLayout(Fv->FvBase, Fv->FvSize)) {
      return Verdict(SAVED_PAGE_FV_NOT_IN_LAYOUT, I);
    }
    CONST EFI_FIRMWARE_VOLUME_HEADER *Header =
        (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Fv->FvBase;
    if (!IsFvHeaderWellFormed(Header, Fv->FvSize)) {
      return Verdict(SAVED_PAGE_FV_HEADER, I);
    }
    UINT32 HeaderLength = Header->HeaderLength;
    if (!BytesEqual((CONST VOID *)(UINTN)Fv->RamBase, Header, HeaderLength)) {
      return Verdict(SAVED_PAGE_COPY_HEADER, I);
    }
    if (Fv->CopyMode != CopyModeOf(PeiServices, Fv->FvBase, CoreUsable)) {
      return Verdict(SAVED_PAGE_COPY_MODE, I);
    }
    if (!IsTailErased(Fv)) {
      return Verdict(SAVED_PAGE_TAIL, I);
    }
    // Flash as the copy was made from it: every header, read in place.
    SHA256_DIGEST Fingerprint;
    FingerprintFlashFv(Fv, &Fingerprint);
    if (!Sha256Equal(&Fingerprint, &Book->Fv[I].Fingerprint)) {
      return Verdict(SAVED_PAGE_FLASH_CHANGED, I);
    }
  }
  // Core data that fails its checks is neither followed here nor re-pointed
  // by this boot; with it, every FV's CopyMode is whole or the check above
  // has refused the page.
  if (CoreUsable) {
    UINT8 Reduced = FindReducedPendingPeim(PeiServices, Saved, Book);
    if (Reduced != kNoIndex) {
      return Verdict(SAVED_PAGE_PEIM_REDUCED, Reduced);
    }
  }
  return Verdict(SAVED_PAGE_USABLE, kNoIndex);
}
