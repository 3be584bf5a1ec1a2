#include "module/foundation/PeiFoundation.h"
#include "module/platform/Platform.h"

EFI_STATUS FindNextHobByType(UINT16 Type, VOID **Hob) {
  if (Hob == NULL || *Hob == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HOB_GENERIC_HEADER *Current = (EFI_HOB_GENERIC_HEADER *)*Hob;
  for (;;) {
    // A HOB shorter than its header cannot be stepped over: the list ends.
    if (Current->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Current->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_NOT_FOUND;
    }
    // Stepping before the type test means the HOB passed in is never matched itself, so a caller
    // can hand back the last match to get the next.
    Current = (EFI_HOB_GENERIC_HEADER *)((UINT8 *)Current + Current->HobLength);
    if (Current->HobType == Type) {
      *Hob = Current;
      return EFI_SUCCESS;
    }
  }
}

VOID *FindGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT32 MinLength) {
  VOID *Hob = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &Hob); // a failure leaves Hob NULL
  while (FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob) == EFI_SUCCESS) {
    CONST EFI_HOB_GUID_TYPE *Guid = (CONST EFI_HOB_GUID_TYPE *)Hob;
    if (Guid->Header.HobLength >= MinLength && GuidEqual(&Guid->Name, Name)) {
      return Hob;
    }
  }
  return NULL;
}

// Out of line: link-time inlining made the image larger.
[[gnu::noinline]] CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer(VOID) {
  return *(CONST EFI_PEI_SERVICES ***)(ReadIdtBase() - sizeof(UINT32));
}

BOOLEAN IsRamDescribedByHobs(CONST VOID *HobList, UINT64 Start, UINT64 Length, BOOLEAN WithPhit) {
  if (HobList == NULL) {
    return FALSE;
  }
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Phit = (CONST EFI_HOB_HANDOFF_INFO_TABLE *)HobList;
  // The length is checked before the memory fields are read, and the top must not lie below the
  // bottom, or the subtraction would wrap to a huge size.
  if (WithPhit && Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF &&
      Phit->Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) &&
      Phit->EfiMemoryTop >= Phit->EfiMemoryBottom &&
      SpanInRange(Start, Length, Phit->EfiMemoryBottom,
                  Phit->EfiMemoryTop - Phit->EfiMemoryBottom)) {
    return TRUE;
  }
  VOID *Hob = (VOID *)HobList;
  while (FindNextHobByType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, &Hob) == EFI_SUCCESS) {
    CONST EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (CONST EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    // Descriptors are not merged: a span crossing from one into its neighbour gives FALSE even
    // when both are system memory.
    if (Resource->Header.HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) &&
        Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
        SpanInRange(Start, Length, Resource->PhysicalStart, Resource->ResourceLength)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS ReadPeiVariable(CONST EFI_PEI_SERVICES **PeiServices, CONST CHAR16 *Name,
                           CONST EFI_GUID *Guid, UINTN *DataSize, VOID *Data) {
  VOID *Ppi = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, &Ppi)) ||
      Ppi == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *)Ppi;
  return Variables->GetVariable(Variables, Name, Guid, NULL, DataSize, Data);
}
