// PE32 -> TE conversion, execute-in-place rebase and the image checks of the
// firmware build.
//
// Every input is untrusted: a PE or TE image that is truncated, points outside
// itself or cannot be expressed as asked is refused with te::Error, never read
// past its end. Refusals leave the caller's buffers unchanged.
#pragma once

#include "pi/PiTe.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace te {

enum class Fault {
  Malformed,             // truncated or inconsistent, or a reference out of bounds
  NotPe32,               // no MZ / PE signature, or not a PE32 optional header
  NotTe,                 // no "VZ" signature
  TooManySections,       // 256 or more: NumberOfSections is 8-bit in TE
  SubsystemTooLarge,     // 256 or more: Subsystem is 8-bit in TE
  StrippedSizeTooLarge,  // 64 KiB or more stripped before the first section: the field is 16-bit
  AlignmentMismatch,     // file alignment differs from section alignment
  NotExecuteInPlace,     // rebase: a section's file layout differs from its memory layout
  UnsupportedRelocation, // rebase: a base relocation other than HIGHLOW or ABSOLUTE
  AddressOutOfRange,     // rebase: the image would not lie inside 32-bit space
  NotPeim,               // FFS: not a file this packager can read, or no TE section
};

class Error : public std::runtime_error {
public:
  Error(Fault fault, const std::string &message) : std::runtime_error(message), fault_(fault) {}
  [[nodiscard]] Fault fault() const { return fault_; }

private:
  Fault fault_;
};

// A section as the TE image holds it; fileOffset is where its raw data starts
// in the TE file.
struct SectionInfo {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t fileOffset = 0;
  uint32_t characteristics = 0;
};

struct TeInfo {
  EFI_TE_IMAGE_HEADER header{};
  size_t size = 0; // whole TE file
  std::vector<SectionInfo> sections;
  // TE file offsets of the 32-bit words that HIGHLOW relocations patch.
  std::vector<uint32_t> highLowOffsets;
};

// Converts a PE32 image to TE: the headers up to the section table are
// replaced by EFI_TE_IMAGE_HEADER; the section table and the sections' raw
// data follow unchanged. The bytes between the table and the first section's
// data, and those past the last section's data, are dropped; StrippedSize
// counts every byte dropped before the first section.
// ImageBase is the PE's. Throws te::Error.
[[nodiscard]] std::vector<uint8_t> convertPeToTe(std::span<const uint8_t> pe);

// As above, then rebased for execution in place with the TE header at
// headerAddress (see rebaseTe).
[[nodiscard]] std::vector<uint8_t> convertPeToTe(std::span<const uint8_t> pe,
                                                 uint32_t xipHeaderAddress);

// The image base of a TE image whose header sits at headerAddress: memory
// address of RVA 0 when the image runs in place.
//   headerAddress - StrippedSize + sizeof(EFI_TE_IMAGE_HEADER)
// Throws AddressOutOfRange when that lies below 0.
[[nodiscard]] uint32_t xipImageBase(const EFI_TE_IMAGE_HEADER &header, uint32_t headerAddress);

// Rebases a TE image in place for execution in place with its header at
// headerAddress: every HIGHLOW word moves by the base delta, ImageBase becomes
// xipImageBase(). Needs every section laid out in the file as in memory (raw
// data at its RVA, no zero-filled tail) and the image, header included, inside
// 32-bit space (ending exactly at 4 GiB is fine). Throws te::Error, leaving
// the image unchanged.
void rebaseTe(std::span<uint8_t> te, uint32_t headerAddress);

// Parses and validates a TE image. Throws te::Error.
[[nodiscard]] TeInfo inspectTe(std::span<const uint8_t> te);

// Problems that keep a PE32 image from running in place from flash: writable
// sections and sections whose raw and virtual sizes differ. Empty when none.
// Throws te::Error for an image that is not a readable PE32.
[[nodiscard]] std::vector<std::string> checkExecuteInPlace(std::span<const uint8_t> pe);

// Rounds the virtual size of the base relocation section up to its raw size.
// The linker records the table's exact length as the section's virtual size;
// the bytes up to the raw size are zero padding, and the directory keeps the
// exact length. Only a discardable section holding exactly the relocation
// directory, with zero padding, is touched. Returns true when it changed the
// image. Throws te::Error.
bool padRelocSection(std::vector<uint8_t> &pe);

// Whole-file helpers; throw std::runtime_error naming the path.
[[nodiscard]] std::vector<uint8_t> readFile(const std::filesystem::path &path);
void writeFile(const std::filesystem::path &path, std::span<const uint8_t> bytes);

} // namespace te
