// Digests of the RAM copies: taken when a copy is made or refreshed, checked
// before a later boot runs from it.
//
// The copies and the saved page lie in EfiRuntimeServicesData, which the OS
// can write. The digests kept beside the saved record catch accidents; the
// variable "HobRomImageDigest", which the platform writes and locks before
// the OS runs, lets them stand against a deliberate change as well.
#pragma once
#include "module/digest/FvDigest.h"
#include "module/record/RomImageBook.h"
#include "pi/PiPei.h"

// PCD token: non-zero when the platform stores and locks "HobRomImageDigest"
// on every boot that makes or refreshes copies. A missing variable then
// means the copies cannot be trusted.
#define PCD_TOKEN_DIGEST_VARIABLE_LOCKED 6u

#pragma pack(push, 1)

// One copy as the platform saw it before the OS ran.
typedef struct {
  UINT32 FvBase;  // the saved record's Fv entry: flash address,
  UINT32 FvSize;  // size,
  UINT32 RamBase; // and RAM copy
  UINT32 Reserved0C;
  SHA256_DIGEST Digest; // of the copy, as the module takes it
} ROM_IMAGE_DIGEST_ENTRY;

// The content of "HobRomImageDigest" (vendor gHobRomImageDigestVariableGuid):
// exactly this many bytes, for the saved page at SaveAddress.
typedef struct {
  UINT64 SaveAddress;
  UINT8 FvCount; // entries in use, the saved record's FvCount
  UINT8 Reserved09[7];
  ROM_IMAGE_DIGEST_ENTRY Fv[ROM_IMAGE_MAX_FVS];
} ROM_IMAGE_DIGEST_VARIABLE;

#pragma pack(pop)

static_assert(sizeof(ROM_IMAGE_DIGEST_ENTRY) == 48);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_ENTRY, FvBase) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_ENTRY, FvSize) == 0x04);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_ENTRY, RamBase) == 0x08);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_ENTRY, Digest) == 0x10);
static_assert(sizeof(ROM_IMAGE_DIGEST_VARIABLE) == 0x190);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_VARIABLE, SaveAddress) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_VARIABLE, FvCount) == 0x08);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_VARIABLE, Fv) == 0x10);

// The digest of the RAM copy of Entry, FvSize bytes from RamBase, as
// DigestFvBytes takes it; FALSE when the copy can match none. The caller has
// made sure that span lies in memory this boot may read.
[[nodiscard]] BOOLEAN DigestFvCopy(CONST ROM_IMAGE_FV_ENTRY *Entry, SHA256_DIGEST *Digest);

// Stores in Book the digest of every copy of Record whose bit (1 << index)
// is set in FvMask. No Book (NULL): nothing.
VOID TakeCopyDigests(CONST HOB_ROM_IMAGE *Record, ROM_IMAGE_BOOK *Book, UINT32 FvMask);

// TRUE when every copy that Saved lists hashes to its digest in Book (entry i for Fv[i]) and, when
// the variable is there, to the variable's entry for it. The variable must then name the saved page
// (SavedAddress), hold Saved's FvCount and describe each Fv entry by the same
// FvBase, FvSize and RamBase. A variable that cannot be read in full, or a
// missing one when the platform declares it locked
// (PCD_TOKEN_DIGEST_VARIABLE_LOCKED), fails the check. Saved must have passed
// CheckSavedCopy: its counts fit the arrays and every copy lies in system
// memory.
[[nodiscard]] BOOLEAN CopiesMatchDigests(CONST EFI_PEI_SERVICES **PeiServices,
                                         CONST HOB_ROM_IMAGE *Saved, UINT64 SavedAddress,
                                         CONST ROM_IMAGE_BOOK *Book);
