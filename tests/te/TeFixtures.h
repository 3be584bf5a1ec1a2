// Shared fixtures of the TE tests: a hand-built PE32 whose every field a test
// can bend, the compiled fixture images, and small byte helpers.
#pragma once

#include "pi/PiTe.h"
#include "te/TeImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tetest {

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t pointerToRawData = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t characteristics =
      EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
  std::vector<uint8_t> data; // raw data, written at pointerToRawData
};

// A PE32 image described field by field; bytes() lays it out as given, so a
// test can make any field inconsistent.
struct PeImage {
  uint32_t lfanew = 0x40;
  EFI_IMAGE_FILE_HEADER file{};
  EFI_IMAGE_OPTIONAL_HEADER32 optional{};
  std::vector<PeSection> sections;
  size_t extraBytes = 0; // appended after everything

  [[nodiscard]] uint32_t sectionTableOffset() const {
    return lfanew + 4 + sizeof(EFI_IMAGE_FILE_HEADER) + file.SizeOfOptionalHeader;
  }

  [[nodiscard]] std::vector<uint8_t> bytes() const {
    size_t size = sectionTableOffset() + sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER);
    // Data placed absurdly far out (a test of wrapping offsets) is not written.
    auto placed = [](const PeSection &section) {
      return uint64_t{section.pointerToRawData} + section.data.size() < 0x1000000;
    };
    for (const auto &section : sections) {
      if (placed(section)) {
        size = std::max<size_t>(size, section.pointerToRawData + section.data.size());
      }
    }
    std::vector<uint8_t> out(size + extraBytes, 0);
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = lfanew;
    std::memcpy(out.data(), &dos, sizeof(dos));
    UINT32 signature = EFI_IMAGE_NT_SIGNATURE;
    std::memcpy(out.data() + lfanew, &signature, 4);
    std::memcpy(out.data() + lfanew + 4, &file, sizeof(file));
    std::memcpy(out.data() + lfanew + 4 + sizeof(file), &optional,
                std::min<size_t>(sizeof(optional), file.SizeOfOptionalHeader));
    size_t table = sectionTableOffset();
    for (size_t index = 0; index < sections.size(); index++) {
      const PeSection &s = sections[index];
      EFI_IMAGE_SECTION_HEADER header{};
      std::memcpy(header.Name, s.name.data(), std::min<size_t>(s.name.size(), 8));
      header.VirtualSize = s.virtualSize;
      header.VirtualAddress = s.virtualAddress;
      header.SizeOfRawData = s.sizeOfRawData;
      header.PointerToRawData = s.pointerToRawData;
      header.Characteristics = s.characteristics;
      std::memcpy(out.data() + table + index * sizeof(header), &header, sizeof(header));
      if (placed(s)) {
        std::memcpy(out.data() + s.pointerToRawData, s.data.data(), s.data.size());
      }
    }
    return out;
  }
};

inline void put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}
inline uint32_t get32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// RVAs of the words the sample's relocations patch: two on the first page of
// .text, one on the second, one at the very end of .text.
inline const std::vector<uint32_t> kSampleRelocated = {0x200, 0x208, 0x1010, 0x13FC};

// Base relocation table for HIGHLOW words at `rvas` (plus `extra` raw
// entries in the first block), one block per 4 KiB page.
inline std::vector<uint8_t> relocationTable(const std::vector<uint32_t> &rvas,
                                            const std::vector<uint16_t> &extra = {}) {
  std::vector<uint8_t> table;
  size_t at = 0;
  bool first = true;
  while (at < rvas.size()) {
    uint32_t page = rvas[at] & ~0xFFFu;
    std::vector<uint16_t> entries = first ? extra : std::vector<uint16_t>{};
    first = false;
    for (; at < rvas.size() && (rvas[at] & ~0xFFFu) == page; at++) {
      entries.push_back(
          static_cast<uint16_t>((EFI_IMAGE_REL_BASED_HIGHLOW << 12) | (rvas[at] & 0xFFF)));
    }
    if (entries.size() % 2 != 0) {
      entries.push_back(0); // ABSOLUTE padding to 4 bytes
    }
    EFI_IMAGE_BASE_RELOCATION block{page, static_cast<UINT32>(8 + 2 * entries.size())};
    const auto *raw = reinterpret_cast<const uint8_t *>(&block);
    table.insert(table.end(), raw, raw + sizeof(block));
    const auto *words = reinterpret_cast<const uint8_t *>(entries.data());
    table.insert(table.end(), words, words + 2 * entries.size());
  }
  return table;
}

// A valid, execute-in-place PE32 like the linker makes: .text at RVA = file
// offset 0x200 (0x1200 bytes, pointers to its own RVAs at kSampleRelocated)
// and .reloc at 0x1400, alignments 0x20, ImageBase 0x10000.
inline PeImage samplePe() {
  PeImage pe;
  pe.file.Machine = EFI_IMAGE_MACHINE_IA32;
  pe.file.NumberOfSections = 2;
  pe.file.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER32);
  pe.file.Characteristics = 0x2102;
  auto &o = pe.optional;
  o.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  o.AddressOfEntryPoint = 0x240;
  o.BaseOfCode = 0x200;
  o.ImageBase = 0x10000;
  o.SectionAlignment = 0x20;
  o.FileAlignment = 0x20;
  o.SizeOfHeaders = 0x200;
  o.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  o.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;

  PeSection text{".text", 0x200, 0x1200, 0x200, 0x1200};
  text.data.resize(0x1200);
  for (size_t i = 0; i < text.data.size(); i++) {
    text.data[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  for (uint32_t rva : kSampleRelocated) {
    put32(text.data, rva - 0x200, o.ImageBase + 0x300 + (rva & 0xFF)); // points into .text
  }
  std::vector<uint8_t> table = relocationTable(kSampleRelocated);
  PeSection reloc{".reloc",
                  0x1400,
                  static_cast<uint32_t>(table.size()),
                  0x1400,
                  0x20,
                  EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_DISCARDABLE |
                      EFI_IMAGE_SCN_MEM_READ};
  reloc.data = table;
  reloc.data.resize(0x20, 0);
  o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x1400,
                                                          static_cast<UINT32>(table.size())};
  o.SizeOfImage = 0x1420;
  pe.sections = {text, reloc};
  return pe;
}

inline std::filesystem::path fixturePath(const char *name) {
  return std::filesystem::path(FVSHADOW_BINARY_DIR) / "tests/te/fixture" / name;
}

// The words a PE32's base relocation table patches, as RVAs; read here
// independently of te_lib so that the tests check it against its own walk.
inline std::vector<uint32_t> highLowRvas(const std::vector<uint8_t> &pe) {
  uint32_t nt = get32(pe, 0x3C);
  EFI_IMAGE_OPTIONAL_HEADER32 optional;
  std::memcpy(&optional, pe.data() + nt + 24, sizeof(optional));
  EFI_IMAGE_DATA_DIRECTORY dir = optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  // The fixtures are execute-in-place images: RVA == file offset.
  std::vector<uint32_t> rvas;
  for (uint32_t at = dir.VirtualAddress; at < dir.VirtualAddress + dir.Size;) {
    uint32_t page = get32(pe, at);
    uint32_t size = get32(pe, at + 4);
    for (uint32_t entry = 8; entry < size; entry += 2) {
      uint16_t value;
      std::memcpy(&value, pe.data() + at + entry, 2);
      if ((value >> 12) == EFI_IMAGE_REL_BASED_HIGHLOW) {
        rvas.push_back(page + (value & 0xFFF));
      }
    }
    at += size;
  }
  return rvas;
}

inline EFI_TE_IMAGE_HEADER teHeader(const std::vector<uint8_t> &te) {
  EFI_TE_IMAGE_HEADER header;
  std::memcpy(&header, te.data(), sizeof(header));
  return header;
}

// The fault of the te::Error that action throws; a test failure when none is.
inline te::Fault faultOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const te::Error &error) {
    return error.fault();
  }
  ADD_FAILURE() << "no te::Error thrown";
  return te::Fault::Malformed;
}

} // namespace tetest
