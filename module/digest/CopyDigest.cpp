// Taking and checking the digests of the RAM copies.
#include "module/digest/CopyDigest.h"
#include "module/Guids.h"
#include "module/policy/Policy.h"

namespace {

constexpr CHAR16 kHobRomImageDigestName[] = u"HobRomImageDigest";

enum DIGEST_VARIABLE_STATE : UINT8 { DigestVariableAbsent, DigestVariableRead, DigestVariableBad };

// Reads "HobRomImageDigest" into Variable. Absent only when the variable
// store says so; any other failure, or a size other than the layout's, is
// a bad variable.
DIGEST_VARIABLE_STATE ReadDigestVariable(CONST EFI_PEI_SERVICES **PeiServices,
                                         ROM_IMAGE_DIGEST_VARIABLE *Variable) {
  VOID *Ppi = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, &Ppi))) {
    return DigestVariableAbsent;
  }
  CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *)Ppi;
  UINTN Size = sizeof(*Variable);
  EFI_STATUS Status = Variables->GetVariable(
      Variables, kHobRomImageDigestName, &gHobRomImageDigestVariableGuid, NULL, &Size, Variable);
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

// The variable speaks for exactly the copies that Saved lists.
BOOLEAN DescribesSavedCopies(CONST ROM_IMAGE_DIGEST_VARIABLE *Variable, CONST HOB_ROM_IMAGE *Saved,
                             UINT64 SavedAddress) {
  if (Variable->SaveAddress != SavedAddress || Variable->FvCount != Saved->FvCount) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    CONST ROM_IMAGE_DIGEST_ENTRY *Entry = &Variable->Fv[I];
    CONST ROM_IMAGE_FV_ENTRY *Fv = &Saved->Fv[I];
    if (Entry->FvBase != Fv->FvBase || Entry->FvSize != Fv->FvSize ||
        Entry->RamBase != Fv->RamBase) {
      return FALSE;
    }
  }
  return TRUE;
}

// TRUE when there is no variable and the platform does not declare one, or
// when the variable speaks for exactly the copies Saved lists and holds the
// digests Book holds. Out of line, so that its buffer is off the stack while
// the copies are hashed.
[[gnu::noinline]] BOOLEAN VariableAgreesWithBook(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST HOB_ROM_IMAGE *Saved, UINT64 SavedAddress,
                                                 CONST ROM_IMAGE_BOOK *Book) {
  ROM_IMAGE_DIGEST_VARIABLE Variable;
  DIGEST_VARIABLE_STATE State = ReadDigestVariable(PeiServices, &Variable);
  if (State == DigestVariableAbsent) {
    return (BOOLEAN)!IsDigestVariableLocked();
  }
  if (State == DigestVariableBad || !DescribesSavedCopies(&Variable, Saved, SavedAddress)) {
    return FALSE;
  }
  for (UINT32 I = 0; I < Saved->FvCount; I++) {
    if (!Sha256Equal(&Variable.Fv[I].Digest, &Book->Fv[I].Digest)) {
      return FALSE;
    }
  }
  return TRUE;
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

BOOLEAN CopiesMatchDigests(CONST EFI_PEI_SERVICES **PeiServices, CONST HOB_ROM_IMAGE *Saved,
                           UINT64 SavedAddress, CONST ROM_IMAGE_BOOK *Book) {
  if (Saved->FvCount > ROM_IMAGE_MAX_FVS) {
    return FALSE;
  }
  // The variable first: a refusal there costs no hashing. Once it agrees
  // with the book, a copy that matches the book matches the variable too.
  if (!VariableAgreesWithBook(PeiServices, Saved, SavedAddress, Book)) {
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
