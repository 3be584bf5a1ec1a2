// Finding the record HOB and telling whether a saved page may be used.
#pragma once
#include "module/record/RomImageBook.h"
#include "module/record/RomImageRecord.h"
#include "pi/PiPei.h"

// The first GUID HOB named gHobRomImageGuid after the first HOB of the list, or NULL.
HOB_ROM_IMAGE *FindRomImageHob(CONST EFI_PEI_SERVICES **PeiServices);

// TRUE when the 16 bytes of Name at Record equal gHobRomImageGuid.
BOOLEAN HasRomImageName(CONST HOB_ROM_IMAGE *Record);

// Why a saved page may not steer this boot, in the order the checks run.
typedef enum {
  SAVED_PAGE_USABLE,
  SAVED_PAGE_ADDRESS,          // no page of system memory, or SaveAddress is not it
  SAVED_PAGE_NAME,             // Name is not gHobRomImageGuid
  SAVED_PAGE_COUNTS,           // FvCount 0, or a count above its array
  SAVED_PAGE_FV_FIELDS,        // an FV entry's sizes, spans, Copied or CopyMode
  SAVED_PAGE_FILE_ENTRY,       // a refresh file outside its FV (Index: the file)
  SAVED_PAGE_BOOK,             // the book after the record is missing or inconsistent
  SAVED_PAGE_STOP_FILE,        // this boot's copy-limit PPI names another stop file (or none)
  SAVED_PAGE_FV_ALIGNMENT,     // FvBase not 8-byte aligned
  SAVED_PAGE_RAM_ALIGNMENT,    // RamBase not page aligned
  SAVED_PAGE_RAM_NOT_MEMORY,   // the copy is not inside one system-memory resource HOB
  SAVED_PAGE_RAM_OVERLAP,      // the copy overlaps a listed FV, another copy or the page
  SAVED_PAGE_FV_NOT_IN_LAYOUT, // the FV lies in no area of the ROM layout
  SAVED_PAGE_FV_HEADER,        // no well-formed FV header of at most FvSize at FvBase
  SAVED_PAGE_COPY_HEADER,      // the copy does not start with the flash FV header
  SAVED_PAGE_COPY_MODE,        // CopyMode is not the one this boot gives the FV
  SAVED_PAGE_TAIL,             // the copy is not erased from UsedSize to FvSize
  SAVED_PAGE_FLASH_CHANGED,    // the FV header or a file header in flash is not as at the build
  SAVED_PAGE_PEIM_REDUCED,     // a PEIM not yet dispatched is only a header in the copy
} SAVED_PAGE_CHECK;

typedef struct {
  SAVED_PAGE_CHECK Check;
  UINT8 Index; // the FV entry (the File entry for SAVED_PAGE_FILE_ENTRY), or 0xFF
} SAVED_PAGE_VERDICT;

// Whether the saved page at VariableValue may steer this boot (re-point on S3,
// reuse on a normal boot), and the first check that fails. Beyond the fields:
// the page is system memory; the book is there and consistent; this boot's
// copy-limit PPI names the stop file the copies were built under, or none
// when they were built without one; each FV's
// FvBase is 8-byte aligned, inside a ROM layout area, and holds a well-formed
// header that fits FvSize; each RamBase is page aligned and its copy lies in
// system memory described by a resource descriptor HOB, apart from every
// listed FV's flash, every other copy and the page, and starts with the FV's
// HeaderLength header bytes; each CopyMode is the one this boot gives the FV;
// each copy is erased from UsedSize to FvSize; flash gives the fingerprint
// the book took at the build (FingerprintFlashFv), so that with the copies'
// digests every file of the used part has its header at its flash offset in
// the copy; no PEIM the core lists as not dispatched was reduced to its
// header. CoreUsable is this callback's verdict of CheckCoreFvData: the
// core's data is read only with it, and without it every CopyMode must be
// whole. Reads flash only for the ROM layout (in place, when there is no ROM
// layout HOB), the header at each FvBase and the headers the fingerprints
// cover; builds, allocates and writes nothing.
SAVED_PAGE_VERDICT CheckSavedPage(CONST EFI_PEI_SERVICES **PeiServices, UINT64 VariableValue,
                                  BOOLEAN CoreUsable);

// The two parts of CheckSavedPage that read the page alone, in its order:
// the record's fields (Name, SaveAddress equal to VariableValue, the counts,
// each FV and refresh-file entry), then the book that follows it.
SAVED_PAGE_VERDICT CheckSavedFields(CONST HOB_ROM_IMAGE *Saved, UINT64 VariableValue);
SAVED_PAGE_VERDICT CheckSavedBook(CONST HOB_ROM_IMAGE *Saved, CONST ROM_IMAGE_BOOK *Book);
