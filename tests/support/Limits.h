// The limits of the record and of the PEI core's data, and the place of the
// ROM layout block, written out here rather than taken from the module's
// headers: a test that expected the module's own constant would follow it
// when it is wrong.
#pragma once

namespace testsupport {

inline constexpr unsigned kRecordSize = 0x188;     // HOB_ROM_IMAGE, header included
inline constexpr unsigned kMaxFvs = 8;             // Fv entries of the record
inline constexpr unsigned kMaxFiles = 16;          // File entries
inline constexpr unsigned kMaxFv2s = 4;            // Fv2 entries
inline constexpr unsigned kCoreFvScanLimit = 12;   // core FV table entries any scan looks at
inline constexpr unsigned kCoreFvFileHandles = 64; // handles and states per core FV entry
// The saved page's bytes that steer a boot: the record and the book after it.
inline constexpr unsigned kSavedSize = 0x188 + 0xA68;

// The "ROML" block: where it starts in its file, and its signature.
inline constexpr unsigned kRomLayoutBlockOffset = 0x2C;     // from the file header's start
inline constexpr unsigned kRomLayoutSignature = 0x4C4D4F52; // "ROML"

} // namespace testsupport
