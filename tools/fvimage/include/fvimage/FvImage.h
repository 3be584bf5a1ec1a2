// Flash image builder and scanner: turns a JSON description of a flash part
// into bytes holding PI firmware volumes (FFS2), and walks the volumes and files
// of any image back out. It is the fixture factory of the tests and the
// simulator, so every knob that shapes a malformed image lives in the
// description, not in code.
//
// Description (numbers are integers or hex strings "0x..."):
//   base, size     flash address of the first byte (default: the image ends at
//                  4 GiB) and length (default: up to the last volume or blob)
//   volumes[]      id, offset, length (a multiple of 4 KiB)
//     alignment    log2 written into EFI_FVB2_ALIGNMENT; default: the largest
//                  file dataAlignment, at least 3. The offset must honour it.
//     extHeader    { fvName }: extension header right after the block map
//     erasePolarity 0 | 1 (default 1)
//     raw overrides for malformed volumes: fvLength, headerLength, signature,
//                  extHeaderSize, headerChecksum, attributes
//     files[]      in order, each 8-byte aligned; one that does not fit is an
//                  error. An entry is { gap: N } (N erased bytes),
//                  { raw: "hex" } (bytes as given), { ffs: path } (a prebuilt
//                  FFS file, placed as its alignment attributes ask; takes
//                  atEnd, and xip: true rebases the TE image of a PEIM file to
//                  run in place where it lands), or a file built from:
//       type       PI file-type name (RAW, FREEFORM, SEC_CORE, PEI_CORE, PEIM,
//                  DRIVER, PAD, ...), a number, or ROM_LAYOUT (the RAW file
//                  gRomLayoutFileGuid: 20 zero bytes, then the "ROML" block)
//       name       GUID; optional for PAD
//       bodySize | body (hex)   content; generated bodies depend on name only.
//                  Types that carry sections get it in one EFI_SECTION_RAW
//                  ("sections": false/true overrides); RAW and PAD are bare.
//       checksum   true: FFS_ATTRIB_CHECKSUM with a valid file checksum,
//                  otherwise the file checksum is 0xAA
//       dataAlignment  bytes; the data right after the file header lands on
//                  that boundary relative to the FV start (a pad file is put
//                  in front as needed), and the attribute bits say so. This
//                  is what FFS_ATTRIB_DATA_ALIGNMENT states and FV parsers
//                  check; in a section file the first section's content
//                  starts 4 bytes later and is not aligned by this.
//       atEnd      true: the file goes as high in the FV as it can (a volume
//                  top file), pad files fill the space below it
//       state      valid | deleted | construction | headerValid | invalid |
//                  markedForUpdate | raw number (the stored byte)
//       raw overrides: size (24-bit Size), attributes, headerChecksum,
//                  fileChecksum
//   romLayout      headerWord, descriptorSize (default 40), areaCount override,
//                  volume (gets a ROM_LAYOUT file appended unless it has one)
//     areas[]      volume (address and size from it) | address + size |
//                  offset (from the image's base) + size;
//                  type, attributes; overrides addressHigh, size
//   blobs[]        { id, offset, file, sourceOffset, length }: bytes of an
//                  existing file copied in place; FVs found in it are listed
//                  as volumes (id, or id#N when it holds several)
// Bytes that no volume or blob covers are erased (0xFF). Volumes and blobs
// must lie inside the image and must not overlap. Unknown keys are errors;
// keys starting with '_' are comments.
#pragma once

#include "pi/PiFirmwareVolume.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace fvimage {

// One FFS file, pad files included.
struct FileInfo {
  std::string id;         // name GUID as text; "" when all bytes are 0x00 or 0xFF
  EFI_GUID name{};        // header Name
  uint8_t type = 0;       // header Type (EFI_FV_FILETYPE_*)
  uint32_t offset = 0;    // header start, from the image start
  uint32_t size = 0;      // header 24-bit Size (whole file, header included)
  uint8_t state = 0;      // header State byte as stored
  bool pad = false;       // type is EFI_FV_FILETYPE_FFS_PAD
  uint8_t attributes = 0; // header Attributes
  // Start of the file's data from the image start: after the file header,
  // and for types that carry sections (FREEFORM .. MM_CORE_STANDALONE)
  // after the first section header.
  uint32_t dataOffset = 0;
};

// One firmware volume.
struct VolumeInfo {
  std::string id;      // description id; for scanned volumes the FvName as text or ""
  uint32_t offset = 0; // FV header start, from the image start
  uint32_t length = 0; // FvLength (low 32 bits)
  uint32_t headerLength = 0;
  uint32_t attributes = 0;
  uint32_t extHeaderOffset = 0; // from the FV start, 0 when absent
  bool erasePolarity = true;
  EFI_GUID fileSystem{}; // FileSystemGuid; files are walked for FFS2 and FFS3 only
  // End of the last file (by its 24-bit Size), from the FV start; the header
  // end (ext header included) when the FV holds no files.
  uint32_t usedSize = 0;
  std::vector<FileInfo> files;
  // Irregularities a scan met (bad checksum, file overrunning the FV ...).
  // Empty for every volume the builder produces from a regular description.
  std::vector<std::string> problems;
};

struct Image {
  uint32_t base = 0; // flash address of bytes[0]
  std::vector<uint8_t> bytes;
  std::vector<VolumeInfo> volumes; // in description order

  // Lookups by description id / file name; nullptr when absent. A name that
  // occurs more than once gives its first file in volume order (the
  // description order of volumes, then FVs found in blobs).
  [[nodiscard]] const VolumeInfo *volume(const std::string &id) const;
  [[nodiscard]] const FileInfo *file(const EFI_GUID &name) const;
};

// Builds an image. Relative paths in the description are taken from baseDir.
// Throws std::runtime_error naming the offending key on a bad description.
[[nodiscard]] Image build(const nlohmann::json &description,
                          const std::filesystem::path &baseDir = {});
// Reads a JSON description from a file and builds it (baseDir = its directory).
[[nodiscard]] Image buildFile(const std::filesystem::path &descriptionPath);

// Finds FVs ("_FVH" at +0x28 on any 8-byte boundary, plausible FvLength and
// HeaderLength) and walks their files. Never reads outside `bytes`, never
// throws on malformed content: what it cannot follow lands in `problems`.
// Volumes found are not searched again for nested FVs.
[[nodiscard]] std::vector<VolumeInfo> scan(const std::vector<uint8_t> &bytes);

// Human-readable listing: one line per FV and one per file, addresses as
// base + offset.
[[nodiscard]] std::string list(const std::vector<uint8_t> &bytes, uint32_t base = 0);
[[nodiscard]] std::string list(const Image &image);

// GUID text in registry format, "8C8CE578-8A3D-4F1C-9935-896185C32DD3".
// parseGuid accepts optional braces and either case; throws std::runtime_error.
[[nodiscard]] EFI_GUID parseGuid(const std::string &text);
[[nodiscard]] std::string formatGuid(const EFI_GUID &guid);
[[nodiscard]] bool sameGuid(const EFI_GUID &a, const EFI_GUID &b);

// "0x" and upper-case hex digits, at least width of them.
[[nodiscard]] std::string hex(uint64_t value, int width = 0);

// printf into a string as long as the text needs; throws std::runtime_error
// when the arguments cannot be formatted.
[[nodiscard, gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...);

// PI name of a file type ("PEIM", "PAD" ...), or "0xNN" for others.
[[nodiscard]] std::string fileTypeName(uint8_t type);

// Deterministic content of a generated file body: the same name and size give
// the same bytes on every build.
[[nodiscard]] std::vector<uint8_t> generatedBody(const EFI_GUID &name, size_t size);

// ---- checksum helpers ----
// Value for EFI_FIRMWARE_VOLUME_HEADER.Checksum that makes the 16-bit sum of
// the first headerLength bytes zero (the stored Checksum field counts as 0).
[[nodiscard]] uint16_t fvHeaderChecksum(const uint8_t *header, size_t headerLength);
// True when the 16-bit words of the header sum to zero.
[[nodiscard]] bool fvHeaderChecksumValid(const uint8_t *header, size_t headerLength);
// Value for IntegrityCheck.Checksum.Header: makes the 8-bit sum of the 24-byte
// header zero with State and IntegrityCheck.Checksum.File taken as 0.
[[nodiscard]] uint8_t ffsHeaderChecksum(const EFI_FFS_FILE_HEADER &header);
[[nodiscard]] bool ffsHeaderChecksumValid(const EFI_FFS_FILE_HEADER &header);
// Value for IntegrityCheck.Checksum.File over the file data (after the header)
// when FFS_ATTRIB_CHECKSUM is set.
[[nodiscard]] uint8_t ffsFileChecksum(const uint8_t *data, size_t length);
// FFS_ATTRIB_DATA_ALIGNMENT(_2) bits for an alignment in bytes (a power of two
// up to 16 MiB; 1 to 8 give 0); throws std::runtime_error for anything else.
[[nodiscard]] uint8_t ffsAlignmentAttributes(uint32_t alignment);

// Alignment in bytes that FFS header attributes ask for (1 when none).
[[nodiscard]] uint32_t ffsAttributeAlignment(uint8_t attributes);

// Whole-file helpers for the CLI and tests; throw std::runtime_error.
[[nodiscard]] std::vector<uint8_t> readBinary(const std::filesystem::path &path);
void writeBinary(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

} // namespace fvimage
