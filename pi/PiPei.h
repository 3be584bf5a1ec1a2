// PEI services table, PPI and notify descriptors, PI Vol 1, chapters 4 and 6.
#pragma once
#include "PiFirmwareVolume.h"
#include "PiHob.h"
#include "PiTypes.h"

// Declared ahead because the service types below take a pointer to the table that holds them.
// Callers hold a pointer to the table pointer and pass it back on each such call, as in
// (*PeiServices)->GetHobList(PeiServices, ...).
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef VOID *EFI_PEI_FV_HANDLE;
// Opaque to a PEIM, but the re-pointing and the saved-copy checks rely on the core's file handles
// being the addresses of EFI_FFS_FILE_HEADERs: they add a delta to them or read the header there.
typedef VOID *EFI_PEI_FILE_HANDLE;

// ---- Descriptors (PI Vol 1, 6.3.x) ----
#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
// A callback notification runs during the install of the PPI it waits for; a dispatch notification
// is held until control is back in the PEI dispatcher.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
// Mask of both notify kinds, 0x20 | 0x40, for telling a notify descriptor from a PPI descriptor.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
// Set on the last real descriptor, not on an extra one after it. Without it the core reads past
// the end of the list.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

// The core keeps pointers to installed descriptors instead of copying them, so a descriptor, its
// GUID and its interface must stay in place after the install call returns. Three 4-byte fields
// give the 12 bytes asserted below, which holds in a 32-bit build only.
typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;
// Ppi is the interface that triggered the notification. PeiServices has no CONST here, unlike in
// the services themselves, so a handler needs a cast or a matching parameter to pass it on.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);
// Flags and Guid lie where EFI_PEI_PPI_DESCRIPTOR has them, so Flags can be read first to decide
// what the third field is.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(PI_OFFSET_OF(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

// The file handle comes first and the services second, the reverse of the order most services use.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

// ---- PEI services (PI Vol 1, 4.x), every slot in PI order ----
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the interfaces with the same GUID, and an error marks the end,
// which is how RepointFvHobsAndPpis visits them all. PpiDescriptor is optional and may be NULL.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);
// Hands out the list through HobList. Callers here set their pointer to NULL first and ignore the
// status, so a failed call shows up as a NULL list.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
// Length includes the generic HOB header and is 16 bits wide, so one HOB stays below 64 KiB.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both input and output: NULL starts at the first file of the volume, and a handle
// from an earlier call continues after that file.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
// Only announces the memory; the core moves its stack and data there after the calling PEIM has
// returned, so the caller still runs on temporary RAM.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
// Pages counts 4 KiB units, not bytes, and the address comes back as 64 bits even though pointers
// are 32 bits here.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);
// Takes no services pointer and returns no status, so a bad range cannot be reported. Source lacks
// CONST, so copying from constant data needs a cast.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       UINT32 Type, UINT32 Value, UINT32 Instance,
                                                       CONST EFI_GUID *CallerId, CONST VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName,
                                                     CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
// The information structure is passed as VOID, so the compiler cannot check it: the caller must
// supply the structure that belongs to the slot, which differs between FfsGetFileInfo and
// FfsGetFileInfo2.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                      VOID *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        VOID *VolumeInfo);
// Asks the core to run the PEIM again from permanent memory, so the entry point of a registered
// PEIM runs twice and has to tell the two passes apart.
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(
    CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                       VOID *FileInfo);
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus,
                                            UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

// Little-endian text: the lowest byte 0x50 is 'P' and the highest 0x56 is 'V'.
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ull // "PEI SERV"

// A binary interface with the PEI core: the position of a slot is its meaning, so none may be
// removed, reordered or widened, even if unused. After the 0x18-byte header, slot n lies at 0x18 +
// 4 * n: LocatePpi is slot 2 at 0x20, FreePages slot 27 at 0x84.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This slot and the next hold pointers to interfaces, not functions. VOID pointers keep the
  // later slots at their offsets without declaring those interfaces.
  VOID *CpuIo;
  VOID *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  // The last slot: a core whose table header reports a size below 0x88 does not provide it, so the
  // size must be checked before calling where such a core is possible.
  EFI_PEI_FREE_PAGES FreePages;
};
// A wrong offset would compile cleanly and call a different service, so the asserts pin slots
// throughout the table and its total size.
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, AllocatePages) == 0x48);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, CopyMem) == 0x50);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, SetMem) == 0x54);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, CpuIo) == 0x60);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, FfsFindFileByName) == 0x68);
static_assert(PI_OFFSET_OF(EFI_PEI_SERVICES, FreePages) == 0x84);
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);

// ---- PPIs ----

// PI Vol 1, 9.x: read-only variable access.
typedef struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI EFI_PEI_READ_ONLY_VARIABLE2_PPI;
// DataSize is the buffer capacity on input and the data size on output. A buffer that is too small
// gives EFI_BUFFER_TOO_SMALL with the needed size, which allows a second call with a larger one.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  CONST CHAR16 *VariableName,
                                                  CONST EFI_GUID *VariableGuid, UINT32 *Attributes,
                                                  UINTN *DataSize, VOID *Data);
// Name and GUID are both input and output: the pair returned by one call is the starting point of
// the next, so neither may be changed between calls. VariableNameSize is in bytes, not characters.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize, CHAR16 *VariableName,
    EFI_GUID *VariableGuid);
struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);

// PI Vol 3, 4.x: a firmware volume made known to the PEI core.
typedef struct {
  EFI_GUID FvFormat;
  // Start address of the volume. RepointFvHobsAndPpis replaces it with the RAM base when both this
  // and FvInfoSize match a copied FV; a moved address no longer matches the flash base, so a
  // second run leaves it alone.
  VOID *FvInfo;
  UINT32 FvInfoSize;
  // Both parent names are NULL for a volume that was not found inside a file of another volume.
  EFI_GUID *ParentFvName;
  EFI_GUID *ParentFileName;
} EFI_PEI_FIRMWARE_VOLUME_INFO_PPI;
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 0x20);
static_assert(PI_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfo) == 0x10);
static_assert(PI_OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfoSize) == 0x14);

// The platform's PCD PPI, read side. Get32 sits in the fourth slot.
typedef VOID(EFIAPI *PCD_PPI_SET_SKU)(UINTN SkuId);
// The getters return the value itself with no status, so a failure cannot be seen by the caller.
// The getter must match the size the token was declared with.
typedef UINT8(EFIAPI *PCD_PPI_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PPI_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PPI_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PPI_GET64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PPI_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PPI_GET_SIZE)(UINTN TokenNumber);
// Describes the start of an interface owned by the PCD driver, so it is for use through a located
// pointer, not for building an instance. Three 4-byte slots before Get32 put it at 0x0C, which the
// assert pins.
typedef struct {
  PCD_PPI_SET_SKU SetSku;
  PCD_PPI_GET8 Get8;
  PCD_PPI_GET16 Get16;
  PCD_PPI_GET32 Get32;
  PCD_PPI_GET64 Get64;
  PCD_PPI_GET_POINTER GetPtr;
  PCD_PPI_GET_BOOLEAN GetBool;
  PCD_PPI_GET_SIZE GetSize;
} PCD_PPI;
static_assert(PI_OFFSET_OF(PCD_PPI, Get32) == 0x0C);

// ---- PPI GUIDs ----
inline constexpr EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
// Signals the end of PEI, so a notification on it is a late chance to run code before the handover
// to DXE.
inline constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
// Finds EFI_PEI_FIRMWARE_VOLUME_INFO_PPI only. The INFO2 variant has its own GUID and one more
// field, so a LocatePpi loop on this GUID does not return it.
inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfoPpiGuid = {
    0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
inline constexpr EFI_GUID gPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
