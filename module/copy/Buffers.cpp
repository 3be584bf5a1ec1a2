// Buffer allocation and the two copy passes.
#include "module/copy/Copy.h"
#include "module/digest/CopyDigest.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RomImageBook.h"

namespace {

// Alignment field values up to 2^12 are met by the page alignment itself.
constexpr UINT32 kPageAlignmentField = 0x000C0000u;
constexpr UINT32 kMaxPages = 0xFFFFu;

// The buffer an entry needs: page count and the alignment to apply to the
// allocated address (0 when page alignment suffices). FALSE when the FV header
// cannot be read inside the FV, or the buffer would not fit 32-bit addresses
// or the 16-bit Pages field.
BOOLEAN ComputeFvBuffer(CONST ROM_IMAGE_FV_ENTRY *Entry, UINT32 *Pages, UINT32 *Align) {
  if (Entry->FvSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      !EndsByFourGiB(Entry->FvBase, Entry->FvSize)) {
    return FALSE;
  }
  CONST EFI_FIRMWARE_VOLUME_HEADER *FvHeader =
      (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Entry->FvBase;
  UINT32 Field = FvHeader->Attributes & EFI_FVB2_ALIGNMENT;
  // No more than kMaxPages pages hold the FV: then FvSize, the slack (at most
  // 2^31) and the rounding sum in 32 bits.
  UINT32 Size = Entry->FvSize;
  if (Size > kMaxPages * EFI_PAGE_SIZE) {
    return FALSE;
  }
  *Align = 0;
  if (Field > kPageAlignmentField) {
    *Align = 1u << (Field >> 16); // exponent 13..31
    Size += *Align;
  }
  // Rounded up: a buffer of fewer pages would be overrun by the copy.
  UINT32 PageCount = (Size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT;
  if (PageCount > kMaxPages) {
    return FALSE;
  }
  *Pages = PageCount;
  return TRUE;
}

// The book's header and the base of each entry; the stop file and the
// fingerprints were written by the FV list and the entries' reduced lists by
// the file-by-file copies (they are 0 for whole copies, from the clear at
// memory discovery).
VOID WriteBookHeader(ROM_IMAGE_BOOK *Book, CONST HOB_ROM_IMAGE *Record) {
  UINT32 Count = RomImageFvEntries(Record);
  Book->Signature = ROM_IMAGE_BOOK_SIGNATURE;
  Book->Version = ROM_IMAGE_BOOK_VERSION;
  Book->Size = sizeof(ROM_IMAGE_BOOK);
  Book->FvCount = (UINT8)Count;
  __builtin_memset(Book->Reserved, 0, sizeof(Book->Reserved));
  for (UINT32 I = 0; I < Count; I++) {
    Book->Fv[I].FvBase = Record->Fv[I].FvBase;
  }
}

} // namespace

EFI_STATUS AllocateFvBuffers(HOB_ROM_IMAGE *Record, CONST EFI_PEI_SERVICES **PeiServices) {
  if (Record->FvCount > ROM_IMAGE_MAX_FVS) {
    return EFI_UNSUPPORTED;
  }
  for (UINT32 I = 0; I < Record->FvCount; I++) {
    ROM_IMAGE_FV_ENTRY *Entry = &Record->Fv[I];
    UINT32 Pages = 0;
    UINT32 Align = 0;
    if (!ComputeFvBuffer(Entry, &Pages, &Align)) {
      return EFI_UNSUPPORTED;
    }
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR(
            (*PeiServices)->AllocatePages(PeiServices, EfiRuntimeServicesData, Pages, &Address))) {
      return EFI_UNSUPPORTED;
    }
    // The slack of Align bytes covers the step to the aligned address, so the
    // aligned buffer still holds FvSize bytes; it must also end below 4 GiB.
    if (Address >= FOUR_GIB) {
      return EFI_UNSUPPORTED;
    }
    // In 32 bits: a step to the alignment that passes 4 GiB wraps below the
    // allocation.
    UINT32 Base = (UINT32)Address;
    UINT32 Aligned = Base;
    if (Align != 0) {
      Aligned = Base + ((0u - Base) & (Align - 1));
    }
    if (Aligned < Base || !EndsByFourGiB(Aligned, Entry->FvSize)) {
      return EFI_UNSUPPORTED;
    }
    if (Record->Reuse == ROM_IMAGE_REUSE) {
      // The loaded copies are used only where this boot's allocation lands.
      if (Entry->RamBase != Aligned || Entry->Pages != Pages) {
        return EFI_UNSUPPORTED;
      }
      continue;
    }
    Entry->Pages = (UINT16)Pages;
    Entry->RamBase = Aligned;
    Entry->Copied = ROM_IMAGE_NOT_COPIED;
  }
  return EFI_SUCCESS;
}

VOID CopyFvs(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record, COPY_PASS Pass) {
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    ROM_IMAGE_FV_ENTRY *Entry = &Record->Fv[I];
    BOOLEAN FileByFile = (BOOLEAN)(Entry->CopyMode != ROM_IMAGE_COPY_WHOLE);
    if ((Pass == COPY_PASS_FILE_BY_FILE) != (FileByFile != 0)) {
      continue;
    }
    if (Entry->Copied == ROM_IMAGE_COPIED) {
      continue;
    }
    if (!IsFvEntryCopyable(Entry)) {
      Entry->Copied = ROM_IMAGE_NOT_COPIED; // no buffer to copy into: the FV stays in flash
      continue;
    }
    Entry->Copied = ROM_IMAGE_COPIED;
    if (Record->Reuse != ROM_IMAGE_FRESH) {
      continue;
    }
    VOID *Ram = (VOID *)(UINTN)Entry->RamBase;
    if (Entry->CopyMode == ROM_IMAGE_COPY_FILE_BY_FILE) {
      if (!CopyCopyableFvFileByFile((UINT8)I, Record, PeiServices)) {
        Entry->Copied = ROM_IMAGE_NOT_COPIED; // could not be laid out; stays in flash
        continue;
      }
    } else {
      Services->CopyMem(Ram, (VOID *)(UINTN)Entry->FvBase, Entry->UsedSize);
    }
    // Also over whatever a file-by-file copy wrote past UsedSize.
    if (Entry->UsedSize != Entry->FvSize) {
      Services->SetMem((UINT8 *)Ram + Entry->UsedSize, Entry->FvSize - Entry->UsedSize, 0xFF);
    }
  }
  // SaveAddress is 0 on a record whose save page was never allocated. The
  // book's header is written with the record: only then is the page whole.
  ROM_IMAGE_BOOK *Book = RomImageBookOf(Record);
  if (Pass == COPY_PASS_WHOLE_AND_SAVE && Record->Reuse == ROM_IMAGE_FRESH && Book != NULL) {
    Services->CopyMem((VOID *)(UINTN)(UINT32)Record->SaveAddress, Record, sizeof(HOB_ROM_IMAGE));
    WriteBookHeader(Book, Record);
    // Every copy is complete now: what a later boot must find again.
    TakeCopyDigests(Record, Book, 0xFFu);
  }
}
