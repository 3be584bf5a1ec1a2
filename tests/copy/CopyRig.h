// Fixture of the RAM-copy tests: a simulated machine whose flash is built from
// a few lines of JSON, one live boot, and a record in its temporary RAM.
// Rebuilt for every test.
#pragma once

#include "module/Guids.h"
#include "module/copy/Copy.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace copytest {

using nlohmann::json;
using testsupport::Guid;

// The flash window of the host preset: it ends at 0xF0000000, where the
// firmware's ends at 4 GiB.
constexpr uint32_t kFlashBase = 0xEFE00000u;
constexpr uint32_t kFlashSize = 0x200000u;
constexpr uint8_t kSentinel = 0x5A; // RAM bytes no copy should write

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Value);
  return Text;
}

inline json Flash(json Volumes) {
  return {{"base", Hex(kFlashBase)}, {"size", Hex(kFlashSize)}, {"volumes", std::move(Volumes)}};
}

inline json Volume(const std::string &Id, uint32_t Offset, uint32_t Length, json Files) {
  return {
      {"id", Id}, {"offset", Hex(Offset)}, {"length", Hex(Length)}, {"files", std::move(Files)}};
}

inline json File(const std::string &Type, unsigned Name, uint32_t BodySize) {
  return testsupport::File(Type, Guid(Name), BodySize);
}

struct Rig {
  testsupport::Platform Platform;
  sim::Boot *Boot;
  HOB_ROM_IMAGE *Record;

  explicit Rig(const json &Description, const sim::BootOptions &Options = {})
      : Platform(Description) {
    StartBoot(Options);
  }

  // A new boot of the same machine, with a fresh record (zeroed, named).
  void StartBoot(const sim::BootOptions &Options = {}) {
    Boot = &Platform.boot(Options);
    uint32_t Address = Boot->allocateTemp(sizeof(HOB_ROM_IMAGE));
    Record = &Boot->memory().at<HOB_ROM_IMAGE>(Address);
    Record->Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Record->Header.Header.HobLength = sizeof(HOB_ROM_IMAGE);
    Record->Header.Name = testsupport::kHobRomImage;
  }

  CONST EFI_PEI_SERVICES **Services() const { return Boot->services(); }
  sim::Memory &Mem() { return Boot->memory(); }

  uint32_t FvAddress(const std::string &Id) const { return Platform.fv(Id); }
  const fvimage::VolumeInfo &Vol(const std::string &Id) const { return *Platform.image.volume(Id); }
  // Flash offset of a file from its FV's start.
  uint32_t FileOffset(const std::string &Id, unsigned Name) const {
    return Platform.file(Guid(Name)) - FvAddress(Id);
  }

  // Appends an Fv entry for a volume of the description: its whole length,
  // its used size, RamBase 0.
  ROM_IMAGE_FV_ENTRY &AddFv(const std::string &Id, UINT8 CopyMode) {
    ROM_IMAGE_FV_ENTRY &Entry = Record->Fv[Record->FvCount++];
    Entry.FvBase = FvAddress(Id);
    Entry.FvSize = Vol(Id).length;
    Entry.UsedSize = Vol(Id).usedSize;
    Entry.RamBase = 0;
    Entry.Pages = 0;
    Entry.Copied = 0;
    Entry.CopyMode = CopyMode;
    return Entry;
  }

  // Permanent memory from the foundation, every byte set to Fill.
  uint32_t AllocateFilled(uint32_t Bytes, uint8_t Fill = kSentinel) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    EXPECT_EQ((*Services())
                  ->AllocatePages(Services(), EfiBootServicesData,
                                  (Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &Address),
              EFI_SUCCESS);
    Mem().fill((uint32_t)Address, Bytes, Fill);
    return (uint32_t)Address;
  }

  std::vector<uint8_t> FlashBytes(uint32_t Address, uint32_t Length) const {
    const auto &Bytes = Platform.image.bytes;
    uint32_t Offset = Address - Platform.image.base;
    return {Bytes.begin() + Offset, Bytes.begin() + Offset + Length};
  }
  std::vector<uint8_t> RamBytes(uint32_t Address, uint32_t Length) {
    return Mem().readBytes(Address, Length);
  }
};

inline bool AllBytesAre(const std::vector<uint8_t> &Bytes, uint8_t Value) {
  for (uint8_t B : Bytes) {
    if (B != Value) {
      return false;
    }
  }
  return true;
}

} // namespace copytest
