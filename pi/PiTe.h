// Terse Executable image header (PI Vol 1, TE image format) and the PE/COFF
// structures a PE32 -> TE conversion reads (PE/COFF, PE32 form).
// All fields little-endian, laid out with natural alignment as published.
#pragma once
#include "PiTypes.h"

// ---- PE/COFF ----
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4Du    // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550u // "PE\0\0"
// Separates PE32 from PE32+ (0x020B), whose optional header has a 64-bit ImageBase and no
// BaseOfData. Magic has to be checked before the fields are read through
// EFI_IMAGE_OPTIONAL_HEADER32, or several of them are misread.
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010Bu

#define EFI_IMAGE_MACHINE_IA32 0x014Cu
#define EFI_IMAGE_MACHINE_X64 0x8664u

#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10u
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11u
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12u

// Indexes into the PE DataDirectory. A TE header keeps just two of these directories and renumbers
// them: 5 becomes 0 and 6 becomes 1.
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0u
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1u
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2u
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3u
// Unlike its neighbours, this entry holds a file offset in VirtualAddress, because certificates
// are not mapped into the image.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4u
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5u
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6u
#define EFI_IMAGE_DIRECTORY_ENTRY_TLS 9u
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16u

#define EFI_IMAGE_SCN_CNT_CODE 0x00000020u
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040u
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080u
#define EFI_IMAGE_SCN_MEM_DISCARDABLE 0x02000000u
#define EFI_IMAGE_SCN_MEM_EXECUTE 0x20000000u
#define EFI_IMAGE_SCN_MEM_READ 0x40000000u
#define EFI_IMAGE_SCN_MEM_WRITE 0x80000000u

// Base relocation entry: type in the top 4 bits, page offset in the low 12.
#define EFI_IMAGE_REL_BASED_ABSOLUTE 0u
#define EFI_IMAGE_REL_BASED_HIGH 1u
#define EFI_IMAGE_REL_BASED_LOW 2u
// Adds the load delta to a 32-bit word. Entry 0x3123 has type 0x3123 >> 12 = 3 and offset 0x123,
// so in the block for page 0x2000 it patches RVA 0x2123.
#define EFI_IMAGE_REL_BASED_HIGHLOW 3u
// Takes two table slots: the UINT16 after it is a parameter, not an entry, so a walk must step
// over it.
#define EFI_IMAGE_REL_BASED_HIGHADJ 4u
#define EFI_IMAGE_REL_BASED_DIR64 10u

typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew; // file offset of the PE signature
} EFI_IMAGE_DOS_HEADER;
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(PI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts this many bytes after the file header. With the
  // 224-byte PE32 form that is e_lfanew + 4 + 20 + 224 = e_lfanew + 248.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(PI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Number of DataDirectory entries really present. It can be below 16, so an index must be
  // checked against it first.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode) == 20);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment) == 36);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

// PE signature, file header and PE32 optional header, at e_lfanew.
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(PI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8u

typedef struct {
  // Zero-padded, but a name of exactly 8 characters has no terminator, so it cannot be read as a C
  // string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  // Rounded up to FileAlignment, so it can exceed VirtualSize. When it is smaller, the loader
  // fills the rest of the section with zeros.
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(PI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(PI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(PI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(PI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(PI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// One block of the base relocation table: the entries of one 4 KiB page.
typedef struct {
  UINT32 VirtualAddress; // RVA of the page
  UINT32 SizeOfBlock;    // this header and its UINT16 entries
} EFI_IMAGE_BASE_RELOCATION;
// A block holds (SizeOfBlock - 8) / 2 entries, so a size of 12 means two. The next block starts
// SizeOfBlock bytes after this one; a size of zero would stop a walk from advancing.
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;        // of the debug data, 0 when not mapped
  UINT32 FileOffset; // of the debug data
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;
// The debug directory is an array of these, so its Size divided by 28 gives the count: 56 bytes
// are two entries.
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(PI_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20);
static_assert(PI_OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24);

// ---- TE ----
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56u // "VZ"
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0u
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1u

// The PE headers up to the section table are replaced by this header;
// StrippedSize bytes were removed. Section headers follow it unchanged, so a
// PE file offset F lies at F - StrippedSize + sizeof(EFI_TE_IMAGE_HEADER).
typedef struct {
  UINT16 Signature;
  UINT16 Machine;
  // Only 8 bits, against 16 in the PE file header, so an image with more than 255 sections cannot
  // be described.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // With e_lfanew 0x80 and a 224-byte optional header, 0x80 + 248 = 0x178 bytes go, and file
  // offset 0x400 moves to 0x400 - 0x178 + 0x28 = 0x2B0. The 16-bit width caps the removed headers
  // at 0xFFFF bytes.
  UINT16 StrippedSize;
  // This RVA and BaseOfCode keep their PE values, so they still count from the start of the
  // original image and not from this header.
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2]; // base relocations, debug
} EFI_TE_IMAGE_HEADER;
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine) == 2);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// ---- PEI dependency expression opcodes (PI Vol 1, 3.2) ----
#define EFI_DEP_BEFORE 0x00u
#define EFI_DEP_AFTER 0x01u
// A 16-byte GUID follows the opcode, so a parser advances 17 bytes here but one byte for an
// operator such as AND. PUSH, PUSH, AND, END with their two GUIDs take 17 + 17 + 1 + 1 = 36 bytes.
#define EFI_DEP_PUSH 0x02u
#define EFI_DEP_AND 0x03u
#define EFI_DEP_OR 0x04u
#define EFI_DEP_NOT 0x05u
#define EFI_DEP_TRUE 0x06u
#define EFI_DEP_FALSE 0x07u
#define EFI_DEP_END 0x08u
#define EFI_DEP_SOR 0x09u
