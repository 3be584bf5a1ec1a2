// The HOB list: PHIT first, end-of-list last, CreateHob with PI semantics.
#include "FvBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace simtest;

TEST(HobList, FreshListHasPhitFirstAndEndLast) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.bootMode = BOOT_ON_S3_RESUME;
  sim::Boot &boot = machine.startBoot(options);
  std::vector<sim::HobInfo> hobs = boot.hobs();
  ASSERT_GE(hobs.size(), 2u);
  EXPECT_EQ(hobs.front().type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs.front().address, boot.hobList());
  EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  for (const sim::HobInfo &h : hobs) {
    EXPECT_EQ(h.address % 8, 0u);
    EXPECT_EQ(h.length % 8, 0u);
  }
  auto phit = boot.memory().read<EFI_HOB_HANDOFF_INFO_TABLE>(boot.hobList());
  EXPECT_EQ(phit.Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit.Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit.BootMode, BOOT_ON_S3_RESUME);
  EXPECT_EQ(phit.EfiEndOfHobList, hobs.back().address) << "EfiEndOfHobList is the end HOB";
  // The PHIT hands PEI the temporary RAM that holds the HOB list.
  EXPECT_EQ(phit.EfiMemoryBottom, 0xE0000000ull);
  // The temporary RAM is 0x100000 bytes from 0xE0000000, with the HOB list inside it and the stack
  // at its top.
  EXPECT_EQ(phit.EfiMemoryTop, 0xE0000000ull + 0x100000);
  EXPECT_LE(phit.EfiMemoryBottom, uint64_t{boot.hobList()});
  EXPECT_LT(uint64_t{boot.hobList()}, phit.EfiMemoryTop);
  // The PEIM stack at its top is in use: free memory ends below it.
  EXPECT_EQ(boot.stackTop(), phit.EfiMemoryTop);
  EXPECT_EQ(phit.EfiFreeMemoryTop, boot.stackBase());
  // This boot leaves peimStackSize alone, so a default BootOptions gives the expected size.
  EXPECT_EQ(boot.stackTop() - boot.stackBase(), sim::BootOptions{}.peimStackSize);

  const EFI_PEI_SERVICES **P = boot.services();
  VOID *list = nullptr;
  ASSERT_EQ((*P)->GetHobList(P, &list), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list), boot.hobList());
  EXPECT_EQ((*P)->GetHobList(P, nullptr), EFI_INVALID_PARAMETER);
}

TEST(HobList, CreateHobRoundsToEightAndMovesTheEnd) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.newHobFill = 0xC3;
  sim::Boot &boot = machine.startBoot(options);
  const EFI_PEI_SERVICES **P = boot.services();
  struct Case {
    UINT16 asked, length;
  };
  // Lengths are rounded up to a multiple of 8: 0x19 and 0x1F both become 0x20, while 8 and 0x188
  // stay as asked. All four go into one list, each behind the one before.
  for (Case c : {Case{8, 8}, Case{0x19, 0x20}, Case{0x188, 0x188}, Case{0x1F, 0x20}}) {
    SCOPED_TRACE(c.asked);
    uint32_t endBefore = boot.hobs().back().address;
    VOID *hob = nullptr;
    ASSERT_EQ((*P)->CreateHob(P, EFI_HOB_TYPE_GUID_EXTENSION, c.asked, &hob), EFI_SUCCESS);
    uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob));
    EXPECT_EQ(at, endBefore) << "a new HOB takes the place of the end HOB";
    auto header = boot.memory().read<EFI_HOB_GENERIC_HEADER>(at);
    EXPECT_EQ(header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(header.HobLength, c.length);
    EXPECT_EQ(header.Reserved, 0u);
    // A HOB of 8 bytes is only its header and has nothing to fill. For 0x19 the byte checked is at
    // 0x1F, in the padding, so the fill must cover the rounded length.
    if (c.length > 8) {
      EXPECT_EQ(boot.memory().read8(at + c.length - 1), 0xC3);
    }
    std::vector<sim::HobInfo> hobs = boot.hobs();
    EXPECT_EQ(hobs.back().address, at + c.length);
    EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
    // 0x30 is the offset of EfiEndOfHobList in the PHIT, which has to follow the end HOB on each
    // call.
    EXPECT_EQ(boot.memory().read64(boot.hobList() + 0x30), at + c.length);
  }
  VOID *hob = nullptr;
  EXPECT_EQ((*P)->CreateHob(P, 4, 4, &hob), EFI_INVALID_PARAMETER) << "shorter than its header";
  // 0xFFF9 rounds up to 0x10000, which the 16-bit HobLength cannot hold.
  EXPECT_EQ((*P)->CreateHob(P, 4, 0xFFF9, &hob), EFI_INVALID_PARAMETER) << "rounds past 16 bits";
  EXPECT_EQ((*P)->CreateHob(P, 4, 16, nullptr), EFI_INVALID_PARAMETER);
}

// The HOB space is fixed: a HOB that fits exactly (with the end HOB behind
// it) is made; one more byte is EFI_OUT_OF_RESOURCES and changes nothing.
TEST(HobList, CreateHobRunsOutOfResources) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.hobSpace = 0x200;
  options.fvHobsAndInfoPpis = false;
  sim::Boot &boot = machine.startBoot(options);
  const EFI_PEI_SERVICES **P = boot.services();
  uint32_t end = boot.hobs().back().address;
  // The 8 bytes taken off are for the end HOB. With only a PHIT of 0x38 bytes before it, room is
  // 0x200 - 0x38 - 8 = 0x1C0. That is a multiple of 8, so room + 1 rounds up to 0x1C8 and no
  // longer fits.
  uint32_t room = boot.hobList() + 0x200 - end - 8; // bytes left for HOBs
  VOID *hob = nullptr;
  EXPECT_EQ((*P)->CreateHob(P, 4, static_cast<UINT16>(room + 1), &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot.hobs().back().address, end);
  ASSERT_EQ((*P)->CreateHob(P, 4, static_cast<UINT16>(room), &hob), EFI_SUCCESS);
  EXPECT_EQ(boot.hobs().back().address, boot.hobList() + 0x200 - 8);
  // The end HOB now fills the last 8 bytes, so even a bare header has no place.
  EXPECT_EQ((*P)->CreateHob(P, 4, 8, &hob), EFI_OUT_OF_RESOURCES);
  // The simulator's own calls report the same shortage differently: createHob returns address 0
  // and buildFvHob throws.
  EXPECT_EQ(boot.createHob(4, 8), 0u);
  EXPECT_THROW(boot.buildFvHob(0, 0), std::runtime_error);
}

TEST(HobList, BuildersWriteThePiLayouts) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.fvHobsAndInfoPpis = false;
  sim::Boot &boot = machine.startBoot(options);
  const EFI_GUID fvName = Name(50), fileName = Name(51);
  // A base above 4 GiB shows that all 64 bits are stored.
  uint32_t fv = boot.buildFvHob(0x1'EFF00000ull, 0x4000);
  uint32_t fv2 = boot.buildFv2Hob(0x80010800u, 0x2000, fvName, fileName);
  uint32_t alloc = boot.buildMemoryAllocationHob(0x80010000u, 0x3000, EfiBootServicesData);
  uint32_t res =
      boot.buildResourceDescriptorHob(EFI_RESOURCE_FIRMWARE_DEVICE, 7, 0xEFF00000u, 0x100000);
  const uint8_t data[] = {1, 2, 3};
  // 8 bytes of header, 16 of GUID and 3 of data make 0x1B, rounded up to 0x20. The data starts at
  // 0x18, so its last byte is at 0x1A.
  uint32_t guid = boot.buildGuidHob(fvName, data);
  sim::Memory &mem = boot.memory();
  auto f = mem.read<EFI_HOB_FIRMWARE_VOLUME>(fv);
  EXPECT_EQ(f.Header.HobType, EFI_HOB_TYPE_FV);
  EXPECT_EQ(f.BaseAddress, 0x1'EFF00000ull);
  EXPECT_EQ(f.Length, 0x4000u);
  auto f2 = mem.read<EFI_HOB_FIRMWARE_VOLUME2>(fv2);
  EXPECT_EQ(f2.Header.HobLength, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
  EXPECT_TRUE(sim::sameGuid(f2.FileName, fileName));
  auto a = mem.read<EFI_HOB_MEMORY_ALLOCATION>(alloc);
  EXPECT_EQ(a.AllocDescriptor.MemoryBaseAddress, 0x80010000u);
  EXPECT_EQ(a.AllocDescriptor.MemoryType, EfiBootServicesData);
  auto r = mem.read<EFI_HOB_RESOURCE_DESCRIPTOR>(res);
  EXPECT_EQ(r.ResourceLength, 0x100000u);
  EXPECT_EQ(mem.read<EFI_HOB_GENERIC_HEADER>(guid).HobLength, 0x20);
  // fvName also stands in the FV2 HOB, which comes earlier in the list, and fileName stands only
  // there. The lookup must therefore match GUID extension HOBs alone.
  EXPECT_EQ(boot.findGuidHob(fvName), guid);
  EXPECT_EQ(mem.read8(guid + 0x1A), 3);
  EXPECT_FALSE(boot.findGuidHob(fileName).has_value());
  std::vector<sim::HobInfo> hobs = boot.hobs();
  // The PHIT, the five built HOBs and the end HOB. Builders append in call order, so indexes 1 to
  // 5 are theirs.
  ASSERT_EQ(hobs.size(), 7u);
  EXPECT_EQ(hobs[1].address, fv);
  EXPECT_EQ(hobs[5].address, guid);
}

} // namespace
