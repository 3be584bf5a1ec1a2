// Digests of the RAM copies: taken when a copy is made or refreshed, checked
// before a later boot runs from it.
//
// The copies and the saved page lie in EfiRuntimeServicesData, which the OS
// can write. The digests kept beside the saved record catch accidents; the
// variable "HobRomImageDigest", which the platform writes and locks before
// the OS runs, lets them stand against a deliberate change as well.
#pragma once
#include "module/digest/FvDigest.h"
#include "module/policy/Policy.h"
#include "module/record/RomImageBook.h"
#include "pi/PiPei.h"

#pragma pack(push, 1)

// The content of "HobRomImageDigest" (vendor gHobRomImageDigestVariableGuid):
// exactly this many bytes. The page digest binds every byte of the saved
// page that can steer a boot, the record and the book, and through the
// book's digests every copy.
typedef struct {
  UINT64 SaveAddress;       // the saved page it speaks for
  SHA256_DIGEST PageDigest; // of the page's first ROM_IMAGE_SAVED_SIZE bytes
} ROM_IMAGE_DIGEST_VARIABLE;

#pragma pack(pop)

static_assert(sizeof(ROM_IMAGE_DIGEST_VARIABLE) == 0x28);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_VARIABLE, SaveAddress) == 0x00);
static_assert(PI_OFFSET_OF(ROM_IMAGE_DIGEST_VARIABLE, PageDigest) == 0x08);

// The digest of the RAM copy of Entry, FvSize bytes from RamBase, as
// DigestFvBytes takes it; FALSE when the copy can match none. The caller has
// made sure that span lies in memory this boot may read.
[[nodiscard]] BOOLEAN DigestFvCopy(CONST ROM_IMAGE_FV_ENTRY *Entry, SHA256_DIGEST *Digest);

// Stores in Book the digest of every copy of Record whose bit (1 << index)
// is set in FvMask. No Book (NULL): nothing.
VOID TakeCopyDigests(CONST HOB_ROM_IMAGE *Record, ROM_IMAGE_BOOK *Book, UINT32 FvMask);

// The fingerprint of the FV of Entry where it lies in flash: SHA-256 over its
// header span (through the extension header) and the 24-byte header of each
// file of the used part, stepping from file to file by their sizes (pads
// included), and the header where the next file would start when it lies
// inside FvSize. The caller has made sure the
// FV lies in flash this boot may read and IsFvHeaderWellFormed accepts its
// header.
VOID FingerprintFlashFv(CONST ROM_IMAGE_FV_ENTRY *Entry, SHA256_DIGEST *Digest);

// TRUE when every copy that the saved page Saved lists hashes to its digest
// in the page's book (entry i for Fv[i]) and, when the variable is there,
// the variable names the page (its address) and holds the digest of its
// record and book as they are now. A variable that cannot be read in full, or a missing one when
// the platform declares it locked (PCD_TOKEN_DIGEST_VARIABLE_LOCKED), fails the check. Saved must
// have passed CheckSavedPage: its counts fit the arrays and every copy lies in system memory.
[[nodiscard]] BOOLEAN CopiesMatchDigests(CONST EFI_PEI_SERVICES **PeiServices,
                                         CONST HOB_ROM_IMAGE *Saved);
