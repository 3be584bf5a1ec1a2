// Base types, status codes, GUIDs, boot modes and memory types of the PI/UEFI
// standards, for the IA32 layout.
//
// The firmware target aligns 64-bit integers to 8 bytes, Linux -m32 to 4; the
// aligned typedefs make every build lay out PI structures as IA32 firmware does.
#pragma once

#define EFIAPI __attribute__((cdecl))
#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64 __attribute__((aligned(8)));
typedef long long INT64 __attribute__((aligned(8)));
typedef unsigned int UINTN;
typedef int INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void *) == 4, "fvshadow builds for IA32 only");
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");
static_assert(sizeof(UINT64) == 8 && alignof(UINT64) == 8, "UINT64 is 8-byte aligned");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL // host code may have it from the C library
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// A status is an error when its top bit is set.
#define EFI_ERROR_BIT 0x80000000u
#define ENCODE_ERROR(Code) ((EFI_STATUS)(EFI_ERROR_BIT | (Code)))
#define EFI_ERROR(Status) (((EFI_STATUS)(Status)&EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)

// UEFI 2.x, Appendix A: 128-bit GUID, compared over all 16 bytes.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16);

// PI Vol 1, 4.3: boot modes.
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00u
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01u
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02u
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03u
#define BOOT_WITH_DEFAULT_SETTINGS 0x04u
#define BOOT_ON_S4_RESUME 0x05u
#define BOOT_ON_S5_RESUME 0x06u
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07u
#define BOOT_ON_S2_RESUME 0x10u
#define BOOT_ON_S3_RESUME 0x11u
#define BOOT_ON_FLASH_UPDATE 0x12u
#define BOOT_IN_RECOVERY_MODE 0x20u

// UEFI 2.x, 7.2: memory types (a 32-bit field wherever it is stored).
typedef UINT32 EFI_MEMORY_TYPE;
#define EfiReservedMemoryType 0u
#define EfiLoaderCode 1u
#define EfiLoaderData 2u
#define EfiBootServicesCode 3u
#define EfiBootServicesData 4u
#define EfiRuntimeServicesCode 5u
#define EfiRuntimeServicesData 6u
#define EfiConventionalMemory 7u
#define EfiUnusableMemory 8u
#define EfiACPIReclaimMemory 9u
#define EfiACPIMemoryNVS 10u
#define EfiMemoryMappedIO 11u
#define EfiMemoryMappedIOPortSpace 12u
#define EfiPalCode 13u
#define EfiPersistentMemory 14u

#define EFI_PAGE_SIZE 0x1000u
#define EFI_PAGE_SHIFT 12u

// UEFI 2.x, 4.2: table header that opens the PEI services table.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Offset of a member without <cstddef>; usable in static_asserts.
#define PI_OFFSET_OF(Type, Member) __builtin_offsetof(Type, Member)
