// File-by-file copy of an FV and the dispatched-PEIM lookup it relies on.
//
// Every byte written lands at the offset from RamBase that its source has
// from FvBase, and every write is checked to lie inside [0, FvSize) of that
// offset space. So the RAM copy holds each file and each file header where
// flash does, whatever the FV's layout, and the re-pointing by the single
// delta RamBase - FvBase stays true.
#include "module/copy/Copy.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/foundation/PeiFoundation.h"
#include "module/record/RomImageBook.h"

namespace {

constexpr UINT32 kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);

// Callers pass values at most 2^32 - 8: file sizes (24 bits) and spans
// inside an FV, which starts at an 8-byte aligned address above 0.
UINT32 Align8(UINT32 Value) { return (Value + 7) & ~7u; }

// The FV being copied: its used part in flash, the only part read, and the
// RAM base; the copy keeps flash offsets.
struct FV_COPY {
  CONST EFI_PEI_SERVICES **PeiServices;
  REGION Used; // [FvBase, FvBase + UsedSize)
  UINT32 RamBase;
};

// The file header at Offset when all of it lies in the used part, else NULL.
CONST EFI_FFS_FILE_HEADER *FlashHeaderAt(CONST FV_COPY *Fv, UINT32 Offset) {
  return (CONST EFI_FFS_FILE_HEADER *)RegionAt(&Fv->Used, Offset, kFileHeaderSize);
}

// Copies [Offset, Offset + Length) of the FV from flash to the same offset in
// RAM; Length is not 0. Writes nothing and returns FALSE when the span leaves
// the used part: what lies past UsedSize is erased by the fill that follows
// the copy.
BOOLEAN CopySpan(CONST FV_COPY *Fv, UINT32 Offset, UINT32 Length) {
  CONST VOID *Flash = RegionAt(&Fv->Used, Offset, Length);
  if (Flash == NULL) {
    return FALSE;
  }
  (*Fv->PeiServices)->CopyMem((VOID *)(UINTN)(Fv->RamBase + Offset), (VOID *)Flash, Length);
  return TRUE;
}

// The gap [From, To) lies between two files the enumeration returned, inside
// the FV. It holds files the enumeration passes over (deleted files, pads that
// no look-ahead reached): each gets its header copied, so a walker of the RAM
// copy steps over them as it does in flash. From the first header that does
// not describe a file ending inside the gap, the rest is copied as it stands.
VOID CopyPassedOverHeaders(CONST FV_COPY *Fv, UINT32 From, UINT32 To) {
  UINT32 Offset = From;
  while (Offset < To) {
    CONST EFI_FFS_FILE_HEADER *Passed = FlashHeaderAt(Fv, Offset);
    if (Passed != NULL && To - Offset >= kFileHeaderSize) {
      UINT32 Size = PiSize24(Passed->Size);
      UINT32 Occupied = Align8(Size);
      if (Size >= kFileHeaderSize && Occupied <= To - Offset) {
        (VOID) CopySpan(Fv, Offset, kFileHeaderSize);
        Offset += Occupied;
        continue;
      }
    }
    (VOID) CopySpan(Fv, Offset, To - Offset);
    return;
  }
}

// Keeps a header-only copy valid by the checksum rules: the attribute leaves
// the header sum, the header checksum takes it back, the file checksum becomes
// the fixed value.
VOID FixUpHeaderChecksum(EFI_FFS_FILE_HEADER *Copy) {
  if ((Copy->Attributes & FFS_ATTRIB_CHECKSUM) == 0) {
    return;
  }
  Copy->Attributes = (UINT8)(Copy->Attributes & ~FFS_ATTRIB_CHECKSUM);
  Copy->IntegrityCheck.Checksum.Header = (UINT8)(Copy->IntegrityCheck.Checksum.Header + 0x40);
  Copy->IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
}

// Entry is the core FV holding Handle: TRUE when a listed handle equal to it
// has a state that the core's layout counts as dispatched.
BOOLEAN IsHandleDispatchedIn(CONST UINT8 *Entry, UINT32 Handle) {
  CONST UINT32 *Handles = CoreFvFileHandles(Entry);
  CONST UINT8 *States = CorePeimStates(Entry);
  if (Handles == NULL || States == NULL) {
    return FALSE;
  }
  UINT32 Slots = CoreFvHandleSlots(Entry);
  for (UINT32 K = 0; K < Slots; K++) {
    UINT32 Listed = Handles[K];
    if (CoreHandleEndsList(Listed)) {
      return FALSE;
    }
    if (Listed == Handle && IsCorePeimStateDispatched(States[K])) {
      return TRUE;
    }
  }
  return FALSE;
}

// Starts the book entry of the FV being copied: its base, no reduced PEIM.
VOID StartBookEntry(ROM_IMAGE_BOOK_FV_ENTRY *Book, UINT32 FvBase) {
  // Every field before the digests: the count, flags, reserved and list.
  __builtin_memset(Book, 0, PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Digest));
  Book->FvBase = FvBase;
}

// Notes a PEIM reduced to its header. More than the book holds cannot happen
// with a core that lists at most 64 files per FV; should it, the count goes
// out of range and no later boot uses the saved page.
VOID NoteReducedPeim(ROM_IMAGE_BOOK_FV_ENTRY *Book, UINT32 Offset) {
  if (Book->ReducedCount < ROM_IMAGE_BOOK_MAX_REDUCED) {
    Book->Reduced[Book->ReducedCount] = Offset;
    Book->ReducedCount++;
  } else {
    Book->ReducedCount = 0xFF;
  }
}

} // namespace

BOOLEAN IsPeimDispatched(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_FILE_HANDLE FileHandle) {
  CORE_FV_VIEW Core = CoreFvViewOf(PeiServices);
  UINT32 Handle = (UINT32)(UINTN)FileHandle;
  for (UINT32 I = 0; I < Core.Count; I++) {
    CONST UINT8 *Entry = CoreFvEntry(&Core, I);
    UINT32 Header = *CoreFvHeader(Entry);
    if (Header == 0) {
      return FALSE;
    }
    CONST EFI_FIRMWARE_VOLUME_HEADER *FvHeader = (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Header;
    // Wrap-safe: the boot FV ends at 4 GiB, where FvHeader + FvLength is 0.
    if (AddressInRange(Handle, Header, (UINT32)FvHeader->FvLength)) {
      return IsHandleDispatchedIn(Entry, Handle);
    }
  }
  return FALSE;
}

BOOLEAN CopyFvFileByFile(UINT8 Index, HOB_ROM_IMAGE *Record, CONST EFI_PEI_SERVICES **PeiServices) {
  if (Index >= Record->FvCount || Index >= ROM_IMAGE_MAX_FVS ||
      !IsFvEntryCopyable(&Record->Fv[Index])) {
    return FALSE;
  }
  return CopyCopyableFvFileByFile(Index, Record, PeiServices);
}

// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] BOOLEAN CopyCopyableFvFileByFile(UINT8 Index, HOB_ROM_IMAGE *Record,
                                                   CONST EFI_PEI_SERVICES **PeiServices) {
  ROM_IMAGE_FV_ENTRY *Entry = &Record->Fv[Index];
  // Copyable: both spans end at or below 4 GiB and UsedSize <= FvSize.
  CONST FV_COPY Fv = {PeiServices, {Entry->FvBase, Entry->UsedSize}, Entry->RamBase};
  CONST UINT32 FvBase = Entry->FvBase;
  CONST UINT32 FvSize = Entry->FvSize;
  CONST UINT32 UsedSize = Entry->UsedSize;
  CONST EFI_FIRMWARE_VOLUME_HEADER *FvHeader = (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)FvBase;
  if (!IsFvHeaderWellFormed(FvHeader, FvSize)) {
    return FALSE;
  }

  // The header span, then 0xFF over the rest of the used part: what the
  // files do not cover (bodies of header-only files, pads, alignment gaps)
  // holds no byte of an earlier boot or of the OS.
  UINT32 HeaderSpan = FvHeaderSpan(FvHeader);
  if (!CopySpan(&Fv, 0, HeaderSpan)) {
    return FALSE;
  }
  ROM_IMAGE_BOOK *Book = RomImageBookOf(Record);
  ROM_IMAGE_BOOK_FV_ENTRY *BookEntry = Book != NULL ? &Book->Fv[Index] : NULL;
  if (BookEntry != NULL) {
    StartBookEntry(BookEntry, FvBase);
  }
  if (UsedSize != HeaderSpan) {
    (*PeiServices)->SetMem((VOID *)(UINTN)(Fv.RamBase + HeaderSpan), UsedSize - HeaderSpan, 0xFF);
  }

  // Offsets below Covered are settled: written, or deliberately left alone
  // (bodies of header-only files and pads). Past UsedSize it only needs to
  // stay past it: a pad reaching beyond the used part settles it up to its end.
  UINT32 Covered = Align8(HeaderSpan);
  UINT32 PreviousOffset = 0;
  BOOLEAN First = TRUE;
  EFI_PEI_FILE_HANDLE Handle = NULL;
  for (;;) {
    EFI_STATUS Status = (*PeiServices)
                            ->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_ALL,
                                              (EFI_PEI_FV_HANDLE)(UINTN)FvBase, &Handle);
    if (Status == EFI_NOT_FOUND) {
      // The end of the FV, which must come after the last file of the used
      // part: an enumeration that stops short leaves files out of the copy.
      return (BOOLEAN)(Covered >= UsedSize);
    }
    if (EFI_ERROR(Status)) {
      // Any other failure leaves the copy unfinished: it is not used.
      return FALSE;
    }
    UINT32 Address = (UINT32)(UINTN)Handle;
    if (!AddressInRange(Address, FvBase, FvSize)) {
      return FALSE;
    }
    UINT32 Offset = Address - FvBase;
    // Flash order: also what keeps a faulty enumeration from looping.
    if (!First && Offset <= PreviousOffset) {
      return FALSE;
    }
    // The used part ends before the stop file: it and every later file stay
    // out of the copy and are not read.
    if (Offset >= UsedSize) {
      return TRUE;
    }
    CONST EFI_FFS_FILE_HEADER *File = FlashHeaderAt(&Fv, Offset);
    if (File == NULL) {
      return FALSE;
    }
    UINT32 Size = PiSize24(File->Size);
    if (Size < kFileHeaderSize || RegionAt(&Fv.Used, Offset, Size) == NULL) {
      return FALSE;
    }
    // Ends at most 7 bytes past UsedSize, so below 4 GiB.
    UINT32 Occupied = Align8(Size);

    // Only what no later phase loads again becomes a header: the SEC core and
    // the PEIMs the core lists as dispatched. Every other file (a combined
    // PEIM/driver, drivers, FV images, MM and unknown types) is copied whole,
    // since DXE reads it through the re-pointed FV.
    BOOLEAN FixUp =
        (BOOLEAN)(File->Type == EFI_FV_FILETYPE_SECURITY_CORE ||
                  (File->Type == EFI_FV_FILETYPE_PEIM && IsPeimDispatched(PeiServices, Handle)));
    BOOLEAN Whole = (BOOLEAN)!FixUp;
    // A last file whose alignment tail would pass the used part keeps what fits.
    UINT32 Length = kFileHeaderSize;
    if (Whole) {
      Length = Occupied <= UsedSize - Offset ? Occupied : UsedSize - Offset;
    }

    if (Offset > Covered) {
      CopyPassedOverHeaders(&Fv, Covered, Offset);
    }
    (VOID) CopySpan(&Fv, Offset, Length);
    if (FixUp) {
      FixUpHeaderChecksum((EFI_FFS_FILE_HEADER *)(UINTN)(Fv.RamBase + (UINT32)Offset));
      if (File->Type == EFI_FV_FILETYPE_PEIM && BookEntry != NULL) {
        NoteReducedPeim(BookEntry, (UINT32)Offset);
      }
    }
    if (Offset + Occupied > Covered) {
      Covered = Offset + Occupied;
    }

    // Pad look-ahead: the enumeration never returns pads, so the pad directly
    // after a file gets its header here, when the whole header is in the FV.
    // The SEC core gets none; the gap walk reaches the pad after it.
    UINT32 Next = Offset + Occupied;
    CONST EFI_FFS_FILE_HEADER *Pad = FlashHeaderAt(&Fv, Next);
    if (File->Type != EFI_FV_FILETYPE_SECURITY_CORE && Pad != NULL) {
      if (Pad->Type == EFI_FV_FILETYPE_FFS_PAD) {
        (VOID) CopySpan(&Fv, Next, kFileHeaderSize);
        // The header lies in the used part, so Next < UsedSize.
        UINT32 PadSize = Align8(PiSize24(Pad->Size));
        UINT32 PadEnd = PadSize <= UsedSize - Next ? Next + PadSize : UsedSize;
        if (PadEnd > Covered) {
          Covered = PadEnd;
        }
      }
    }
    PreviousOffset = Offset;
    First = FALSE;
  }
}
