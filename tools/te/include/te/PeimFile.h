// The module's FFS file: a PEIM holding a PEI dependency section (TRUE) and
// the TE image section, with valid header and file checksums.
#pragma once

#include "pi/PiFirmwareVolume.h"
#include "te/TeImage.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace te {

// File name of the module's PEIM.
inline constexpr EFI_GUID gFvShadowPeimFileGuid = {
    0x903B621E, 0xA564, 0x4911, {0xA5, 0x7C, 0xB3, 0x44, 0xBE, 0xD3, 0x0A, 0xA6}};

struct PeimFileOptions {
  EFI_GUID name = gFvShadowPeimFileGuid;
  // Erase polarity of the FV the file goes into: with 1 the State bits are
  // stored inverted.
  bool erasePolarity = true;
};

// Builds the PEIM file around a TE image:
//   EFI_FFS_FILE_HEADER (type PEIM, FFS_ATTRIB_CHECKSUM, state data valid)
//   EFI_SECTION_PEI_DEPEX { TRUE, END }, zero padding to 4 bytes
//   EFI_SECTION_TE        the image
// The TE image is validated first. Throws te::Error.
[[nodiscard]] std::vector<uint8_t> buildPeimFile(std::span<const uint8_t> teImage,
                                                 const PeimFileOptions &options = {});

// Offset of the TE header inside an FFS file (24-bit sizes only), found by
// walking its leaf sections. Throws te::Error (NotPeim) when there is none.
[[nodiscard]] size_t findTeInPeimFile(std::span<const uint8_t> ffs);

// Rebases the TE image of an FFS file for execution in place, the file header
// sitting at fileAddress, and renews the file checksum. Throws te::Error,
// leaving the file unchanged.
void rebasePeimFile(std::span<uint8_t> ffs, uint32_t fileAddress);

// Checksums of EFI_FFS_FILE_HEADER (PI Vol 3, 2.2.3): the header byte makes
// the 24 header bytes sum to 0 with State and the file byte taken as 0; the
// file byte makes the data after the header sum to 0.
[[nodiscard]] uint8_t ffsHeaderChecksum(const EFI_FFS_FILE_HEADER &header);
[[nodiscard]] uint8_t ffsDataChecksum(std::span<const uint8_t> data);

// "8C8CE578-8A3D-4F1C-9935-896185C32DD3"; parseGuid also takes braces and
// either case, and throws std::runtime_error on anything else.
[[nodiscard]] std::string formatGuid(const EFI_GUID &guid);
[[nodiscard]] EFI_GUID parseGuid(const std::string &text);

} // namespace te
