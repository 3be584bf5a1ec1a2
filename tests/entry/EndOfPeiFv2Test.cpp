// The end-of-PEI callbacks on the sample platform: what the save page lists
// for each FV2 range, field by field, and what each callback does with a
// record HOB that another component has rewritten.
#include "module/entry/Entry.h"
#include "module/record/RecordLookup.h"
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

TEST(EndOfPeiFv2Notify, ListsEachRangesOwnBaseAndLengthInTheSavePage) {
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

namespace {

// What another component may do to the record HOB or its page between memory
// discovery and the end-of-PEI callbacks, or between the two callbacks.
struct Rewrite {
  const char *What;
  bool BeforeCopyPass; // else between the copy pass and the FV2 pass
  void (*Apply)(sim::Boot &, HOB_ROM_IMAGE &Record, uint32_t Page);
  bool Copies;       // the copy pass runs: copies, saves, re-points
  bool Fv2Runs;      // the FV2 pass retypes the FV2 range's memory
  bool ListedInPage; // and lists the range in the save page
};

// Each callback checks the record for itself: one with an FV without a buffer
// or without a save page changes nothing, and the FV2 list goes only into a
// page that holds the saved record at its own address.
TEST(EndOfPei, EachCallbackKeepsItsGuardsOnARewrittenRecord) {
  const Rewrite Rewrites[] = {
      {"SaveAddress cleared", true,
       [](sim::Boot &, HOB_ROM_IMAGE &R, uint32_t) { R.SaveAddress = 0; }, false, false, false},
      {"a RamBase cleared", true,
       [](sim::Boot &, HOB_ROM_IMAGE &R, uint32_t) { R.Fv[1].RamBase = 0; }, false, false, false},
      {"SaveAddress cleared after the save", false,
       [](sim::Boot &, HOB_ROM_IMAGE &R, uint32_t) { R.SaveAddress = 0; }, true, false, false},
      {"SaveAddress moved to a page holding a copy of the saved one", false,
       [](sim::Boot &B, HOB_ROM_IMAGE &R, uint32_t Page) {
         EFI_PHYSICAL_ADDRESS Other = 0;
         EXPECT_EQ((*B.services())->AllocatePages(B.services(), EfiBootServicesData, 1, &Other),
                   EFI_SUCCESS);
         B.memory().write((uint32_t)Other, B.memory().read<HOB_ROM_IMAGE>(Page));
         R.SaveAddress = Other;
       },
       true, true, false},
      {"the save page's name rewritten", false,
       [](sim::Boot &B, HOB_ROM_IMAGE &, uint32_t Page) {
         B.memory().write8(Page + PI_OFFSET_OF(HOB_ROM_IMAGE, Header.Name), 0);
       },
       true, true, false},
      {"nothing rewritten", false, [](sim::Boot &, HOB_ROM_IMAGE &, uint32_t) {}, true, true, true},
  };
  std::ifstream In(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  const json Description = json::parse(In);
  for (const Rewrite &C : Rewrites) {
    SCOPED_TRACE(C.What);
    testsupport::Platform Platform(Description);
    sim::BootOptions Options;
    Options.fv2s = {Fv2(0x80101234u, 0x10000u)};
    sim::Boot &Boot = Platform.boot(Options);
    ASSERT_EQ(Boot.dispatch(_ModuleEntryPoint), EFI_SUCCESS);
    Boot.installMemoryDiscovered();
    std::optional<uint32_t> At = Boot.findGuidHob(testsupport::kHobRomImage);
    ASSERT_TRUE(At);
    HOB_ROM_IMAGE &Record = Boot.memory().at<HOB_ROM_IMAGE>(*At);
    const auto Page = static_cast<uint32_t>(Record.SaveAddress);
    ASSERT_NE(Page, 0u);
    ASSERT_EQ(Record.Fv[1].CopyMode, 0) << "a whole copy, made at end of PEI";
    auto **Services = const_cast<EFI_PEI_SERVICES **>(Boot.services());

    if (C.BeforeCopyPass) {
      C.Apply(Boot, Record, Page);
    }
    EXPECT_EQ(EndOfPeiCopyNotify(Services, nullptr, nullptr),
              C.Copies ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(Record.Fv[1].Copied, C.Copies ? 1 : 0);
    EXPECT_EQ(HasRomImageName(&Boot.memory().at<HOB_ROM_IMAGE>(Page)), C.Copies)
        << "saved only by a copy pass that ran";
    const uint32_t SaveAddress = static_cast<uint32_t>(Record.SaveAddress);
    if (!C.BeforeCopyPass) {
      C.Apply(Boot, Record, Page);
    }
    EXPECT_EQ(EndOfPeiFv2Notify(Services, nullptr, nullptr),
              C.Fv2Runs ? EFI_SUCCESS : EFI_UNSUPPORTED);

    unsigned Retyped = 0;
    for (const sim::HobInfo &H : Boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
      auto M = Boot.memory().read<EFI_HOB_MEMORY_ALLOCATION>(H.address);
      Retyped += M.AllocDescriptor.MemoryBaseAddress == 0x80101000u &&
                 M.AllocDescriptor.MemoryType == EfiRuntimeServicesData;
    }
    EXPECT_EQ(Retyped, C.Fv2Runs ? 1u : 0u);
    EXPECT_EQ(Boot.memory().read<HOB_ROM_IMAGE>(Page).Fv2Count, C.ListedInPage ? 1 : 0);
    if (SaveAddress != 0 && Record.SaveAddress != 0 && Record.SaveAddress != SaveAddress) {
      EXPECT_EQ(Boot.memory().read<HOB_ROM_IMAGE>((uint32_t)Record.SaveAddress).Fv2Count, 0)
          << "nothing listed in the page SaveAddress was moved to";
    }
    EXPECT_TRUE(Boot.strayWrites().empty());
  }
}

} // namespace
