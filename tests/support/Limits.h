// The limits of the record and of the PEI core's data, written out here
// rather than taken from the module's headers: a test that expected the
// module's own constant would follow it when it is wrong.
#pragma once

namespace testsupport {

inline constexpr unsigned kRecordSize = 0x188;     // HOB_ROM_IMAGE, header included
inline constexpr unsigned kMaxFvs = 8;             // Fv entries of the record
inline constexpr unsigned kMaxFiles = 16;          // File entries
inline constexpr unsigned kMaxFv2s = 4;            // Fv2 entries
inline constexpr unsigned kCoreFvScanLimit = 12;   // core FV table entries any scan looks at
inline constexpr unsigned kCoreFvFileHandles = 64; // handles and states per core FV entry

} // namespace testsupport
