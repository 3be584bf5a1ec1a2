// The record HOB of a fresh build: every byte nobody writes is defined.
#include "module/Guids.h"
#include "module/entry/Entry.h"
#include "module/record/RomImageRecord.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

// Checks the record HOB that the memory-discovered callback leaves behind, after a normal pass and
// after one whose page allocation gives an unusable address. Both tests build the sample platform
// and find the HOB by its GUID. The first fills new HOB bodies with a nonzero byte, so a zero read
// back was written by the module. The second swaps the allocator only around the notification.
TEST(MemoryDiscoveredNotify, NewRecordIsZeroFilled) {
  std::ifstream in(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  testsupport::Platform platform(nlohmann::json::parse(in));
  sim::BootOptions options;
  options.newHobFill = 0xA5; // the foundation leaves a new HOB's body as it finds it
  platform.machine->runBoot(options, _ModuleEntryPoint);
  sim::Boot &boot = *platform.machine->currentBoot();
  std::optional<uint32_t> at = boot.findGuidHob(testsupport::kHobRomImage);
  ASSERT_TRUE(at);
  HOB_ROM_IMAGE record = boot.memory().read<HOB_ROM_IMAGE>(*at);
  ASSERT_EQ(record.Reuse, 0);
  ASSERT_EQ(record.FvCount, 3);

  auto zero = [](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
  };
  EXPECT_TRUE(zero(record.Padding19, sizeof record.Padding19));
  EXPECT_TRUE(zero(record.Padding29, sizeof record.Padding29));
  EXPECT_TRUE(zero(record.PaddingCD, sizeof record.PaddingCD));
  EXPECT_TRUE(zero(record.Padding152, sizeof record.Padding152));
  EXPECT_TRUE(zero(record.Padding184, sizeof record.Padding184));
  EXPECT_EQ(record.Fv2ListFixed, 0);
  EXPECT_TRUE(zero(record.Fv2, sizeof record.Fv2));
  // FvCount is 3, so entries 0 to 2 are in use and the unused tail starts at entry 3. The file
  // list below is split at FileCount in the same way.
  EXPECT_TRUE(zero(&record.Fv[3], sizeof(ROM_IMAGE_FV_ENTRY) * (testsupport::kMaxFvs - 3)));
  EXPECT_TRUE(zero(&record.File[record.FileCount],
                   sizeof(ROM_IMAGE_FILE_ENTRY) * (testsupport::kMaxFiles - record.FileCount)));
}

} // namespace

namespace {

// A foundation that hands out a page above 4 GiB: its low 32 bits would name
// memory the boot does not own, so the pass fails before writing to it.
EFI_STATUS EFIAPI AllocateAboveFourGiB(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE, UINTN,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  *Memory = 0x100001000ull;
  // The status reports success, so only a check of the address can stop the pass. Cut to 32 bits,
  // 0x100001000 would become 0x1000.
  return EFI_SUCCESS;
}

TEST(MemoryDiscoveredNotify, SavePageAboveFourGiBIsRefused) {
  std::ifstream in(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  testsupport::Platform platform(nlohmann::json::parse(in));
  sim::Boot &boot = platform.boot();
  ASSERT_EQ(boot.dispatch(_ModuleEntryPoint), EFI_SUCCESS);
  // The boot exposes its table as const; the cast lets the test replace one entry. The real
  // allocator goes back right after the notification.
  auto *services = const_cast<EFI_PEI_SERVICES *>(*boot.services());
  EFI_PEI_ALLOCATE_PAGES real = services->AllocatePages;
  services->AllocatePages = AllocateAboveFourGiB;
  boot.installMemoryDiscovered();
  services->AllocatePages = real;

  ASSERT_FALSE(boot.notifyRuns().empty());
  EXPECT_EQ(boot.notifyRuns()[0].status, EFI_UNSUPPORTED);
  std::optional<uint32_t> at = boot.findGuidHob(testsupport::kHobRomImage);
  // The HOB exists although the pass failed, and its SaveAddress of 0 shows that no truncated
  // address was recorded.
  ASSERT_TRUE(at);
  EXPECT_EQ(boot.memory().read<HOB_ROM_IMAGE>(*at).SaveAddress, 0u);
  EXPECT_TRUE(boot.strayWrites().empty());
}

} // namespace
