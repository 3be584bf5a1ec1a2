// Firmware volumes, firmware files and sections, PI Vol 3, chapters 2 and 3.
#pragma once
#include "PiTypes.h"

// ---- Firmware volume header (PI Vol 3, 3.2.1) ----
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
#define EFI_FVB2_READ_DISABLED_CAP 0x00000001u
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002u
#define EFI_FVB2_READ_STATUS 0x00000004u
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008u
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010u
#define EFI_FVB2_WRITE_STATUS 0x00000020u
#define EFI_FVB2_LOCK_CAP 0x00000040u
#define EFI_FVB2_LOCK_STATUS 0x00000080u
#define EFI_FVB2_STICKY_WRITE 0x00000200u
#define EFI_FVB2_MEMORY_MAPPED 0x00000400u
// Set when erased flash reads as ones, so a free byte is 0xFF; clear means free bytes read 0x00.
#define EFI_FVB2_ERASE_POLARITY 0x00000800u
#define EFI_FVB2_READ_LOCK_CAP 0x00001000u
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000u
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000u
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000u
// Five bits holding an exponent, not a size: shift right by 16 to get n, and the volume is aligned
// to 2^n bytes. An attribute part of 0x000C0000 gives n = 12, which is 4 KiB.
#define EFI_FVB2_ALIGNMENT 0x001F0000u
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000u

// The bytes in flash are 5F 46 56 48; read as a little-endian UINT32 they give this value.
#define EFI_FVH_SIGNATURE 0x4856465Fu // "_FVH"
#define EFI_FVH_REVISION 0x02u

// One run of equal blocks, NumBlocks times Length bytes; the runs up to the {0, 0} terminator add
// up to the volume size. {16, 0x1000} describes 64 KiB.
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// Laid directly over flash, so field order and widths are fixed. sizeof counts just one BlockMap
// entry, while HeaderLength covers the whole map: one run plus the terminator gives 0x38 + 2 * 8 =
// 0x48. Whoever compares or copies a full header must use HeaderLength, as CheckSavedCopy does.
typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, add up to 0 modulo
  // 0x10000; a change to a header field needs a new value here.
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header, so it must be
  // tested before it is followed.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1]; // ends with a {0, 0} entry
} EFI_FIRMWARE_VOLUME_HEADER;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

// PI Vol 3, 3.2.2
typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

// ExtEntrySize includes these 4 bytes, so an entry with a 16-byte payload says 20 and the next one
// starts 20 bytes further on.
typedef struct {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// ---- Firmware file (PI Vol 3, 2.2.3) ----
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

#define EFI_FV_FILETYPE_ALL 0x00u
#define EFI_FV_FILETYPE_RAW 0x01u
#define EFI_FV_FILETYPE_FREEFORM 0x02u
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03u
#define EFI_FV_FILETYPE_PEI_CORE 0x04u
#define EFI_FV_FILETYPE_DXE_CORE 0x05u
#define EFI_FV_FILETYPE_PEIM 0x06u
#define EFI_FV_FILETYPE_DRIVER 0x07u
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08u
#define EFI_FV_FILETYPE_APPLICATION 0x09u
#define EFI_FV_FILETYPE_MM 0x0Au
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0Bu
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0Cu
#define EFI_FV_FILETYPE_MM_CORE 0x0Du
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0Eu
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0Fu
#define EFI_FV_FILETYPE_FFS_PAD 0xF0u

// The 24-bit Size cannot express 16 MiB or more. With this bit set, a 64-bit size follows the
// 24-byte header and PiSize24 alone does not give the length.
#define FFS_ATTRIB_LARGE_FILE 0x01u
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02u
#define FFS_ATTRIB_FIXED 0x04u
// Three bits that select from a table, not an exponent: 0x28 >> 3 = 5 selects 4 KiB.
// FFS_ATTRIB_DATA_ALIGNMENT_2 switches to a second table, which starts at 128 KiB.
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38u
#define FFS_ATTRIB_CHECKSUM 0x40u

// State bits accumulate and the highest one set gives the state. Where erased flash reads as ones
// they are stored inverted: a complete file has 0x07 reached, so its byte reads 0xF8.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u

// Stored in IntegrityCheck.Checksum.File when FFS_ATTRIB_CHECKSUM is clear, in place of a sum over
// the file data.
#define FFS_FIXED_CHECKSUM 0xAAu

typedef union {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Little-endian and counted with the header, so a valid file is at least 24 bytes. State is the
  // next byte: a 32-bit read at 0x14 would bring it in as the top byte.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(PI_OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) == 0x10);
static_assert(PI_OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(PI_OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes) == 0x13);
static_assert(PI_OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(PI_OFFSET_OF(EFI_FFS_FILE_HEADER, State) == 0x17);

// ---- Sections (PI Vol 3, 2.2.4) ----
typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_ALL 0x00u
#define EFI_SECTION_COMPRESSION 0x01u
#define EFI_SECTION_GUID_DEFINED 0x02u
#define EFI_SECTION_DISPOSABLE 0x03u
#define EFI_SECTION_PE32 0x10u
#define EFI_SECTION_PIC 0x11u
#define EFI_SECTION_TE 0x12u
#define EFI_SECTION_DXE_DEPEX 0x13u
#define EFI_SECTION_VERSION 0x14u
#define EFI_SECTION_USER_INTERFACE 0x15u
#define EFI_SECTION_COMPATIBILITY16 0x16u
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17u
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18u
#define EFI_SECTION_RAW 0x19u
#define EFI_SECTION_PEI_DEPEX 0x1Bu
#define EFI_SECTION_MM_DEPEX 0x1Cu

// Size includes these 4 bytes, and the next section starts at the next multiple of 4 within the
// file: a section of 0x15 bytes at offset 0 is followed by one at 0x18. A Size of 0xFFFFFF means
// that a 32-bit size follows the header.
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(PI_OFFSET_OF(EFI_COMMON_SECTION_HEADER, Type) == 3);

// The 24-bit size of a file or section header, read byte by byte.
inline constexpr UINT32 PiSize24(const UINT8 Size[3]) {
  // Single-byte reads need no alignment and touch nothing beyond the three bytes. {0x34, 0x12,
  // 0x01} gives 0x011234; the largest result is 0xFFFFFF.
  return (UINT32)Size[0] | ((UINT32)Size[1] << 8) | ((UINT32)Size[2] << 16);
}

// File system GUIDs of the FV header (PI Vol 3, 3.2.2).
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// The format that allows files with FFS_ATTRIB_LARGE_FILE.
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
