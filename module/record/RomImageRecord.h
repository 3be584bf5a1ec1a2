// The ROM image record: the module's whole bookkeeping, kept in a GUID HOB of
// 0x188 bytes and saved byte for byte into a one-page runtime-data buffer.
//
// This is the only definition of the layout. The simulator and the tools read
// records through it too. Every address in it is 32-bit; SaveAddress keeps its
// 64-bit width with the high half 0.
#pragma once
#include "pi/PiHob.h"

#define ROM_IMAGE_MAX_FVS 8u
#define ROM_IMAGE_MAX_FILES 16u
#define ROM_IMAGE_MAX_FV2S 4u
#define ROM_IMAGE_RECORD_SIZE 0x188u

// Values of the record's one-byte fields.
#define ROM_IMAGE_FRESH 0u             // Reuse: this boot builds its copies afresh
#define ROM_IMAGE_REUSE 1u             // Reuse: this boot reuses an earlier boot's copies
#define ROM_IMAGE_NOT_COPIED 0u        // Copied: the FV runs from flash
#define ROM_IMAGE_COPIED 1u            // Copied: a copy pass has handled the FV
#define ROM_IMAGE_COPY_WHOLE 0u        // CopyMode: whole at end of PEI
#define ROM_IMAGE_COPY_FILE_BY_FILE 1u // CopyMode: file by file at memory discovery
#define ROM_IMAGE_FV2_LIST_FIXED 1u    // Fv2ListFixed: the saved page's FV2 list stands

#pragma pack(push, 1)

typedef struct {
  UINT32 FvBase;   // flash address of the FV header
  UINT32 FvSize;   // size of the ROM layout area; the RAM copy spans this many bytes
  UINT32 UsedSize; // FvBase to the end of the last file taken into the copy
  UINT32 RamBase;  // aligned address of the RAM copy; 0 until allocated
  UINT16 Pages;    // 4 KiB pages allocated, alignment slack included
  UINT8 Copied;    // 1 once a copy pass has handled the FV
  UINT8 CopyMode;  // 0: whole at end of PEI; 1: file by file at memory discovery
} ROM_IMAGE_FV_ENTRY;

typedef struct {
  UINT32 FileAddress; // flash address of the file's EFI_FFS_FILE_HEADER
  UINT8 FileSize[3];  // 24-bit Size of that header
  UINT8 FvIndex;      // index in Fv of the FV that holds the file
} ROM_IMAGE_FILE_ENTRY;

typedef struct {
  UINT32 Fv2Reserved;
  UINT32 Fv2Length;
  UINT32 Fv2Base;
} ROM_IMAGE_FV2_ENTRY;

typedef struct {
  EFI_HOB_GUID_TYPE Header; // Header.Name is gHobRomImageGuid
  UINT8 Reuse;
  UINT8 Padding19[3];
  UINT32 Reserved1C;
  UINT64 SaveAddress;
  UINT8 FvCount;
  UINT8 Padding29[3];
  ROM_IMAGE_FV_ENTRY Fv[ROM_IMAGE_MAX_FVS];
  UINT8 FileCount;
  UINT8 PaddingCD[3];
  ROM_IMAGE_FILE_ENTRY File[ROM_IMAGE_MAX_FILES];
  UINT8 Fv2ListFixed;
  UINT8 Fv2Count;
  UINT8 Padding152[2];
  ROM_IMAGE_FV2_ENTRY Fv2[ROM_IMAGE_MAX_FV2S];
  UINT8 Padding184[4];
} HOB_ROM_IMAGE;

#pragma pack(pop)

static_assert(sizeof(ROM_IMAGE_FV_ENTRY) == 20);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, FvBase) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, FvSize) == 0x04);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, UsedSize) == 0x08);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, RamBase) == 0x0C);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, Pages) == 0x10);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, Copied) == 0x12);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV_ENTRY, CopyMode) == 0x13);

static_assert(sizeof(ROM_IMAGE_FILE_ENTRY) == 8);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FILE_ENTRY, FileAddress) == 0);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FILE_ENTRY, FileSize) == 4);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FILE_ENTRY, FvIndex) == 7);

static_assert(sizeof(ROM_IMAGE_FV2_ENTRY) == 12);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV2_ENTRY, Fv2Reserved) == 0);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV2_ENTRY, Fv2Length) == 4);
static_assert(PI_OFFSET_OF(ROM_IMAGE_FV2_ENTRY, Fv2Base) == 8);

static_assert(sizeof(HOB_ROM_IMAGE) == ROM_IMAGE_RECORD_SIZE);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Header.Name) == 0x008);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Reuse) == 0x018);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Reserved1C) == 0x01C);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, SaveAddress) == 0x020);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, FvCount) == 0x028);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv) == 0x02C);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, FileCount) == 0x0CC);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, File) == 0x0D0);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv2ListFixed) == 0x150);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv2Count) == 0x151);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv2) == 0x154);
static_assert(PI_OFFSET_OF(HOB_ROM_IMAGE, Padding184) == 0x184);

// Entries of each array a reader may look at, whatever a count (possibly from
// the saved page in OS-visible memory) claims.
inline UINT8 RomImageFvEntries(const HOB_ROM_IMAGE *Record) {
  return Record->FvCount < ROM_IMAGE_MAX_FVS ? Record->FvCount : (UINT8)ROM_IMAGE_MAX_FVS;
}
inline UINT8 RomImageFileEntries(const HOB_ROM_IMAGE *Record) {
  return Record->FileCount < ROM_IMAGE_MAX_FILES ? Record->FileCount : (UINT8)ROM_IMAGE_MAX_FILES;
}
inline UINT8 RomImageFv2Entries(const HOB_ROM_IMAGE *Record) {
  return Record->Fv2Count < ROM_IMAGE_MAX_FV2S ? Record->Fv2Count : (UINT8)ROM_IMAGE_MAX_FV2S;
}

// FileSize is the 32-bit word at +4 masked to 24 bits; FvIndex is byte +7.
inline UINT32 RomImageFileSize(const ROM_IMAGE_FILE_ENTRY *Entry) {
  UINT32 Word; // FileSize and FvIndex: one load, not three
  __builtin_memcpy(&Word, (const UINT8 *)Entry + PI_OFFSET_OF(ROM_IMAGE_FILE_ENTRY, FileSize),
                   sizeof Word);
  return Word & 0x00FFFFFFu;
}
inline void SetRomImageFileSize(ROM_IMAGE_FILE_ENTRY *Entry, UINT32 Size) {
  Entry->FileSize[0] = (UINT8)Size;
  Entry->FileSize[1] = (UINT8)(Size >> 8);
  Entry->FileSize[2] = (UINT8)(Size >> 16);
}
