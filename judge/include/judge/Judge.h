// The judge: independent verdicts on a boot of the module, shared by
// fvshadow-sim, the fuzz rig and the benchmarks. Every verdict comes from
// what the simulator observed (its memory, HOB list, core data, audits and
// the calls it served) and from the flash image read by the image tools' own
// parser, never from the module's own claims or code.
//
// - the course a boot took (courseOf), one word each, with whether an S3
//   resume moved the core's table or the FV HOBs onto saved copies
//   (movedOntoSavedCopies);
// - what a course had to read from flash (flashLowerBound);
// - whether a RAM copy is a sound image of its flash FV (ramCopy), and
//   whether everything the boot points at names flash or a sound copy
//   (pointerProblems);
// - bytes of memory written outside what the boot reserved (unownedWrites);
// - the digest check a reuse or S3 boot makes (digestCheck);
// - what makes a reported boot unsound (soundnessProblems).
#pragma once

#include "fvimage/FvImage.h"
#include "module/record/RomImageRecord.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace judge {

// The flash image as the judge reads it: the address its first byte has in
// simulated memory, its bytes and its volumes (fvimage::scan of the bytes).
struct FlashImage {
  uint32_t base = 0;
  const std::vector<uint8_t> &bytes;
  const std::vector<fvimage::VolumeInfo> &volumes;
};

// The volume of the image whose header lies at fvBase in flash, or nullptr.
[[nodiscard]] const fvimage::VolumeInfo *imageVolume(const FlashImage &image, uint32_t fvBase);
// The file's state, read with the volume's erase polarity, is data valid.
[[nodiscard]] bool fileValid(const fvimage::FileInfo &file, const fvimage::VolumeInfo &volume);

// ---- the course ----

// The courses, in the words of docs/REPORT.md.
enum class Course { Nothing, Fresh, Reuse, S3, S3NoRecord, Failed };
[[nodiscard]] const char *courseName(Course course);

// What the judge needs to know of a boot to name its course.
struct CourseFacts {
  bool faulted = false;             // module code faulted
  bool memoryDiscoveredRan = false; // the module's memory-discovered callback ran
  EFI_STATUS memoryDiscovered = 0;  // what it returned
  EFI_BOOT_MODE modeAtMemoryDiscovered = BOOT_WITH_FULL_CONFIGURATION;
  std::optional<HOB_ROM_IMAGE> record; // the boot's "HobRomImage" HOB
  bool movedOntoSavedCopies = false;   // see movedOntoSavedCopies
};
// - failed: module code faulted; or a normal boot whose memory-discovered
//   callback failed or left no record, or a record with SaveAddress 0;
// - nothing: no memory-discovered callback ran, or recovery or flash-update
//   mode at memory discovery;
// - s3 / s3-no-record: an S3 resume that did / did not move anything onto
//   the saved copies;
// - reuse / fresh: the record's Reuse says which.
[[nodiscard]] Course courseOf(const CourseFacts &facts);

// The record the saved page at `page` holds, when the page lies in RAM
// (flash names no copy, wherever the simulator holds it).
[[nodiscard]] std::optional<HOB_ROM_IMAGE> savedRecord(const sim::Memory &memory, uint64_t page);
// Whether the core's FV table or an FV HOB names, outside flash, a RAM copy
// that `saved` lists as copied: what an S3 resume that runs on its saved
// copies does.
[[nodiscard]] bool movedOntoSavedCopies(sim::Boot &boot, const HOB_ROM_IMAGE &saved);

// ---- flash ----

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
[[nodiscard]] uint64_t flashLowerBound(Course course, const HOB_ROM_IMAGE &record,
                                       const FlashImage &image, bool layoutFromImage,
                                       const std::vector<EFI_GUID> &dispatched);

// ---- RAM copies and what points at them ----

// One row of the report's ramCopies: the entry's fields and `valid` (with a
// `problem` when it is not).
[[nodiscard]] nlohmann::json ramCopy(sim::Boot &boot, const ROM_IMAGE_FV_ENTRY &entry,
                                     const FlashImage &image,
                                     const std::vector<EFI_GUID> &dispatched);

// Every location the boot leaves (each core FV's FvHeader and FvHandle, FV
// HOBs, FV-info PPIs) names flash or a RAM copy one of `copies` describes
// that ramCopy accepts; every core handle, and the current FV's, names an
// intact file header: in flash one whose checksum holds inside its FV, in a
// copy the header flash has there. One line per breach.
[[nodiscard]] std::vector<std::string>
pointerProblems(sim::Boot &boot, const std::vector<ROM_IMAGE_FV_ENTRY> &copies,
                const FlashImage &image, const std::vector<EFI_GUID> &dispatched);

// ---- memory ----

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

// ---- a reported boot ----

// What makes a boot of fvshadow-sim's report unsound, independently of what
// the scenario expects: a failed course (unless `failureExpected`), a RAM
// copy the boot uses that is not a valid image of its flash FV, a write into
// memory the boot does not own, fewer flash bytes copied than the copies
// need. One line each.
[[nodiscard]] nlohmann::json soundnessProblems(const nlohmann::json &report, bool failureExpected);

} // namespace judge
