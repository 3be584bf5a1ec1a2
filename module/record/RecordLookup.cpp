#include "module/record/RecordLookup.h"
#include "module/Guids.h"
#include "module/foundation/PeiFoundation.h"

BOOLEAN HasRomImageName(CONST HOB_ROM_IMAGE *Record) {
  return GuidEqual(&Record->Header.Name, &gHobRomImageGuid);
}

HOB_ROM_IMAGE *FindRomImageHob(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Hob = NULL;
  (VOID)(*PeiServices)->GetHobList(PeiServices, &Hob); // a failure leaves Hob NULL
  while (FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob) == EFI_SUCCESS) {
    HOB_ROM_IMAGE *Record = (HOB_ROM_IMAGE *)Hob;
    // A HOB of that name from another component that cannot hold a whole
    // record is not the record: the callbacks read and write all 0x188 bytes.
    if (Record->Header.Header.HobLength >= sizeof(HOB_ROM_IMAGE) && HasRomImageName(Record)) {
      return Record;
    }
  }
  return NULL;
}
