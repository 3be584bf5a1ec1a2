// The ROM layout HOB: built once from the "ROML" block, walked by area pointer.
#include "module/discovery/RomLayout.h"
#include "module/Guids.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nlohmann::json;
using testsupport::Platform;

// A boot FV with a PEI core and the ROM layout file, plus `areas` raw areas.
json LayoutImage(json romLayout) {
  json boot = {{"id", "boot"},
               {"offset", "0x100000"},
               {"length", "0x100000"},
               {"files", json::array({testsupport::File("PEI_CORE", testsupport::Guid(1), 512),
                                      {{"type", "ROM_LAYOUT"}}})}};
  romLayout["volume"] = "boot";
  return {{"base", "0xEFE00000"},
          {"size", "0x200000"},
          {"volumes", json::array({boot})},
          {"romLayout", romLayout}};
}

json Areas(unsigned count) {
  json areas = json::array();
  for (unsigned i = 0; i < count; i++) {
    areas.push_back({{"address", 0xEF000000u + i * 0x1000u},
                     {"size", 0x1000u * (i + 1)},
                     {"type", i},
                     {"attributes", 0x10u + i}});
  }
  return areas;
}

std::vector<ROM_LAYOUT_AREA *> Walk() {
  std::vector<ROM_LAYOUT_AREA *> areas;
  for (ROM_LAYOUT_AREA *Area = GetFirstRomArea(); Area != nullptr; Area = GetNextRomArea(Area)) {
    areas.push_back(Area);
    if (areas.size() > 5000) {
      break; // a walk that does not end
    }
  }
  return areas;
}

TEST(RomLayout, BuildsHobOnceAndWalksAreasInBlockOrder) {
  Platform platform(LayoutImage({{"headerWord", "0x12345678"}, {"areas", Areas(3)}}));
  sim::Boot &boot = platform.boot();

  std::vector<ROM_LAYOUT_AREA *> areas = Walk();
  ASSERT_EQ(areas.size(), 3u);
  ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(Hob->Header.Header.HobLength, 0xB8);
  EXPECT_EQ(Hob->HeaderWord, 0x12345678u);
  EXPECT_EQ(Hob->DescriptorSize, 40u);
  EXPECT_EQ(Hob->SlotSize, 0x30u);
  EXPECT_EQ(Hob->Reserved, 0u);
  for (unsigned k = 0; k < 3; k++) {
    auto *Slot =
        reinterpret_cast<ROM_LAYOUT_SLOT *>(reinterpret_cast<UINT8 *>(Hob) + 0x28 + 0x30 * k);
    EXPECT_EQ(Slot->HobOffset, 0x28u + 0x30u * k);
    EXPECT_EQ(Slot->Reserved, 0u);
    EXPECT_EQ(&Slot->Area, areas[k]);
    EXPECT_EQ(areas[k]->Address, 0xEF000000u + k * 0x1000u);
    EXPECT_EQ(areas[k]->Size, 0x1000u * (k + 1));
    EXPECT_EQ(areas[k]->Type, k);
    EXPECT_EQ(areas[k]->Attributes, 0x10u + k);
  }
  EXPECT_EQ(boot.flashBytesCopied(), 3u * 40u) << "the descriptors are read from flash once";

  // Later calls only look the HOB up.
  EXPECT_EQ(GetFirstRomArea(), areas[0]);
  EXPECT_EQ(boot.flashBytesCopied(), 3u * 40u);
  size_t layoutHobs = 0;
  for (const sim::HobInfo &hob : boot.hobsOfType(EFI_HOB_TYPE_GUID_EXTENSION)) {
    auto *guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(hob.address);
    layoutHobs += std::memcmp(&guidHob->Name, &testsupport::kRomLayoutHob, 16) == 0;
  }
  EXPECT_EQ(layoutHobs, 1u);
}

TEST(RomLayout, OneAreaEndsTheWalkAtTheHobEnd) {
  Platform platform(LayoutImage({{"areas", Areas(1)}}));
  platform.boot();
  ROM_LAYOUT_AREA *First = GetFirstRomArea();
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(FindRomLayoutHob()->Header.Header.HobLength, 0x58);
  EXPECT_EQ(GetNextRomArea(First), nullptr);
  EXPECT_EQ(GetNextRomArea(nullptr), nullptr);
}

// Descriptor sizes other than 40: a longer one gives its first 40 bytes, a
// shorter one leaves the rest zero, and 0 still gives every slot its words.
TEST(RomLayout, DescriptorSizes) {
  struct Case {
    unsigned descriptorSize;
    uint64_t address;
    uint32_t size;
  };
  for (const Case &c : {Case{48, 0xEF000000u, 0x1000}, Case{32, 0xEF000000u, 0x1000},
                        Case{0x14, 0xEF000000u, 0}, Case{8, 0, 0}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.descriptorSize);
    Platform platform(LayoutImage({{"descriptorSize", c.descriptorSize}, {"areas", Areas(2)}}));
    platform.boot();
    std::vector<ROM_LAYOUT_AREA *> areas = Walk();
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0]->Address, c.address);
    EXPECT_EQ(areas[0]->Size, c.size);
    if (c.descriptorSize < 40) {
      EXPECT_EQ(areas[1]->Attributes, 0u);
    }
    auto *SecondSlot = reinterpret_cast<ROM_LAYOUT_SLOT *>(reinterpret_cast<UINT8 *>(areas[1]) - 8);
    EXPECT_EQ(SecondSlot->HobOffset, 0x58u);
  }
}

// Blocks the module refuses: nothing is built and there is no area.
TEST(RomLayout, RefusedBlocks) {
  struct Case {
    const char *what;
    uint32_t patchOffset; // in the block; 0xFFFFFFFF: no patch
    uint32_t value;
    unsigned areas;
    unsigned descriptorSize;
  };
  const Case cases[] = {
      {"signature not ROML", 0x0, 0x4C4D4F53, 2, 40},
      {"no areas", 0xC, 0, 2, 40},
      {"HobLength would pass 0xFFFF", 0xC, 1365, 0, 0},
      {"descriptors beyond the file", 0xC, 3, 2, 40},
      {"descriptor size beyond the file", 0x8, 0x100, 2, 40},
      {"area count wraps the extent", 0xC, 0x80000000u, 2, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json layout = {{"descriptorSize", c.descriptorSize}, {"areas", Areas(c.areas)}};
    json description = LayoutImage(layout);
    fvimage::Image image = fvimage::build(description);
    uint32_t block =
        image.file(testsupport::kRomLayoutFile)->offset + testsupport::kRomLayoutBlockOffset;
    std::memcpy(image.bytes.data() + block + c.patchOffset, &c.value, 4);
    sim::Machine machine({.flashBase = image.base, .flash = image.bytes});
    sim::Boot &boot = machine.startBoot();
    size_t hobsBefore = boot.hobs().size();
    EXPECT_EQ(GetFirstRomArea(), nullptr);
    if (c.patchOffset == 0xC && c.value == 0) {
      continue; // an empty HOB may be built; it hands out no area
    }
    EXPECT_EQ(boot.hobs().size(), hobsBefore);
  }
}

TEST(RomLayout, LargestBlockThatFitsAHob) {
  // 1364 slots of 48 bytes after the 40-byte header: HobLength 0xFFE8.
  Platform platform(LayoutImage({{"descriptorSize", 0}, {"areaCount", 1364}, {"areas", Areas(0)}}));
  platform.boot();
  EXPECT_EQ(Walk().size(), 1364u);
  EXPECT_EQ(FindRomLayoutHob()->Header.Header.HobLength, 0xFFE8);
}

// A ROM layout HOB built by another component is used as it stands, and a
// walk over it always ends.
TEST(RomLayout, ForeignHobIsUsedAndItsWalkAlwaysEnds) {
  struct Case {
    const char *what;
    uint32_t slotSize;
    size_t areas;
  };
  const Case cases[] = {{"regular", 0x30, 3},
                        {"slot size 0 cannot step", 0, 1},
                        {"slot size steps past the end", 0x1000, 1},
                        {"slot size wraps backwards", 0xFFFFFFD0u, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform platform(LayoutImage({{"areas", Areas(3)}}));
    sim::BootOptions options;
    options.romLayoutAreas = {
        {0xEF010000u, 0x1000, 0, 2}, {0xEF020000u, 0x2000, 0, 2}, {0xEF030000u, 0x3000, 1, 0}};
    sim::Boot &boot = platform.boot(options);
    ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
    ASSERT_NE(Hob, nullptr);
    Hob->SlotSize = c.slotSize;
    std::vector<ROM_LAYOUT_AREA *> areas = Walk();
    ASSERT_EQ(areas.size(), c.areas);
    EXPECT_EQ(areas[0]->Address, 0xEF010000u) << "the flash block is not read";
    EXPECT_EQ(boot.flashBytesCopied(), 0u);
  }
}

TEST(RomLayout, AreaOfAnotherHobEndsTheWalk) {
  Platform platform(LayoutImage({{"areas", Areas(2)}}));
  platform.boot();
  ROM_LAYOUT_AREA *First = GetFirstRomArea();
  ASSERT_NE(First, nullptr);
  // Point slot 0 at a "HOB" 8 bytes earlier, whose Name is not the layout's.
  auto *Slot = reinterpret_cast<ROM_LAYOUT_SLOT *>(reinterpret_cast<UINT8 *>(First) - 8);
  Slot->HobOffset += 8;
  EXPECT_EQ(GetNextRomArea(First), nullptr);
}

TEST(RomLayout, MissingPiecesBuildNothing) {
  struct Case {
    const char *what;
    sim::Service service;
  };
  for (const Case &c : {Case{"no volume", sim::Service::FfsFindNextVolume},
                        Case{"no file", sim::Service::FfsFindFileByName},
                        Case{"no HOB space", sim::Service::CreateHob}}) {
    SCOPED_TRACE(c.what);
    Platform platform(LayoutImage({{"areas", Areas(2)}}));
    sim::BootOptions options;
    options.faults = {{c.service, 0, EFI_NOT_FOUND}};
    sim::Boot &boot = platform.boot(options);
    size_t hobsBefore = boot.hobs().size();
    EXPECT_EQ(GetFirstRomArea(), nullptr);
    EXPECT_EQ(boot.hobs().size(), hobsBefore);
  }
}

} // namespace

namespace {

// Bytes [From, To) of the memory at Address, as read by the module.
std::vector<uint8_t> BytesAt(const void *Address, size_t From, size_t To) {
  const auto *Bytes = static_cast<const uint8_t *>(Address);
  return {Bytes + From, Bytes + To};
}

// A short descriptor gives the start of its area; the rest of the area is
// zero even when the foundation hands out a HOB whose body is not.
TEST(RomLayout, ShortDescriptorLeavesTheRestOfItsAreaZero) {
  for (unsigned descriptorSize : {32u, 0x14u, 8u, 1u, 0u}) {
    SCOPED_TRACE(descriptorSize);
    Platform platform(LayoutImage({{"descriptorSize", descriptorSize}, {"areas", Areas(3)}}));
    sim::BootOptions options;
    options.newHobFill = 0xA5;
    platform.boot(options);
    std::vector<ROM_LAYOUT_AREA *> areas = Walk();
    ASSERT_EQ(areas.size(), 3u);
    for (unsigned k = 0; k < 3; k++) {
      SCOPED_TRACE(k);
      std::vector<uint8_t> rest = BytesAt(areas[k], descriptorSize, 40);
      EXPECT_EQ(rest, std::vector<uint8_t>(40 - descriptorSize, 0));
      auto *Slot = reinterpret_cast<ROM_LAYOUT_SLOT *>(reinterpret_cast<UINT8 *>(areas[k]) - 8);
      EXPECT_EQ(Slot->HobOffset, 0x28u + 0x30u * k);
      EXPECT_EQ(Slot->Reserved, 0u);
    }
    EXPECT_EQ(FindRomLayoutHob()->Reserved, 0u);
  }
}

// A descriptor longer than an area gives its first 40 bytes: its tail goes
// neither into the next slot nor past the HOB.
TEST(RomLayout, LongDescriptorWritesNothingPastItsArea) {
  constexpr unsigned kDescriptor = 56;
  json description = LayoutImage({{"descriptorSize", kDescriptor}, {"areas", Areas(2)}});
  fvimage::Image image = fvimage::build(description);
  uint32_t block =
      image.file(testsupport::kRomLayoutFile)->offset + testsupport::kRomLayoutBlockOffset;
  for (unsigned k = 0; k < 2; k++) {
    std::memset(image.bytes.data() + block + 0x10 + k * kDescriptor + 40, 0xEE, kDescriptor - 40);
  }
  sim::Machine machine({.flashBase = image.base, .flash = image.bytes});
  sim::Boot &boot = machine.startBoot();
  std::vector<ROM_LAYOUT_AREA *> areas = Walk();
  ASSERT_EQ(areas.size(), 2u);
  ROM_LAYOUT_HOB *Hob = FindRomLayoutHob();
  ASSERT_EQ(Hob->Header.Header.HobLength, 0x88);
  for (uint8_t b : BytesAt(Hob, 0, 0x88)) {
    ASSERT_NE(b, 0xEE) << "a descriptor's tail was copied";
  }
  EXPECT_EQ(areas[1]->Address, 0xEF001000u);
  // The HOB after it, the end of the list, is intact.
  std::vector<sim::HobInfo> hobs = boot.hobs();
  ASSERT_GE(hobs.size(), 2u);
  EXPECT_EQ(hobs[hobs.size() - 2].address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Hob)));
  EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hobs.back().length, 8u);
}

// A GUID HOB too short for its name is stepped over, not read: here the
// bytes where its name would lie spell the layout HOB's name.
TEST(RomLayout, GuidHobShorterThanItsHeaderIsNotReadForItsName) {
  Platform platform(LayoutImage({{"areas", Areas(2)}}));
  sim::Boot &boot = platform.boot();
  const EFI_GUID &name = testsupport::kRomLayoutHob;
  const uint32_t shortHob = boot.createHob(EFI_HOB_TYPE_GUID_EXTENSION, 8);
  ASSERT_NE(shortHob, 0u);
  // The next HOB's header holds the first 8 bytes of the name (a HOB of type
  // 0x1CA1 and length 0x78), its body the last 8.
  uint16_t type, length;
  std::memcpy(&type, &name, 2);
  std::memcpy(&length, reinterpret_cast<const uint8_t *>(&name) + 2, 2);
  ASSERT_EQ(length % 8, 0u);
  const uint32_t next = boot.createHob(type, length);
  ASSERT_EQ(next, shortHob + 8);
  boot.memory().writeBytes(next + 4, std::span(reinterpret_cast<const uint8_t *>(&name) + 4, 12));

  ROM_LAYOUT_AREA *First = GetFirstRomArea();
  ASSERT_NE(First, nullptr);
  EXPECT_NE(reinterpret_cast<uintptr_t>(FindRomLayoutHob()), shortHob);
  EXPECT_EQ(First->Address, 0xEF000000u);
  EXPECT_EQ(Walk().size(), 2u);
}

} // namespace
