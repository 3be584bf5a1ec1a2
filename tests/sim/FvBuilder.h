// A tiny FV writer for the simulator's own tests: exact control over each
// header byte, so that malformed volumes can be described in a line.
#pragma once

#include "sim/Sim.h"
#include "support/KnownGuids.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

// State bits as the foundation reads them (before erase polarity).
constexpr uint8_t kValid =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint8_t kDeleted = kValid | EFI_FILE_DELETED;
constexpr uint8_t kMarked = kValid | EFI_FILE_MARKED_FOR_UPDATE;
constexpr uint8_t kHeaderOnly = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID;
constexpr uint8_t kConstruction = EFI_FILE_HEADER_CONSTRUCTION;
constexpr uint8_t kHeaderInvalid = kValid | EFI_FILE_HEADER_INVALID;

inline EFI_GUID Name(unsigned n) {
  return EFI_GUID{0x5A5A0000u + n, 0x1234, 0x4321, {0x80, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(n)}};
}

struct File {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_RAW;
  uint32_t bodySize = 16;
  uint8_t state = kValid;
  std::optional<uint32_t> size; // overrides the 24-bit Size
  bool badHeaderChecksum = false;
  uint32_t gapBefore = 0; // erased bytes before the file (then 8-aligned)
};

struct Fv {
  uint32_t length = 0x4000;
  bool erasePolarity = true;
  std::optional<EFI_GUID> extName; // an extension header after the block map
  std::vector<File> files;
};

inline uint8_t Erased(const Fv &fv) { return fv.erasePolarity ? 0xFF : 0x00; }

// The bytes of an FV; also returns each file's offset.
inline std::vector<uint8_t> Build(const Fv &fv, std::vector<uint32_t> *offsets = nullptr) {
  std::vector<uint8_t> out(fv.length, Erased(fv));
  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = testsupport::kFirmwareFileSystem2;
  h.FvLength = fv.length;
  h.Signature = EFI_FVH_SIGNATURE;
  h.Attributes = (fv.erasePolarity ? EFI_FVB2_ERASE_POLARITY : 0) | EFI_FVB2_MEMORY_MAPPED |
                 EFI_FVB2_READ_STATUS | (3u << 16);
  h.HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0] = {fv.length / 0x1000, 0x1000};
  std::memcpy(out.data(), &h, sizeof h);
  std::memset(out.data() + sizeof h, 0, sizeof(EFI_FV_BLOCK_MAP_ENTRY)); // {0, 0} ends the map
  uint32_t at = h.HeaderLength;
  if (fv.extName) {
    EFI_FIRMWARE_VOLUME_EXT_HEADER e{*fv.extName, 20 + 4};
    std::memcpy(out.data() + at, &e, sizeof e);
    std::memset(out.data() + at + sizeof e, 0, 4);
    auto *hdr = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(out.data());
    hdr->ExtHeaderOffset = static_cast<UINT16>(at);
    at += 24;
  }
  uint16_t sum = 0;
  for (uint32_t i = 0; i < h.HeaderLength; i += 2) {
    sum = static_cast<uint16_t>(sum + (out[i] | out[i + 1] << 8));
  }
  uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(out.data() + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, 2);

  for (const File &f : fv.files) {
    at = (at + f.gapBefore + 7) & ~7u;
    uint32_t size = sizeof(EFI_FFS_FILE_HEADER) + f.bodySize;
    EFI_FFS_FILE_HEADER fh{};
    fh.Name = f.name;
    fh.Type = f.type;
    uint32_t stored = f.size.value_or(size);
    fh.Size[0] = static_cast<UINT8>(stored);
    fh.Size[1] = static_cast<UINT8>(stored >> 8);
    fh.Size[2] = static_cast<UINT8>(stored >> 16);
    fh.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
    uint8_t s = 0;
    const auto *b = reinterpret_cast<const uint8_t *>(&fh);
    for (size_t i = 0; i < sizeof fh; i++) {
      if (i != 0x11 && i != 0x17) {
        s = static_cast<uint8_t>(s + b[i]);
      }
    }
    fh.IntegrityCheck.Checksum.Header = static_cast<UINT8>(-s + (f.badHeaderChecksum ? 1 : 0));
    fh.State = fv.erasePolarity ? static_cast<UINT8>(~f.state) : f.state;
    if (offsets != nullptr) {
      offsets->push_back(at);
    }
    std::memcpy(out.data() + at, &fh, sizeof fh);
    for (uint32_t i = 0; i < f.bodySize && at + sizeof fh + i < out.size(); i++) {
      out[at + sizeof fh + i] = static_cast<uint8_t>(0x30 + i);
    }
    at += size;
  }
  return out;
}

// A flash image holding FVs back to back from its start.
inline std::vector<uint8_t> Flash(const std::vector<Fv> &fvs, uint32_t size,
                                  std::vector<uint32_t> *fvOffsets = nullptr) {
  std::vector<uint8_t> flash(size, 0xFF);
  uint32_t at = 0;
  for (const Fv &fv : fvs) {
    std::vector<uint8_t> bytes = Build(fv);
    std::memcpy(flash.data() + at, bytes.data(), bytes.size());
    if (fvOffsets != nullptr) {
      fvOffsets->push_back(at);
    }
    at += fv.length;
  }
  return flash;
}

constexpr uint32_t kFlashBase = 0xEFF00000u;

inline std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// A machine whose flash holds these FVs back to back from kFlashBase.
inline sim::MachineConfig Config(const std::vector<Fv> &fvs, uint32_t flashSize = 0x40000) {
  sim::MachineConfig c;
  c.flashBase = kFlashBase;
  c.flash = Flash(fvs, flashSize);
  c.memorySize = 0x400000;
  return c;
}

// A boot FV: a PEI core and three PEIMs.
inline Fv BootFv() {
  Fv fv;
  fv.files = {{Name(1), EFI_FV_FILETYPE_PEI_CORE, 100},
              {Name(2), EFI_FV_FILETYPE_PEIM, 60},
              {Name(3), EFI_FV_FILETYPE_RAW, 8},
              {Name(4), EFI_FV_FILETYPE_PEIM, 44},
              {Name(5), EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, 20}};
  return fv;
}

} // namespace simtest
