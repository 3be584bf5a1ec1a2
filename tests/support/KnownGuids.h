// Every GUID the module and its platform agree on, spelled from its text
// form: the published PI names and the names this platform defines. Tests
// take GUIDs from here rather than from the module's headers, so that a
// wrong byte in a header shows as a boot that does not find what it names.
#pragma once

#include "fvimage/FvImage.h"

namespace testsupport {

// Published by PI.
inline const EFI_GUID kMemoryDiscoveredPpi =
    fvimage::parseGuid("F894643D-C449-42D1-8EA8-85BDD8C65BDE");
inline const EFI_GUID kEndOfPeiSignalPpi =
    fvimage::parseGuid("605EA650-C65C-42E1-BA80-91A52AB618C6");
inline const EFI_GUID kReadOnlyVariable2Ppi =
    fvimage::parseGuid("2AB86EF5-ECB5-4134-B556-3854CA1FE1B4");
inline const EFI_GUID kFirmwareVolumeInfoPpi =
    fvimage::parseGuid("49EDB1C1-BF21-4761-BB12-EB0031AABB39");
inline const EFI_GUID kFirmwareFileSystem2 =
    fvimage::parseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline const EFI_GUID kFirmwareFileSystem3 =
    fvimage::parseGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
inline const EFI_GUID kPcdPpi = fvimage::parseGuid("06E81C58-4AD7-44BC-8390-F10265F72480");

// Defined by this platform.
inline const EFI_GUID kHobRomImage = fvimage::parseGuid("EE2F45D2-5BA4-441E-8A1D-AA22DFA3B6C5");
inline const EFI_GUID kHobRomImageVariable =
    fvimage::parseGuid("DDE1BC72-D45E-4209-AB85-14462D2F5074");
inline const EFI_GUID kHobRomImageDigestVariable =
    fvimage::parseGuid("6BD6C832-EE2F-4A58-813D-902FF4EFD51D");
inline const EFI_GUID kRomLayoutFile = fvimage::parseGuid("C91C3C17-FC74-46E5-BDBE-6F486A5A9F3C");
inline const EFI_GUID kRomLayoutHob = fvimage::parseGuid("00781CA1-5DE3-405F-ABB8-379C3C076984");
inline const EFI_GUID kCopyLimitPpi = fvimage::parseGuid("45B9618F-BAA1-421B-94F0-B9EBDD2BA177");
inline const EFI_GUID kSetupVariable = fvimage::parseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline const EFI_GUID kCoreViewHob = fvimage::parseGuid("49B792E9-A3CE-4EE4-8A58-7F7ED6852CAF");

} // namespace testsupport
