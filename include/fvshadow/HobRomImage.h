/* fvshadow: what a platform component outside the PEI module needs to read
 * its record and to write the variables "HobRomImage" and "HobRomImageDigest".
 *
 * C99 and C++, freestanding (only <stddef.h> and <stdint.h>). All layouts are
 * packed and little-endian, as the IA32 module writes them; every size and
 * offset is pinned below, so a compiler that lays them out otherwise stops.
 *
 * Lifecycle, for a DXE driver that runs after the end of PEI:
 *   1. Find the GUID HOB named FVSHADOW_HOB_ROM_IMAGE_GUID (FVSHADOW_RECORD).
 *   2. Reuse 0 and SaveAddress not 0: a fresh build saved the record at
 *      SaveAddress. Store SaveAddress (8 bytes) in "HobRomImage".
 *      Reuse 1: the boot reused the copies saved at SaveAddress; the variable
 *      already names that page.
 *      SaveAddress 0: the boot failed and runs from flash; change nothing.
 *   3. With a locked digest variable (PCD token FVSHADOW_PCD_DIGEST_LOCKED not
 *      0): after both kinds of boot that saved or reused, fill an
 *      FVSHADOW_DIGEST_VARIABLE: SaveAddress, and the SHA-256 (the platform's
 *      own) of the first FVSHADOW_SAVED_SIZE bytes of the save page, record
 *      and book; store it as "HobRomImageDigest" unless it holds these bytes
 *      already, and lock it before any code the platform does not trust runs. */
#ifndef FVSHADOW_HOB_ROM_IMAGE_H
#define FVSHADOW_HOB_ROM_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define FVSHADOW_STATIC_ASSERT(Condition, Name) static_assert(Condition, #Name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FVSHADOW_STATIC_ASSERT(Condition, Name) _Static_assert(Condition, #Name)
#else
/* C99: an array of negative size stops the build. */
#define FVSHADOW_STATIC_ASSERT(Condition, Name)                                                    \
  typedef char FvshadowAssert_##Name[(Condition) ? 1 : -1]
#endif

/* GUIDs as initialisers of an EFI_GUID {Data1, Data2, Data3, {Data4}}. */
/* Name of the record HOB and of a valid saved page. */
#define FVSHADOW_HOB_ROM_IMAGE_GUID                                                                \
  {                                                                                                \
    0xEE2F45D2, 0x5BA4, 0x441E, { 0x8A, 0x1D, 0xAA, 0x22, 0xDF, 0xA3, 0xB6, 0xC5 }                 \
  }
/* Vendor GUID of "HobRomImage". */
#define FVSHADOW_HOB_ROM_IMAGE_VARIABLE_GUID                                                       \
  {                                                                                                \
    0xDDE1BC72, 0xD45E, 0x4209, { 0xAB, 0x85, 0x14, 0x46, 0x2D, 0x2F, 0x50, 0x74 }                 \
  }
/* Vendor GUID of "HobRomImageDigest". */
#define FVSHADOW_HOB_ROM_IMAGE_DIGEST_VARIABLE_GUID                                                \
  {                                                                                                \
    0x6BD6C832, 0xEE2F, 0x4A58, { 0x81, 0x3D, 0x90, 0x2F, 0xF4, 0xEF, 0xD5, 0x1D }                 \
  }
/* Name of the FFS RAW file that holds the "ROML" block. */
#define FVSHADOW_ROM_LAYOUT_FILE_GUID                                                              \
  {                                                                                                \
    0xC91C3C17, 0xFC74, 0x46E5, { 0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C }                 \
  }
/* Name of the ROM layout GUID HOB. */
#define FVSHADOW_ROM_LAYOUT_HOB_GUID                                                               \
  {                                                                                                \
    0x00781CA1, 0x5DE3, 0x405F, { 0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84 }                 \
  }

/* Variable names, UTF-16 (wrap in L"" or u"" as the compiler needs). */
#define FVSHADOW_HOB_ROM_IMAGE_VARIABLE_NAME "HobRomImage"
#define FVSHADOW_HOB_ROM_IMAGE_DIGEST_VARIABLE_NAME "HobRomImageDigest"
/* "HobRomImage" holds the saved page's 64-bit address. */
#define FVSHADOW_HOB_ROM_IMAGE_VARIABLE_SIZE 8u

/* Dynamic PCD tokens the module reads with the PCD PPI's Get32. */
#define FVSHADOW_PCD_COPY_OPTION_HOOK_LIST 5u /* address of the option-hook list, or 0 */
#define FVSHADOW_PCD_DIGEST_LOCKED 6u         /* not 0: the platform locks "HobRomImageDigest" */

#define FVSHADOW_MAX_FVS 8u
#define FVSHADOW_MAX_FILES 16u
#define FVSHADOW_MAX_FV2S 4u
#define FVSHADOW_RECORD_SIZE 0x188u
#define FVSHADOW_RECORD_OFFSET_REUSE 0x018u
#define FVSHADOW_RECORD_OFFSET_SAVE_ADDRESS 0x020u
#define FVSHADOW_DIGEST_SIZE 32u

#pragma pack(push, 1)

typedef struct {
  uint16_t HobType;   /* 4: GUID extension */
  uint16_t HobLength; /* FVSHADOW_RECORD_SIZE */
  uint32_t Reserved;
  uint32_t Name1; /* FVSHADOW_HOB_ROM_IMAGE_GUID, as an EFI_GUID: */
  uint16_t Name2; /* Data1, Data2, Data3, Data4[8] */
  uint16_t Name3;
  uint8_t Name4[8];
} FVSHADOW_GUID_HOB_HEADER;

typedef struct {
  uint32_t FvBase;   /* flash address of the FV header */
  uint32_t FvSize;   /* size of its ROM layout area; the RAM copy spans this many bytes */
  uint32_t UsedSize; /* from FvBase to the end of the last file in the copy */
  uint32_t RamBase;  /* address of the RAM copy */
  uint16_t Pages;    /* 4 KiB pages allocated */
  uint8_t Copied;    /* 1: a copy pass has made or checked the copy */
  uint8_t CopyMode;  /* 0: whole at end of PEI; 1: file by file at memory discovery */
} FVSHADOW_FV_ENTRY;

typedef struct {
  uint32_t FileAddress; /* flash address of a refresh file's FFS header */
  uint8_t FileSize[3];  /* its 24-bit size */
  uint8_t FvIndex;      /* Fv entry of the FV that holds it */
} FVSHADOW_FILE_ENTRY;

typedef struct {
  uint32_t Fv2Reserved;
  uint32_t Fv2Length; /* memory behind an FV2 HOB, retyped as runtime data */
  uint32_t Fv2Base;
} FVSHADOW_FV2_ENTRY;

/* The record HOB, and the first FVSHADOW_RECORD_SIZE bytes of the save page. */
typedef struct {
  FVSHADOW_GUID_HOB_HEADER Header;
  uint8_t Reuse; /* 1: this boot reused an earlier boot's copies */
  uint8_t Padding19[3];
  uint32_t Reserved1C;
  uint64_t SaveAddress; /* the save page; 0 after a failed boot */
  uint8_t FvCount;
  uint8_t Padding29[3];
  FVSHADOW_FV_ENTRY Fv[FVSHADOW_MAX_FVS];
  uint8_t FileCount;
  uint8_t PaddingCD[3];
  FVSHADOW_FILE_ENTRY File[FVSHADOW_MAX_FILES];
  uint8_t Fv2ListFixed;
  uint8_t Fv2Count;
  uint8_t Padding152[2];
  FVSHADOW_FV2_ENTRY Fv2[FVSHADOW_MAX_FV2S];
  uint8_t Padding184[4];
} FVSHADOW_RECORD;

/* The module's book: in the save page right after the record. A platform
 * reads none of it; the page digest covers it with the record. */
#define FVSHADOW_BOOK_OFFSET 0x188u
#define FVSHADOW_BOOK_SIGNATURE 0x42535646u /* "FVSB" */
#define FVSHADOW_BOOK_VERSION 2u
#define FVSHADOW_BOOK_MAX_REDUCED 64u

typedef struct {
  uint32_t FvBase;      /* the record's Fv[i].FvBase */
  uint8_t ReducedCount; /* PEIMs the file-by-file copy reduced to their header */
  uint8_t Flags;
  uint16_t Reserved;
  uint32_t Reduced[FVSHADOW_BOOK_MAX_REDUCED]; /* their offsets from FvBase, ascending */
  uint8_t Digest[FVSHADOW_DIGEST_SIZE];        /* SHA-256 of the RAM copy's used part */
  uint8_t Fingerprint[FVSHADOW_DIGEST_SIZE];   /* SHA-256 of the FV's headers in flash */
} FVSHADOW_BOOK_FV_ENTRY;

typedef struct {
  uint32_t Signature; /* FVSHADOW_BOOK_SIGNATURE */
  uint16_t Version;   /* FVSHADOW_BOOK_VERSION */
  uint16_t Size;      /* sizeof(FVSHADOW_BOOK) */
  uint8_t FvCount;    /* the record's FvCount */
  uint8_t Reserved[7];
  uint8_t StopFile[16];  /* the copy-limit PPI's stop file when the copies were built */
  uint8_t StopFileNamed; /* 1: StopFile holds it; 0: there was no PPI */
  uint8_t Reserved21[7];
  FVSHADOW_BOOK_FV_ENTRY Fv[FVSHADOW_MAX_FVS];
} FVSHADOW_BOOK;

/* Bytes of the save page that the page digest covers: the record and the book. */
#define FVSHADOW_SAVED_SIZE (FVSHADOW_BOOK_OFFSET + 0xA68u)

/* The content of "HobRomImageDigest": exactly FVSHADOW_DIGEST_VARIABLE_SIZE
 * bytes. PageDigest: SHA-256 over the first FVSHADOW_SAVED_SIZE bytes of the
 * page at SaveAddress, taken after the end of PEI. */
typedef struct {
  uint64_t SaveAddress; /* the record's SaveAddress */
  uint8_t PageDigest[FVSHADOW_DIGEST_SIZE];
} FVSHADOW_DIGEST_VARIABLE;

#define FVSHADOW_DIGEST_VARIABLE_SIZE 0x28u

/* The ROM layout: the "ROML" block 0x2C bytes after the start of the layout
 * file's FFS header, and the GUID HOB the module (or a component before it)
 * builds from it. */
#define FVSHADOW_ROM_LAYOUT_SIGNATURE 0x4C4D4F52u /* "ROML" */
#define FVSHADOW_ROM_LAYOUT_BLOCK_OFFSET 0x2Cu
#define FVSHADOW_ROM_LAYOUT_LEAD_IN 20u /* bytes of file data before the block, not read */
#define FVSHADOW_ROM_AREA_TYPE_FV 0u
/* An FV area is shadowed when one of these bits is set; bits 0x01 and 0x10
 * and the bits above 0x20 are not examined. */
#define FVSHADOW_ROM_AREA_SHADOW_BIT1 0x02u
#define FVSHADOW_ROM_AREA_SHADOW_BIT2 0x04u
#define FVSHADOW_ROM_AREA_SHADOW_BIT3 0x08u
#define FVSHADOW_ROM_AREA_SHADOW_BIT5 0x20u
#define FVSHADOW_ROM_AREA_SHADOW_MASK 0x2Eu

typedef struct {
  uint32_t Signature; /* FVSHADOW_ROM_LAYOUT_SIGNATURE */
  uint32_t HeaderWord;
  uint32_t DescriptorSize; /* at most sizeof(FVSHADOW_ROM_AREA) */
  uint32_t AreaCount;
  /* AreaCount descriptors of DescriptorSize bytes follow. */
} FVSHADOW_ROM_LAYOUT_BLOCK;

typedef struct {
  uint8_t Opaque00[16];
  uint64_t Address; /* flash address of the area (the FV header) */
  uint32_t Opaque18;
  uint32_t Size;
  uint32_t Type;       /* FVSHADOW_ROM_AREA_TYPE_FV, or skipped */
  uint32_t Attributes; /* FVSHADOW_ROM_AREA_SHADOW_MASK */
} FVSHADOW_ROM_AREA;

typedef struct {
  uint32_t HobOffset; /* from the start of the HOB to this slot */
  uint32_t Reserved;
  FVSHADOW_ROM_AREA Area;
} FVSHADOW_ROM_LAYOUT_SLOT;

/* HobLength 0x28 + 0x30 x AreaCount; the slots follow. */
typedef struct {
  FVSHADOW_GUID_HOB_HEADER Header; /* Name: FVSHADOW_ROM_LAYOUT_HOB_GUID */
  uint32_t HeaderWord;
  uint32_t DescriptorSize;
  uint32_t SlotSize; /* 0x30 */
  uint32_t Reserved;
} FVSHADOW_ROM_LAYOUT_HOB;

#pragma pack(pop)

FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_GUID_HOB_HEADER) == 24, GuidHobHeaderSize);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_FV_ENTRY) == 20, FvEntrySize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_FV_ENTRY, RamBase) == 0x0C, FvEntryRamBase);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_FV_ENTRY, Pages) == 0x10, FvEntryPages);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_FV_ENTRY, Copied) == 0x12, FvEntryCopied);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_FV_ENTRY, CopyMode) == 0x13, FvEntryCopyMode);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_FILE_ENTRY) == 8, FileEntrySize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_FILE_ENTRY, FvIndex) == 7, FileEntryFvIndex);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_FV2_ENTRY) == 12, Fv2EntrySize);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_RECORD) == FVSHADOW_RECORD_SIZE, RecordSize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, Reuse) == FVSHADOW_RECORD_OFFSET_REUSE,
                       RecordReuse);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, SaveAddress) ==
                           FVSHADOW_RECORD_OFFSET_SAVE_ADDRESS,
                       RecordSaveAddress);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, FvCount) == 0x028, RecordFvCount);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, Fv) == 0x02C, RecordFv);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, FileCount) == 0x0CC, RecordFileCount);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, File) == 0x0D0, RecordFile);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, Fv2Count) == 0x151, RecordFv2Count);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_RECORD, Fv2) == 0x154, RecordFv2);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_BOOK_FV_ENTRY) == 0x148, BookFvEntrySize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK_FV_ENTRY, Reduced) == 0x08, BookFvEntryReduced);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK_FV_ENTRY, Digest) == 0x108, BookFvEntryDigest);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK_FV_ENTRY, Fingerprint) == 0x128,
                       BookFvEntryFingerprint);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_BOOK) == 0xA68, BookSize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK, FvCount) == 0x08, BookFvCount);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK, StopFile) == 0x10, BookStopFile);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK, StopFileNamed) == 0x20, BookStopFileNamed);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_BOOK, Fv) == 0x28, BookFv);
FVSHADOW_STATIC_ASSERT(FVSHADOW_SAVED_SIZE <= 4096, BookInPage);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_DIGEST_VARIABLE) == FVSHADOW_DIGEST_VARIABLE_SIZE,
                       DigestVariableSize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_DIGEST_VARIABLE, PageDigest) == 0x08,
                       DigestVariablePageDigest);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_ROM_LAYOUT_BLOCK) == 0x10, RomLayoutBlockSize);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_ROM_AREA) == 40, RomAreaSize);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_ROM_AREA, Address) == 0x10, RomAreaAddress);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_ROM_AREA, Size) == 0x1C, RomAreaSizeField);
FVSHADOW_STATIC_ASSERT(offsetof(FVSHADOW_ROM_AREA, Attributes) == 0x24, RomAreaAttributes);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_ROM_LAYOUT_SLOT) == 0x30, RomLayoutSlotSize);
FVSHADOW_STATIC_ASSERT(sizeof(FVSHADOW_ROM_LAYOUT_HOB) == 0x28, RomLayoutHobSize);

#endif /* FVSHADOW_HOB_ROM_IMAGE_H */
