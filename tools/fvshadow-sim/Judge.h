// Independent judgement of a boot: what it had to read from flash, whether
// its RAM copies are sound, and whether it wrote memory it does not own.
#pragma once

#include "Platform.h"

#include "fvimage/FvImage.h"
#include "module/record/RomImageRecord.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fvsim {

// The volume of the image whose header lies at fvBase in flash, or nullptr.
[[nodiscard]] const fvimage::VolumeInfo *
imageVolume(const std::vector<fvimage::VolumeInfo> &volumes, const LoadedPlatform &platform,
            uint32_t fvBase);
// The file's state, read with the volume's erase polarity, is data valid.
[[nodiscard]] bool fileValid(const fvimage::FileInfo &file, const fvimage::VolumeInfo &volume);

// What a boot of this course must read from flash (the report's
// flashBytesLowerBound), from the image and the record alone:
// - fresh: AreaCount x min(DescriptorSize, 40) bytes of "ROML" descriptors
//   when the layout comes from the image; UsedSize of each whole-copy FV the
//   record lists; for each file-by-file FV its header span (through the
//   extension header, if any) and, for each file starting below UsedSize, the
//   file rounded up to 8 bytes (clipped to UsedSize) when it is copied whole
//   (valid state, and neither the SEC core nor a PEIM in `dispatched`),
//   else its 24-byte header (pads, other states, the SEC core, dispatched
//   PEIMs);
// - reuse: the sizes of the refresh files the record lists;
// - any other course: 0.
// `dispatched` is the boot's list; a PEIM the core does not list is never on
// it, since the module cannot see it as dispatched.
[[nodiscard]] uint64_t flashLowerBound(const std::string &course, const HOB_ROM_IMAGE &record,
                                       const LoadedPlatform &platform,
                                       const std::vector<fvimage::VolumeInfo> &volumes,
                                       bool layoutFromImage,
                                       const std::vector<EFI_GUID> &dispatched);

// One row of the report's ramCopies: the entry's fields and `valid` (with a
// `problem` when it is not).
[[nodiscard]] nlohmann::json ramCopy(sim::Boot &boot, const ROM_IMAGE_FV_ENTRY &entry,
                                     const LoadedPlatform &platform,
                                     const std::vector<fvimage::VolumeInfo> &volumes,
                                     const std::vector<EFI_GUID> &dispatched);

// Bytes of permanent memory that changed during the boot outside every
// memory-allocation HOB's range, from the pages the boot's write audit saw
// written (sim::Memory::writtenPages) and their content before the boot.
[[nodiscard]] uint64_t unownedWrites(sim::Boot &boot);

// The digest check that a reuse or S3 boot makes of the copies the saved page
// at `page` lists, judged before the boot from memory and the variable
// "HobRomImageDigest" (`variable`, when it exists): {"match": bool,
// "against": what the digests came from, "variable": "absent" | "missing"
// (absent although the platform locks it) | "unusable" (another size or
// saved page) | "present", "pageDigest": with the variable present, whether
// the page's record and book match it ("match" | "differs"), else null,
// "fvs": [ { FvBase, RamBase, page: "match" | "differs" | ... } ]}.
[[nodiscard]] nlohmann::json digestCheck(const sim::Memory &memory, uint32_t page,
                                         const std::optional<std::vector<uint8_t>> &variable,
                                         bool variableLocked);

} // namespace fvsim
