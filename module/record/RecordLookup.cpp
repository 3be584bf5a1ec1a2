#include "module/record/RecordLookup.h"
#include "module/Guids.h"
#include "module/foundation/PeiFoundation.h"

BOOLEAN HasRomImageName(CONST HOB_ROM_IMAGE *Record) {
  return GuidEqual(&Record->Header.Name, &gHobRomImageGuid);
}

HOB_ROM_IMAGE *FindRomImageHob(CONST EFI_PEI_SERVICES **PeiServices) {
  // A HOB of that name from another component that cannot hold a whole
  // record is not the record: the callbacks read and write all 0x188 bytes.
  return (HOB_ROM_IMAGE *)FindGuidHob(PeiServices, &gHobRomImageGuid, sizeof(HOB_ROM_IMAGE));
}
