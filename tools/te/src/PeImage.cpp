// Reading PE32 images: headers, section table, RVA mapping; conversion to TE
// and the execute-in-place checks.
#include "Bytes.h"
#include "te/TeImage.h"

#include <algorithm>
#include <fstream>

namespace te {
namespace {

using detail::fits;
using detail::forEachRelocation;
using detail::hex;
using detail::readAt;

// The parts of a PE32 image the conversion uses, all validated.
struct PeView {
  // A view, not a copy: the caller's buffer must outlive the PeView and must not be resized
  // meanwhile. The headers below are copies, so editing them does not change the image.
  std::span<const uint8_t> bytes;
  EFI_IMAGE_FILE_HEADER file{};
  EFI_IMAGE_OPTIONAL_HEADER32 optional{}; // fields past SizeOfOptionalHeader read as 0
  uint32_t sectionTable = 0;              // file offset; the TE StrippedSize
  uint32_t headersEnd = 0;                // end of the section table
  uint32_t dataEnd = 0;                   // end of the last section's raw data
  std::vector<EFI_IMAGE_SECTION_HEADER> sections;

  // A directory past the declared count reads as {0, 0}, which callers treat as absent by testing
  // Size. parsePe has limited the count to the length of the array, so the index stays in range.
  [[nodiscard]] EFI_IMAGE_DATA_DIRECTORY directory(uint32_t index) const {
    if (index >= optional.NumberOfRvaAndSizes) {
      return {0, 0};
    }
    return optional.DataDirectory[index];
  }
};

// A virtual size of 0 means that the raw size applies: VirtualSize 0 with SizeOfRawData 0x200
// gives 0x200.
uint32_t virtualExtent(const EFI_IMAGE_SECTION_HEADER &section) {
  return section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
}

// File offset of [rva, rva + length), which must lie in one section's raw data.
uint32_t fileOffsetOf(const PeView &pe, uint32_t rva, uint32_t length, const char *what) {
  for (const auto &section : pe.sections) {
    // Only bytes that are both stored in the file and part of the section count. With
    // VirtualAddress 0x1000, VirtualSize 0x180, SizeOfRawData 0x200 and PointerToRawData 0x400,
    // four bytes at RVA 0x1010 map to offset 0x410, while four bytes at 0x117E are refused because
    // 0x17E + 4 passes 0x180.
    uint64_t backed = std::min(section.SizeOfRawData, virtualExtent(section));
    // The first comparison must stay first: it keeps the subtraction from wrapping for an RVA
    // below the section.
    if (rva >= section.VirtualAddress && fits(rva - section.VirtualAddress, length, backed)) {
      return section.PointerToRawData + (rva - section.VirtualAddress);
    }
  }
  throw Error(Fault::Malformed,
              std::string(what) + " at RVA " + hex(rva) + " is not inside any section's data");
}

// Each field is checked before it is used to find the next one, so the order of the steps matters.
// Fault::NotPe32 marks input of another kind, Malformed marks inconsistent contents, and the other
// faults name a specific limit of the conversion. The padding and execute-in-place functions also
// start here, so they refuse images that cannot become TE too.
PeView parsePe(std::span<const uint8_t> bytes) {
  PeView pe;
  pe.bytes = bytes;
  if (bytes.size() < sizeof(EFI_IMAGE_DOS_HEADER)) {
    throw Error(Fault::NotPe32, "too short for a DOS header");
  }
  auto dos = readAt<EFI_IMAGE_DOS_HEADER>(bytes, 0, "DOS header");
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    throw Error(Fault::NotPe32, "no MZ signature");
  }
  uint64_t nt = dos.e_lfanew;
  if (!fits(nt, sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER), bytes.size())) {
    throw Error(Fault::Malformed, "PE header at " + hex(nt) + " lies outside the image");
  }
  if (readAt<UINT32>(bytes, nt, "PE signature") != EFI_IMAGE_NT_SIGNATURE) {
    throw Error(Fault::NotPe32, "no PE signature");
  }
  pe.file = readAt<EFI_IMAGE_FILE_HEADER>(bytes, nt + 4, "file header");

  uint64_t optionalAt = nt + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  uint32_t optionalSize = pe.file.SizeOfOptionalHeader;
  // Size of the optional header up to its data directories, 96 bytes for PE32. A header may end
  // after fewer than 16 directories, so the full structure size is not required.
  constexpr uint32_t kFixedPart = PI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  if (optionalSize < kFixedPart) {
    throw Error(Fault::NotPe32, "optional header of " + std::to_string(optionalSize) +
                                    " bytes is shorter than a PE32 one");
  }
  if (!fits(optionalAt, optionalSize, bytes.size())) {
    throw Error(Fault::Malformed, "optional header lies outside the image");
  }
  // Copies no more than the structure holds: a shorter header leaves the remaining fields at 0,
  // and a longer one is cut off. The section table is still located with the declared size.
  std::memcpy(&pe.optional, bytes.data() + optionalAt,
              std::min<size_t>(optionalSize, sizeof(pe.optional)));
  if (pe.optional.Magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    throw Error(Fault::NotPe32, "optional header magic " + hex(pe.optional.Magic) + " is not PE32");
  }
  // The count must fit both the array and the declared header. Sixteen directories need 96 + 16 *
  // 8 = 224 bytes, so an optional header of 0xE0 bytes just holds them.
  uint64_t directories = pe.optional.NumberOfRvaAndSizes;
  if (directories > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      kFixedPart + directories * sizeof(EFI_IMAGE_DATA_DIRECTORY) > optionalSize) {
    throw Error(Fault::Malformed,
                std::to_string(directories) + " data directories do not fit the optional header");
  }

  // What TE cannot hold.
  uint64_t sectionTable = optionalAt + optionalSize;
  // This check and the next two make the narrowing casts in convertPeToTe lossless: 8 bits for the
  // section count, 8 for the subsystem and 16 for StrippedSize.
  if (pe.file.NumberOfSections >= 256) {
    throw Error(Fault::TooManySections,
                std::to_string(pe.file.NumberOfSections) + " sections; TE holds at most 255");
  }
  if (pe.optional.Subsystem >= 256) {
    throw Error(Fault::SubsystemTooLarge,
                "subsystem " + std::to_string(pe.optional.Subsystem) + " does not fit TE's 8 bits");
  }
  if (sectionTable >= 0x10000) {
    throw Error(Fault::StrippedSizeTooLarge,
                "section table at " + hex(sectionTable) + "; TE strips at most 0xFFFF bytes");
  }
  // Equal alignments do not prove that file offsets match RVAs. rebaseTe checks that for each
  // section before it changes anything.
  if (pe.optional.FileAlignment != pe.optional.SectionAlignment) {
    throw Error(Fault::AlignmentMismatch, "file alignment " + hex(pe.optional.FileAlignment) +
                                              " differs from section alignment " +
                                              hex(pe.optional.SectionAlignment));
  }
  if (pe.file.NumberOfSections == 0) {
    throw Error(Fault::Malformed, "image has no sections");
  }

  uint64_t tableSize = uint64_t{pe.file.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (!fits(sectionTable, tableSize, bytes.size())) {
    throw Error(Fault::Malformed, "section table lies outside the image");
  }
  // Neither cast can truncate: the table starts below 0x10000 and holds at most 255 headers of 40
  // bytes.
  pe.sectionTable = static_cast<uint32_t>(sectionTable);
  pe.headersEnd = static_cast<uint32_t>(sectionTable + tableSize);
  // Starting from the end of the table keeps all section headers in the TE image even if no
  // section has raw data.
  pe.dataEnd = pe.headersEnd;
  // Sections must come in ascending RVA order without overlap. One may start exactly where the
  // previous one ends.
  uint64_t previousEnd = 0;
  for (uint32_t index = 0; index < pe.file.NumberOfSections; index++) {
    auto section = readAt<EFI_IMAGE_SECTION_HEADER>(
        bytes, sectionTable + uint64_t{index} * sizeof(EFI_IMAGE_SECTION_HEADER), "section header");
    std::string name = detail::sectionName(section);
    // With no raw data, PointerToRawData has no meaning and is not checked.
    if (section.SizeOfRawData != 0) {
      if (!fits(section.PointerToRawData, section.SizeOfRawData, bytes.size())) {
        throw Error(Fault::Malformed, "raw data of section " + name + " lies outside the image");
      }
      if (section.PointerToRawData < pe.headersEnd) {
        throw Error(Fault::Malformed,
                    "raw data of section " + name + " overlaps the headers that TE strips");
      }
      pe.dataEnd = std::max(pe.dataEnd, section.PointerToRawData + section.SizeOfRawData);
    }
    uint64_t start = section.VirtualAddress;
    // The larger of the two sizes counts, so a raw tail beyond the virtual size also keeps its
    // range. A section at RVA 0x1000 with virtual size 0x180 and raw size 0x200 ends at 0x1200.
    uint64_t end = start + std::max(virtualExtent(section), section.SizeOfRawData);
    if (start < previousEnd || end > 0x100000000ull) {
      throw Error(Fault::Malformed, "section " + name + " at RVA " + hex(start) +
                                        " overlaps the one before it or passes 4 GiB");
    }
    previousEnd = end;
    pe.sections.push_back(section);
  }

  // An entry point of 0 is accepted as none. Any other must have at least its first byte inside a
  // section's data.
  if (pe.optional.AddressOfEntryPoint != 0) {
    (void)fileOffsetOf(pe, pe.optional.AddressOfEntryPoint, 1, "entry point");
  }
  return pe;
}

// Walks the base relocation table as a well-formedness check: every block
// inside the directory, every HIGHLOW word inside a section's data.
void validateRelocations(const PeView &pe) {
  EFI_IMAGE_DATA_DIRECTORY dir = pe.directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (dir.Size == 0) {
    return;
  }
  // The whole table has to lie in one section's data, because the walk below reads it as one
  // continuous run of file bytes.
  uint32_t at = fileOffsetOf(pe, dir.VirtualAddress, dir.Size, "base relocation table");
  forEachRelocation(pe.bytes, at, dir.Size, [&](uint32_t blockVirtualAddress, UINT16 value) {
    // The top 4 bits of an entry are its type and the low 12 its offset in the block. Entry 0x3014
    // in a block at 0x1000 is type 3, HIGHLOW, for RVA 0x1014. Other types pass here; only a
    // rebase refuses them.
    if ((value >> 12) == EFI_IMAGE_REL_BASED_HIGHLOW) {
      uint64_t rva = uint64_t{blockVirtualAddress} + (value & 0xFFFu);
      // The sum is made in 64 bits and tested before it is narrowed. A wrapped value could
      // otherwise match a section at a low RVA.
      if (rva > 0xFFFFFFFFull) {
        throw Error(Fault::Malformed, "relocation past 4 GiB");
      }
      (void)fileOffsetOf(pe, static_cast<uint32_t>(rva), 4, "relocated word");
    }
  });
}

} // namespace

std::vector<uint8_t> convertPeToTe(std::span<const uint8_t> bytes) {
  PeView pe = parsePe(bytes);
  validateRelocations(pe);
  EFI_IMAGE_DATA_DIRECTORY debug = pe.directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (debug.Size != 0) {
    if (debug.Size % sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) != 0) {
      throw Error(Fault::Malformed,
                  "debug directory size " + hex(debug.Size) + " is not a whole number of entries");
    }
    (void)fileOffsetOf(pe, debug.VirtualAddress, debug.Size, "debug directory");
  }

  EFI_TE_IMAGE_HEADER header{};
  header.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  header.Machine = pe.file.Machine;
  header.NumberOfSections = static_cast<UINT8>(pe.file.NumberOfSections);
  header.Subsystem = static_cast<UINT8>(pe.optional.Subsystem);
  // The bytes between the section table and the first section's raw data
  // (linkers reserve room for more section headers there) are stripped too:
  // StrippedSize grows by as many, so PE file offset F still sits at
  // F - StrippedSize + 40 for every section.
  uint32_t firstData = pe.dataEnd;
  for (const auto &section : pe.sections) {
    if (section.SizeOfRawData != 0) {
      firstData = std::min(firstData, section.PointerToRawData);
    }
  }
  uint64_t stripped = uint64_t{pe.sectionTable} + (firstData - pe.headersEnd);
  if (stripped >= 0x10000) {
    throw Error(Fault::StrippedSizeTooLarge,
                "first section data at " + hex(firstData) + "; TE strips at most 0xFFFF bytes");
  }
  header.StrippedSize = static_cast<UINT16>(stripped);
  header.AddressOfEntryPoint = pe.optional.AddressOfEntryPoint;
  header.BaseOfCode = pe.optional.BaseOfCode;
  header.ImageBase = pe.optional.ImageBase;
  header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] =
      pe.directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = debug;

  size_t table = pe.headersEnd - pe.sectionTable, data = pe.dataEnd - firstData;
  std::vector<uint8_t> te(sizeof(header) + table + data);
  std::memcpy(te.data(), &header, sizeof(header));
  std::memcpy(te.data() + sizeof(header), bytes.data() + pe.sectionTable, table);
  std::memcpy(te.data() + sizeof(header) + table, bytes.data() + firstData, data);
  return te;
}

// The address is that of the TE header in flash, not the image base, which rebaseTe derives from
// it. The rebase is stricter than the plain conversion, so an image accepted without an address
// can still be refused here.
std::vector<uint8_t> convertPeToTe(std::span<const uint8_t> pe, uint32_t xipHeaderAddress) {
  std::vector<uint8_t> te = convertPeToTe(pe);
  rebaseTe(te, xipHeaderAddress);
  return te;
}

// Gathers every finding instead of stopping at the first; an empty result means that none was
// found. An image that parsePe rejects throws instead of returning a list.
std::vector<std::string> checkExecuteInPlace(std::span<const uint8_t> bytes) {
  PeView pe = parsePe(bytes);
  std::vector<std::string> problems;
  for (const auto &section : pe.sections) {
    std::string name = detail::sectionName(section);
    // Code executed in place runs straight from flash, where an ordinary store does not change a
    // variable.
    if (section.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) {
      problems.push_back("section " + name + " is writable");
    }
    // Compares the stored fields directly, without the fallback of virtualExtent, so a virtual
    // size of 0 beside a nonzero raw size is reported as well.
    if (section.VirtualSize != section.SizeOfRawData) {
      problems.push_back("section " + name + " has virtual size " + hex(section.VirtualSize) +
                         " but raw size " + hex(section.SizeOfRawData));
    }
  }
  return problems;
}

// Returns true if the header was changed, and false if there is no relocation table or the sizes
// already agree. Every check comes before the single write, so an exception leaves the buffer
// untouched. Only VirtualSize changes; the directory size and the file length stay the same.
bool padRelocSection(std::vector<uint8_t> &bytes) {
  PeView pe = parsePe(bytes);
  EFI_IMAGE_DATA_DIRECTORY dir = pe.directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (dir.Size == 0) {
    return false;
  }
  for (uint32_t index = 0; index < pe.sections.size(); index++) {
    EFI_IMAGE_SECTION_HEADER section = pe.sections[index];
    // The section is found by its start address, not by its name, so the table must sit at the
    // very beginning of its section.
    if (section.VirtualAddress != dir.VirtualAddress) {
      continue;
    }
    std::string name = detail::sectionName(section);
    if (!(section.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE) ||
        (section.Characteristics & EFI_IMAGE_SCN_MEM_WRITE)) {
      throw Error(Fault::Malformed, "section " + name + " is not read-only and discardable");
    }
    if (section.VirtualSize == section.SizeOfRawData) {
      return false; // already padded
    }
    // The virtual size must equal the directory size, so that nothing but the table is in the
    // section. For example, a table and virtual size of 0x1C with raw size 0x20 becomes virtual
    // size 0x20, provided that the last 4 bytes are zero.
    if (section.VirtualSize != dir.Size || section.VirtualSize > section.SizeOfRawData) {
      throw Error(Fault::Malformed,
                  "section " + name + " does not hold exactly the relocation table");
    }
    // parsePe has checked that the raw data lies within bytes.
    auto padding = bytes.begin() + static_cast<std::ptrdiff_t>(section.PointerToRawData);
    // These bytes become part of the section once it grows, so they must already be zero.
    if (!std::all_of(padding + static_cast<std::ptrdiff_t>(section.VirtualSize),
                     padding + static_cast<std::ptrdiff_t>(section.SizeOfRawData),
                     [](uint8_t byte) { return byte == 0; })) {
      throw Error(Fault::Malformed, "padding of section " + name + " is not zero");
    }
    // SizeOfImage is not rewritten, so the grown section has to fit below the existing value.
    uint64_t end = uint64_t{section.VirtualAddress} + section.SizeOfRawData;
    bool last = index + 1 == pe.sections.size();
    if ((!last && end > pe.sections[index + 1].VirtualAddress) || end > pe.optional.SizeOfImage) {
      throw Error(Fault::Malformed, "section " + name + " cannot grow to its raw size");
    }
    section.VirtualSize = section.SizeOfRawData;
    // parsePe stores the sections in table order, so this index also locates the header in the
    // file.
    detail::writeAt(std::span<uint8_t>(bytes),
                    uint64_t{pe.sectionTable} + uint64_t{index} * sizeof(section), section);
    return true;
  }
  throw Error(Fault::Malformed, "no section starts at the relocation table");
}

std::vector<uint8_t> readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path.string());
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

// Replaces an existing file. A failed open needs no test of its own: the stream stays in its
// failed state and the check at the end reports it. That check must follow close(), which flushes
// the last buffered bytes and can itself fail.
void writeFile(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

} // namespace te
