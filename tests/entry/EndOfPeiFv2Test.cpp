// The FV2 bookkeeping at end of PEI on the sample platform: what the saved
// copy lists for each FV2 range, field by field.
#include "module/entry/Entry.h"
#include "module/record/RomImageRecord.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

sim::Fv2Volume Fv2(uint64_t Base, uint64_t Length, bool AllocationHob = true) {
  sim::Fv2Volume V;
  V.base = Base;
  V.length = Length;
  V.allocationHob = AllocationHob;
  return V;
}

TEST(EndOfPeiFv2Notify, ListsEachRangesOwnBaseAndLengthInTheSavedCopy) {
  std::ifstream In(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  testsupport::Platform Platform(json::parse(In));
  sim::BootOptions Options;
  // Bases off their page, lengths that are not whole pages, and one range
  // between them without a memory-allocation HOB.
  Options.fv2s = {Fv2(0x80101234u, 0x10000u), Fv2(0x80205000u, 0x800u, false),
                  Fv2(0x80300FF8u, 0x2345u)};
  Platform.machine->runBoot(Options, _ModuleEntryPoint);
  sim::Boot &Boot = *Platform.machine->currentBoot();
  std::optional<uint32_t> At = Boot.findGuidHob(testsupport::kHobRomImage);
  ASSERT_TRUE(At);
  const HOB_ROM_IMAGE Record = Boot.memory().read<HOB_ROM_IMAGE>(*At);
  ASSERT_EQ(Record.Reuse, 0);
  const HOB_ROM_IMAGE Saved = Boot.memory().read<HOB_ROM_IMAGE>((uint32_t)Record.SaveAddress);

  EXPECT_EQ(Record.Fv2Count, 0) << "the HOB keeps no list";
  ASSERT_EQ(Saved.Fv2Count, 2) << "a range without an allocation HOB gives no entry";
  const struct {
    UINT32 Base, Length;
  } Expected[] = {{0x80101234u, 0x10000u}, {0x80300FF8u, 0x2345u}};
  for (unsigned I = 0; I < 2; I++) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Saved.Fv2[I].Fv2Base, Expected[I].Base) << "the range's own base, not its page";
    EXPECT_EQ(Saved.Fv2[I].Fv2Length, Expected[I].Length);
    EXPECT_EQ(Saved.Fv2[I].Fv2Reserved, 0u) << "never written";
  }
  for (unsigned I = 2; I < 4; I++) {
    EXPECT_EQ(Saved.Fv2[I].Fv2Base, 0u);
    EXPECT_EQ(Saved.Fv2[I].Fv2Length, 0u);
  }

  // The allocations at the pages of the two listed ranges are runtime data.
  unsigned Retyped = 0;
  for (const sim::HobInfo &H : Boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    auto M = Boot.memory().read<EFI_HOB_MEMORY_ALLOCATION>(H.address);
    uint64_t Base = M.AllocDescriptor.MemoryBaseAddress;
    if (Base == 0x80101000u || Base == 0x80300000u) {
      EXPECT_EQ(M.AllocDescriptor.MemoryType, EfiRuntimeServicesData);
      Retyped++;
    }
  }
  EXPECT_EQ(Retyped, 2u);
}

} // namespace
