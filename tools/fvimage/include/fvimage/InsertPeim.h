// Putting a PEIM into a flash image whose PEI FV lies compressed inside it, as
// in the OVMF IA32 images: the image's FV holds an FV image file whose one
// GUID-defined section is LZMA "alone" data (a 13-byte header: properties,
// dictionary size, 64-bit uncompressed size; then the raw stream); unpacked, it
// is a sequence of sections whose first FV image section is the PEI FV, which
// the firmware copies to RAM and runs from there.
//
// insertPeim unpacks that section, adds the FFS file to the PEI FV's free space
// rebased to run in place where the FV runs, optionally lists it in the PEI
// apriori file and adds a ROM layout file, packs the section again and
// rewrites the FV image file with its sizes and checksums. It checks the
// result by unpacking it again. Everything else in the image stays byte for
// byte as it was. Every input is untrusted: what cannot be followed or would
// not fit is refused with std::runtime_error, and nothing is written.
#pragma once

#include "pi/PiFirmwareVolume.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fvimage {

// GUID of the LZMA GUID-defined section: EE4E5898-3914-4259-9D6E-DC7BD79403CF.
inline constexpr EFI_GUID gLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// Name of the PEI apriori file: 1B45CC0A-156A-428A-AF62-49864DA0E6E6.
inline constexpr EFI_GUID gPeiAprioriFileGuid = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};

// The 13-byte header's first five bytes: lc/lp/pb packed as (pb * 5 + lp) * 9
// + lc, and the dictionary size.
struct LzmaProperties {
  uint8_t lcLpPb = 0x5D;
  uint32_t dictionarySize = 1u << 23;
};

// Decodes LZMA "alone" data whose header states the uncompressed size. Refuses
// an unknown size, a size above maxSize, a stream that ends early or holds
// more than the header says.
[[nodiscard]] std::vector<uint8_t> lzmaUnpack(std::span<const uint8_t> stream,
                                              LzmaProperties *properties = nullptr,
                                              uint64_t maxSize = 256u << 20);
// Encodes with the given lc/lp/pb and the match finder of preset 0..9, with
// the size in the header and no end marker (what firmware decoders expect).
[[nodiscard]] std::vector<uint8_t> lzmaPack(std::span<const uint8_t> data,
                                            const LzmaProperties &properties, uint32_t preset);

// Where the compressed PEI FV lies in an image.
struct CompressedPeiFv {
  uint32_t fileOffset = 0;    // the FV image file, from the image start
  uint32_t fileSize = 0;      // its 24-bit Size
  uint32_t roomEnd = 0;       // the file may grow up to here: the next file or the FV end
  uint32_t sectionOffset = 0; // the LZMA section, from the image start
  uint32_t sectionSize = 0;
  LzmaProperties properties;
  std::vector<uint8_t> unpacked; // the section's data, decoded
  uint32_t peiOffset = 0;        // the PEI FV inside `unpacked`
  uint32_t peiLength = 0;
};

// Finds and unpacks the first LZMA-compressed FV image file of the image's
// FVs and the first FV image section inside it. Throws std::runtime_error.
[[nodiscard]] CompressedPeiFv findCompressedPeiFv(const std::vector<uint8_t> &image);

struct InsertOptions {
  std::vector<uint8_t> peim; // the FFS file (a PEIM with a TE section)
  // Address the PEI FV runs at (OVMF IA32 copies it to 0x820000).
  uint32_t fvAddress = 0x820000;
  bool apriori = false; // list the PEIM last in the PEI apriori file
  // A description's `romLayout` (see FvImage.h): a ROM_LAYOUT file goes into
  // the PEI FV after the PEIM. Its areas may name the volume "pei".
  std::optional<nlohmann::json> romLayout;
  uint32_t lzmaPreset = 6;
};

struct InsertResult {
  std::vector<uint8_t> image;
  std::vector<uint8_t> peiFv; // the PEI FV as the image now holds it
  uint32_t peimOffset = 0;    // the PEIM's file header, from the PEI FV start
  uint32_t peimSize = 0;
  uint32_t imageBase = 0;       // the TE image's ImageBase after the rebase
  uint32_t romLayoutOffset = 0; // the ROM layout file, 0 when none
  uint32_t aprioriCount = 0;    // entries of the apriori file, 0 when not changed
  uint32_t compressedSize = 0;  // of the LZMA data, before and after
  uint32_t oldCompressedSize = 0;
};

// Throws std::runtime_error saying what it refused.
[[nodiscard]] InsertResult insertPeim(const std::vector<uint8_t> &image,
                                      const InsertOptions &options);

} // namespace fvimage
