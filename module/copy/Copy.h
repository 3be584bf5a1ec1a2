// RAM buffers, the two copy passes, the file-by-file copy and the reuse load.
//
// Every write these functions make through a record entry stays inside
// [RamBase, RamBase + FvSize) and every flash read inside [FvBase, FvBase +
// FvSize). An entry that cannot give that guarantee is left in flash: no copy
// is made and its Copied stays 0, so the re-pointing never moves it.
//
// Order at memory discovery:
//   fresh build:  BuildFvList, AllocateFvBuffers,
//                 CopyFvs(COPY_PASS_FILE_BY_FILE), re-point.
//   reuse:        LoadSavedRecord, AllocateFvBuffers, RefreshSavedFiles,
//                 CopyFvs(COPY_PASS_FILE_BY_FILE), re-point.
// At end of PEI: CopyFvs(COPY_PASS_WHOLE_AND_SAVE), re-point.
// On reuse AllocateFvBuffers confirms that each buffer this boot allocates is
// exactly the loaded RamBase and Pages; RefreshSavedFiles writes into those
// buffers, so it must run only after AllocateFvBuffers has succeeded.
#pragma once
#include "module/foundation/PeiFoundation.h"
#include "module/record/RomImageRecord.h"
#include "pi/PiFirmwareVolume.h"
#include "pi/PiPei.h"

// Gives every listed FV its EfiRuntimeServicesData buffer of FvSize bytes
// (rounded up to whole pages, plus alignment slack when the FV header asks for
// more than 4 KiB). Fresh record: stores Pages and RamBase and clears Copied.
// Reuse: records nothing; fails unless each aligned address and page count
// equal the loaded RamBase and Pages. EFI_UNSUPPORTED at the first entry that
// cannot be served (allocation failure, a buffer that does not fit 32-bit
// addresses or 16-bit Pages, an entry whose FV header lies outside the FV);
// the entries before it keep what was written.
[[nodiscard]] EFI_STATUS AllocateFvBuffers(HOB_ROM_IMAGE *Record,
                                           CONST EFI_PEI_SERVICES **PeiServices);

// The two copy passes, at memory discovery and at end of PEI.
typedef enum {
  COPY_PASS_FILE_BY_FILE,   // the entries whose CopyMode is not ROM_IMAGE_COPY_WHOLE
  COPY_PASS_WHOLE_AND_SAVE, // the entries copied whole, then the save
} COPY_PASS;

// Copies the entries of Pass not yet Copied; each is marked Copied once its
// copy is complete, and an entry that cannot be copied stays in flash
// (Copied 0). On reuse nothing is copied and no save is made: every entry of
// the pass is marked Copied. The save (the whole record into the page at
// SaveAddress, then the digest of every copy into the book after it) ends
// COPY_PASS_WHOLE_AND_SAVE on a fresh record. Nothing it does can fail in a
// way the caller could act on.
VOID CopyFvs(CONST EFI_PEI_SERVICES **PeiServices, HOB_ROM_IMAGE *Record, COPY_PASS Pass);

// Copies FV entry Index file by file, every file and every file header at its
// flash offset from FvBase, so one delta RamBase - FvBase re-points them all.
// The SEC core and the PEIMs the core lists as dispatched become their
// header; every other file is copied whole; every other byte of the used
// part is 0xFF.
// Reads nothing of flash at or past UsedSize: the walk ends at the first file
// there (EFI_SUCCESS) or at the end of the FV (EFI_NOT_FOUND). When the FV
// cannot be laid out inside its buffer (bad entry or header, a file outside
// the used part or out of flash order) or the enumeration fails with any
// other status, or reports the end before the used part's last file, it
// returns FALSE: the copy is not to be used and the FV stays in flash. TRUE
// when the copy is complete. Copied is the caller's. With a save page, the
// entry's book entry lists the PEIMs reduced to their header, by offset.
[[nodiscard]] BOOLEAN CopyFvFileByFile(UINT8 Index, HOB_ROM_IMAGE *Record,
                                       CONST EFI_PEI_SERVICES **PeiServices);
// CopyFvFileByFile for a caller that has checked Index against the entries
// the record holds and the entry with IsFvEntryCopyable.
[[nodiscard]] BOOLEAN CopyCopyableFvFileByFile(UINT8 Index, HOB_ROM_IMAGE *Record,
                                               CONST EFI_PEI_SERVICES **PeiServices);

// TRUE when the PEI core lists FileHandle, in the core FV that contains it,
// with a state its layout counts as dispatched. A file in none of the scanned
// core FVs is not dispatched. Reads the core's data as it stands: it is
// called only on data that CheckCoreFvData accepted (a file-by-file copy).
BOOLEAN IsPeimDispatched(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_FILE_HANDLE FileHandle);

// Fills Record from the saved page's record: SaveAddress, Reserved1C,
// Fv2ListFixed, the counts (cut to the array capacities) and each entry up
// to them, whole (Copied cleared in every loaded Fv entry); nothing else. Refreshes nothing:
// see RefreshSavedFiles.
VOID LoadSavedRecord(CONST HOB_ROM_IMAGE *Saved, HOB_ROM_IMAGE *Record,
                     CONST EFI_PEI_SERVICES **PeiServices);

// On a reusing record (Reuse 1), copies each listed file, FileSize bytes, from
// flash to its offset in its FV's RAM copy, in File order. A file entry whose
// FvIndex, size or flash span is inconsistent, or whose FV entry fails
// IsFvEntryCopyable, is skipped. Call only after AllocateFvBuffers succeeded.
// Returns the FVs whose copy changed, bit (1 << FvIndex) for each: those
// where the copy did not already hold a file as flash has it. A copy that
// matched its digest and did not change keeps that digest.
[[nodiscard]] UINT32 RefreshSavedFiles(CONST HOB_ROM_IMAGE *Record,
                                       CONST EFI_PEI_SERVICES **PeiServices);

// TRUE when a copy through Entry stays inside both of its spans: FvSize holds
// at least an FV header, [FvBase, FvBase + FvSize) and [RamBase, RamBase +
// FvSize) end at or below 4 GiB, RamBase is not 0 and UsedSize <= FvSize.
// Inlined everywhere: out of line, the image was larger.
[[nodiscard, gnu::always_inline]] inline BOOLEAN
IsFvEntryCopyable(CONST ROM_IMAGE_FV_ENTRY *Entry) {
  return (BOOLEAN)(Entry->FvSize >= sizeof(EFI_FIRMWARE_VOLUME_HEADER) &&
                   EndsByFourGiB(Entry->FvBase, Entry->FvSize) && Entry->RamBase != 0 &&
                   EndsByFourGiB(Entry->RamBase, Entry->FvSize) &&
                   Entry->UsedSize <= Entry->FvSize);
}
