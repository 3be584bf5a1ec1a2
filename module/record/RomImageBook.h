// The module's own bookkeeping in the save page, right after the 0x188-byte
// record: what the record cannot say about the RAM copies it lists.
//
// Other components read only the record, whose layout stays as it is. The
// book is cleared with the record; the FV list writes the stop file and the
// flash fingerprints into it, the file-by-file copies their reduced PEIMs,
// the save its header and the copies' digests. A later boot uses a saved page
// only when the book is present and consistent with the record, checked as
// strictly as the record itself, and when "HobRomImageDigest" is there, only
// when it binds the page.
//
// This is the only definition of the layout. The simulator and the tools read
// it through this header too. Each version has its own size; a reader accepts
// only the version and size it knows.
#pragma once
#include "module/digest/Sha256.h"
#include "module/record/RomImageRecord.h"

#define ROM_IMAGE_BOOK_SIGNATURE 0x42535646u // "FVSB"
#define ROM_IMAGE_BOOK_VERSION 2u
// A PEIM is reduced to its header only when the core lists it dispatched, and
// the core lists at most 64 files per FV.
#define ROM_IMAGE_BOOK_MAX_REDUCED 64u

#pragma pack(push, 1)

// One per Fv entry of the record, at the same index.
typedef struct {
  UINT32 FvBase;      // FvBase of the record's entry
  UINT8 ReducedCount; // PEIMs the file-by-file copy reduced to their header
  UINT8 Flags;        // 0 in this version
  UINT16 Reserved;    // 0
  // Offsets from FvBase of those PEIMs' headers, ascending; entries past
  // ReducedCount are 0. Always 0 for an FV copied whole.
  UINT32 Reduced[ROM_IMAGE_BOOK_MAX_REDUCED];
  // SHA-256 of the RAM copy as DigestFvCopy takes it: at the save of a fresh
  // build, again after a reuse boot refreshed a file of the FV.
  SHA256_DIGEST Digest;
  // FingerprintFlashFv of the FV in flash when the fresh build listed it: a
  // later boot uses the copy only while flash still gives it.
  SHA256_DIGEST Fingerprint;
} ROM_IMAGE_BOOK_FV_ENTRY;

typedef struct {
  UINT32 Signature; // ROM_IMAGE_BOOK_SIGNATURE
  UINT16 Version;   // ROM_IMAGE_BOOK_VERSION
  UINT16 Size;      // sizeof(ROM_IMAGE_BOOK)
  UINT8 FvCount;    // the record's FvCount
  UINT8 Reserved[7];
  // The stop file the copy-limit PPI named when the copies were built (every
  // copy of a book comes from one fresh build): StopFileNamed 1 and its name,
  // or 0 and zeros when there was no PPI. The used sizes follow from it.
  EFI_GUID StopFile;
  UINT8 StopFileNamed;
  UINT8 Reserved21[7]; // 0
  ROM_IMAGE_BOOK_FV_ENTRY Fv[ROM_IMAGE_MAX_FVS];
} ROM_IMAGE_BOOK;

#pragma pack(pop)

// The book starts where the record ends, in the same page.
#define ROM_IMAGE_BOOK_OFFSET ROM_IMAGE_RECORD_SIZE

static_assert(sizeof(ROM_IMAGE_BOOK_FV_ENTRY) == 0x148);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, FvBase) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, ReducedCount) == 0x04);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Flags) == 0x05);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reserved) == 0x06);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reduced) == 0x08);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Digest) == 0x108);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Fingerprint) == 0x128);

static_assert(sizeof(ROM_IMAGE_BOOK) == 0xA68);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Signature) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Version) == 0x04);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Size) == 0x06);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, FvCount) == 0x08);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Reserved) == 0x09);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, StopFile) == 0x10);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, StopFileNamed) == 0x20);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Reserved21) == 0x21);
static_assert(PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv) == 0x28);
static_assert(ROM_IMAGE_BOOK_OFFSET % 8 == 0);
// Record and book share the one save page, with room left for later versions.
static_assert(ROM_IMAGE_BOOK_OFFSET + sizeof(ROM_IMAGE_BOOK) <= EFI_PAGE_SIZE);

// Bytes of the save page that the save writes and a fresh build clears.
#define ROM_IMAGE_SAVED_SIZE (ROM_IMAGE_BOOK_OFFSET + sizeof(ROM_IMAGE_BOOK))

// The book of the page that holds Page's record: the one place its address
// is worked out.
inline ROM_IMAGE_BOOK *RomImageBookAfter(CONST HOB_ROM_IMAGE *Page) {
  return (ROM_IMAGE_BOOK *)((UINTN)Page + ROM_IMAGE_BOOK_OFFSET);
}

// The book of the save page a record names, or NULL when the record has no
// save page that could hold one below 4 GiB. Out of line: it has many callers.
[[gnu::noinline]] inline ROM_IMAGE_BOOK *RomImageBookOf(CONST HOB_ROM_IMAGE *Record) {
  // Below 4 GiB, then in 32 bits.
  if ((Record->SaveAddress >> 32) != 0) {
    return NULL;
  }
  UINT32 Page = (UINT32)Record->SaveAddress;
  if (Page == 0 || Page > 0u - (UINT32)ROM_IMAGE_SAVED_SIZE) {
    return NULL;
  }
  return RomImageBookAfter((CONST HOB_ROM_IMAGE *)(UINTN)Page);
}
