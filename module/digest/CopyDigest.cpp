// Taking and checking the digests of the RAM copies.
#include "module/digest/CopyDigest.h"
#include "module/Guids.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/foundation/PeiFoundation.h"
#include "module/policy/Policy.h"

namespace {

constexpr CHAR16 kHobRomImageDigestName[] = u"HobRomImageDigest";

enum DIGEST_VARIABLE_STATE : UINT8 { DigestVariableAbsent, DigestVariableRead, DigestVariableBad };

// Reads "HobRomImageDigest" into Variable. Absent only when the variable
// store says so; any other failure, or a size other than the layout's, is
// a bad variable.
DIGEST_VARIABLE_STATE ReadDigestVariable(CONST EFI_PEI_SERVICES **PeiServices,
                                         ROM_IMAGE_DIGEST_VARIABLE *Variable) {
  UINTN Size = sizeof(*Variable);
  EFI_STATUS Status = ReadPeiVariable(PeiServices, kHobRomImageDigestName,
                                      &gHobRomImageDigestVariableGuid, &Size, Variable);
  if (Status == EFI_NOT_FOUND) {
    return DigestVariableAbsent;
  }
  if (EFI_ERROR(Status) || Size != sizeof(*Variable)) {
    return DigestVariableBad;
  }
  return DigestVariableRead;
}

BOOLEAN IsDigestVariableLocked(VOID) {
  PCD_PPI *Pcd = GetPcdPpiPointer();
  return (BOOLEAN)(Pcd != NULL && Pcd->Get32 != NULL &&
                   Pcd->Get32(PCD_TOKEN_DIGEST_VARIABLE_LOCKED) != 0);
}

// TRUE when there is no variable and the platform does not declare one, or
// when the variable names the saved page and holds the digest of its record
// and book. Out of line, so that its buffer is off the stack while the copies
// are hashed.
[[gnu::noinline]] BOOLEAN VariableAgreesWithPage(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST HOB_ROM_IMAGE *Saved) {
  ROM_IMAGE_DIGEST_VARIABLE Variable;
  DIGEST_VARIABLE_STATE State = ReadDigestVariable(PeiServices, &Variable);
  if (State == DigestVariableAbsent) {
    return (BOOLEAN)!IsDigestVariableLocked();
  }
  if (State == DigestVariableBad || Variable.SaveAddress != (UINTN)Saved) {
    return FALSE;
  }
  SHA256_DIGEST Page;
  ComputeSha256(Saved, ROM_IMAGE_SAVED_SIZE, &Page);
  return Sha256Equal(&Page, &Variable.PageDigest);
}

} // namespace

BOOLEAN DigestFvCopy(CONST ROM_IMAGE_FV_ENTRY *Entry, SHA256_DIGEST *Digest) {
  return DigestFvBytes((CONST UINT8 *)(UINTN)Entry->RamBase, Entry->FvSize, Entry->UsedSize,
                       Digest);
}

VOID TakeCopyDigests(CONST HOB_ROM_IMAGE *Record, ROM_IMAGE_BOOK *Book, UINT32 FvMask) {
  if (Book == NULL) {
    return;
  }
  UINT32 Count = RomImageFvEntries(Record);
  for (UINT32 I = 0; I < Count; I++) {
    if ((FvMask & (1u << I)) != 0) {
      // A copy that can match no digest keeps whatever it got: it fails later.
      (VOID) DigestFvCopy(&Record->Fv[I], &Book->Fv[I].Digest);
    }
  }
}

BOOLEAN CopiesMatchDigests(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Saved) {
  if (Saved->FvCount > ROM_IMAGE_MAX_FVS) {
    return FALSE;
  }
  CONST ROM_IMAGE_BOOK *Book = RomImageBookAfter(Saved);
  // The variable first: a refusal there costs no hashing of copies. Once it
  // binds the page, a copy that matches the book is the copy the platform saw.
  if (!VariableAgreesWithPage(PeiServices, Saved)) {
    return FALSE;
  }
  // The first mismatch decides, so a failing check costs no more than a
  // passing one.
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    SHA256_DIGEST Digest;
    if (!DigestFvCopy(&Saved->Fv[I], &Digest) || !Sha256Equal(&Digest, &Book->Fv[I].Digest)) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID FingerprintFlashFv(CONST ROM_IMAGE_FV_ENTRY *Entry, SHA256_DIGEST *Digest) {
  CONST EFI_FIRMWARE_VOLUME_HEADER *Header =
      (CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Entry->FvBase;
  CONST UINT8 *Flash = (CONST UINT8 *)Header;
  SHA256_CONTEXT Context;
  StartSha256(&Context);
  UINT32 Span = FvHeaderSpan(Header); // inside FvSize, which ends below 4 GiB
  AddSha256(&Context, Flash, Span);
  for (UINT32 Offset = (Span + 7) & ~7u;
       SpanInRange32(Offset, sizeof(EFI_FFS_FILE_HEADER), 0, Entry->FvSize);) {
    CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)(Flash + Offset);
    AddSha256(&Context, File, sizeof(EFI_FFS_FILE_HEADER));
    UINT32 Occupied = (PiSize24(File->Size) + 7) & ~7u;
    if (Offset >= Entry->UsedSize || Occupied < sizeof(EFI_FFS_FILE_HEADER) ||
        Occupied > Entry->FvSize - Offset) {
      break;
    }
    Offset += Occupied;
  }
  FinishSha256(&Context, Digest);
}
