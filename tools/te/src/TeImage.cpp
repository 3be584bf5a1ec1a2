// Reading TE images and rebasing them for execution in place.
#include "te/TeImage.h"
#include "Bytes.h"

#include <algorithm>

namespace te {
namespace {

using detail::fits;
using detail::forEachRelocation;
using detail::hex;
using detail::readAt;

constexpr uint32_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);

// Entry i of sectionOffsets belongs to entry i of sections, so the two must grow together. The
// header and sections are copies, while bytes refers to the caller's buffer, which must outlive
// the view.
struct TeView {
  std::span<const uint8_t> bytes;
  EFI_TE_IMAGE_HEADER header{};
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;
  std::vector<uint32_t> sectionOffsets; // TE file offset of each section's raw data
  uint64_t imageEnd = 0;                // highest RVA any section reaches
};

uint32_t virtualExtent(const EFI_IMAGE_SECTION_HEADER &section) {
  return section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
}

// Checks the header, the section table and each section's raw data, so later code can use the
// stored offsets directly. Relocations and the debug directory are left to highLowOffsets and
// inspectTe.
TeView parseTe(std::span<const uint8_t> bytes) {
  TeView te;
  te.bytes = bytes;
  if (bytes.size() < kTeHeaderSize) {
    throw Error(Fault::NotTe, "too short for a TE header");
  }
  te.header = readAt<EFI_TE_IMAGE_HEADER>(bytes, 0, "TE header");
  if (te.header.Signature != EFI_TE_IMAGE_HEADER_SIGNATURE) {
    throw Error(Fault::NotTe, "no VZ signature");
  }
  if (te.header.NumberOfSections == 0) {
    throw Error(Fault::Malformed, "image has no sections");
  }
  uint64_t tableEnd =
      kTeHeaderSize + uint64_t{te.header.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (tableEnd > bytes.size()) {
    throw Error(Fault::Malformed, "section table lies outside the image");
  }
  // PE file offset F is at TE offset F - StrippedSize + 40.
  int64_t adjust = int64_t{kTeHeaderSize} - te.header.StrippedSize;
  for (uint32_t index = 0; index < te.header.NumberOfSections; index++) {
    auto section = readAt<EFI_IMAGE_SECTION_HEADER>(
        bytes, kTeHeaderSize + uint64_t{index} * sizeof(EFI_IMAGE_SECTION_HEADER),
        "section header");
    std::string name = detail::sectionName(section);
    // PointerToRawData still counts from the start of the PE file. With StrippedSize 0x178, a
    // pointer of 0x1000 becomes 0x1000 - 0x178 + 0x28 = 0xEB0. The arithmetic is signed because a
    // small pointer gives a negative result.
    int64_t offset = int64_t{section.PointerToRawData} + adjust;
    // Comparing with the end of the table first rejects negative offsets before the cast to
    // unsigned, and also raw data that would overlap the section headers.
    if (section.SizeOfRawData != 0 &&
        (offset < static_cast<int64_t>(tableEnd) ||
         !fits(static_cast<uint64_t>(offset), section.SizeOfRawData, bytes.size()))) {
      throw Error(Fault::Malformed, "raw data of section " + name + " lies outside the image");
    }
    // A maximum is taken because section order is not checked here, so the last section need not
    // be the highest.
    te.imageEnd = std::max<uint64_t>(te.imageEnd,
                                     uint64_t{section.VirtualAddress} +
                                         std::max(virtualExtent(section), section.SizeOfRawData));
    te.sections.push_back(section);
    // The 0 is only a placeholder that keeps the two vectors aligned. teOffsetOf never picks such
    // a section for a nonzero length, since no bytes back it.
    te.sectionOffsets.push_back(section.SizeOfRawData != 0 ? static_cast<uint32_t>(offset) : 0);
  }
  if (te.imageEnd > 0x100000000ull) {
    throw Error(Fault::Malformed, "sections pass 4 GiB");
  }
  return te;
}

// TE file offset of [rva, rva + length), inside one section's raw data.
uint32_t teOffsetOf(const TeView &te, uint64_t rva, uint32_t length, const char *what) {
  for (size_t index = 0; index < te.sections.size(); index++) {
    const auto &section = te.sections[index];
    // Limits the match to bytes that are both in the file and within the section's extent, the
    // same rule as the PE32 lookup.
    uint64_t backed = std::min(section.SizeOfRawData, virtualExtent(section));
    if (rva >= section.VirtualAddress && fits(rva - section.VirtualAddress, length, backed)) {
      return te.sectionOffsets[index] + static_cast<uint32_t>(rva - section.VirtualAddress);
    }
  }
  throw Error(Fault::Malformed,
              std::string(what) + " at RVA " + hex(rva) + " is not inside any section's data");
}

// TE offsets of every HIGHLOW word. With `strict`, any relocation type other
// than HIGHLOW and ABSOLUTE is refused (a rebase could not apply it).
std::vector<uint32_t> highLowOffsets(const TeView &te, bool strict) {
  std::vector<uint32_t> offsets;
  EFI_IMAGE_DATA_DIRECTORY dir = te.header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (dir.Size == 0) {
    return offsets;
  }
  uint32_t at = teOffsetOf(te, dir.VirtualAddress, dir.Size, "base relocation table");
  forEachRelocation(te.bytes, at, dir.Size, [&](uint32_t blockVirtualAddress, UINT16 value) {
    uint32_t type = value >> 12;
    if (type == EFI_IMAGE_REL_BASED_HIGHLOW) {
      // The RVA is passed as a 64-bit sum, so one beyond 4 GiB matches no section instead of
      // wrapping to a low address. All four bytes of the word must lie in the same section.
      offsets.push_back(
          teOffsetOf(te, uint64_t{blockVirtualAddress} + (value & 0xFFFu), 4, "relocated word"));
    } else if (strict && type != EFI_IMAGE_REL_BASED_ABSOLUTE) {
      throw Error(Fault::UnsupportedRelocation, "relocation type " + std::to_string(type) +
                                                    " in block " + hex(blockVirtualAddress) +
                                                    "; only HIGHLOW can be rebased");
    }
  });
  return offsets;
}

} // namespace

// Gives the base at which each RVA equals its place in flash, provided that file offsets equal
// RVAs. For a header at 0xFFF00024 with StrippedSize 0x178 it is 0xFFF00024 - 0x178 + 0x28 =
// 0xFFEFFED4. RVA 0x1000 is then 0xFFF00ED4, which is also the header address plus TE offset
// 0xEB0.
uint32_t xipImageBase(const EFI_TE_IMAGE_HEADER &header, uint32_t headerAddress) {
  int64_t base = int64_t{headerAddress} - header.StrippedSize + kTeHeaderSize;
  if (base < 0 || base > 0xFFFFFFFFLL) {
    throw Error(Fault::AddressOutOfRange, "a TE header at " + hex(headerAddress) +
                                              " puts the image base outside 32-bit space");
  }
  return static_cast<uint32_t>(base);
}

// Every check is made, and every relocation resolved, before the first byte is written, so a
// refused image stays unchanged.
void rebaseTe(std::span<uint8_t> bytes, uint32_t headerAddress) {
  TeView te = parseTe(bytes);
  for (const auto &section : te.sections) {
    // Without a loader to copy sections, each must already stand at its RVA, and its raw data must
    // cover its whole virtual extent.
    if (section.SizeOfRawData != 0 && (section.PointerToRawData != section.VirtualAddress ||
                                       virtualExtent(section) > section.SizeOfRawData)) {
      throw Error(Fault::NotExecuteInPlace, "section " + detail::sectionName(section) + " (RVA " +
                                                hex(section.VirtualAddress) + ", file offset " +
                                                hex(section.PointerToRawData) +
                                                ") is not laid out in the file as in memory");
    }
    // Such a section needs memory that the file does not provide. One with both sizes 0 is
    // accepted.
    if (section.SizeOfRawData == 0 && section.VirtualSize != 0) {
      throw Error(Fault::NotExecuteInPlace,
                  "section " + detail::sectionName(section) + " has no data in the file");
    }
  }
  if (te.header.ImageBase > 0xFFFFFFFFull) {
    throw Error(Fault::Malformed, "image base " + hex(te.header.ImageBase) + " is not 32-bit");
  }
  uint32_t newBase = xipImageBase(te.header, headerAddress);
  // Both sums are exclusive ends, so an image that stops exactly at 4 GiB is allowed.
  if (uint64_t{newBase} + te.imageEnd > 0x100000000ull ||
      uint64_t{headerAddress} + bytes.size() > 0x100000000ull) {
    throw Error(Fault::AddressOutOfRange,
                "a TE image at " + hex(headerAddress) + " would pass 4 GiB");
  }
  // Strict mode refuses types that the loop below could not apply. Collecting the offsets first
  // also means that patching cannot disturb the table while it is being walked.
  std::vector<uint32_t> offsets = highLowOffsets(te, true);

  // Unsigned wrap-around makes downward moves work too. From base 0x10000000 to 0x0FFF0000 the
  // delta is 0xFFFF0000, and the word 0x10001000 becomes 0x0FFF1000.
  uint32_t delta = newBase - static_cast<uint32_t>(te.header.ImageBase);
  for (uint32_t offset : offsets) {
    auto word = readAt<UINT32>(bytes, offset, "relocated word");
    detail::writeAt<UINT32>(bytes, offset, word + delta);
  }
  EFI_TE_IMAGE_HEADER header = te.header;
  // The new base must be recorded, because the next rebase computes its delta from it. Repeating a
  // rebase for the same address then gives a delta of 0.
  header.ImageBase = newBase;
  detail::writeAt(bytes, 0, header);
}

// Changes nothing in the image and throws if a part it reads is malformed, so buildPeimFile also
// calls it purely as a check.
TeInfo inspectTe(std::span<const uint8_t> bytes) {
  TeView te = parseTe(bytes);
  TeInfo info;
  info.header = te.header;
  info.size = bytes.size();
  for (size_t index = 0; index < te.sections.size(); index++) {
    const auto &section = te.sections[index];
    // The values are matched to the section's fields by position, so their order must follow the
    // declaration.
    info.sections.push_back({detail::sectionName(section), section.VirtualAddress,
                             section.VirtualSize, section.SizeOfRawData, te.sectionOffsets[index],
                             section.Characteristics});
  }
  // Not strict: an image with other relocation types can still be inspected, although rebaseTe
  // would refuse it.
  info.highLowOffsets = highLowOffsets(te, false);
  EFI_IMAGE_DATA_DIRECTORY debug = te.header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (debug.Size != 0) {
    (void)teOffsetOf(te, debug.VirtualAddress, debug.Size, "debug directory");
  }
  return info;
}

} // namespace te
