// Finding the record HOB by its name.
#include "module/record/RecordLookup.h"
#include "module/Guids.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nlohmann::json;

using testsupport::MinimalImage;

// Exercises the record lookup against a simulated boot whose HOB list grows step by step, and the
// name test against a single record on the stack. The lookup test depends on its order, because
// its HOBs stay in the list and the two null results must be checked before a matching HOB is
// built.
EFI_GUID OtherName() { return fvimage::parseGuid(testsupport::Guid(77)); }

TEST(FindRomImageHob, FirstWholeHobOfItsName) {
  testsupport::Platform platform(MinimalImage());
  sim::Boot &boot = platform.boot();
  EXPECT_EQ(FindRomImageHob(boot.services()), nullptr) << "no GUID HOB at all";

  std::vector<uint8_t> record(sizeof(HOB_ROM_IMAGE) - sizeof(EFI_HOB_GUID_TYPE), 0);
  std::vector<uint8_t> shortData(16, 0);
  boot.buildGuidHob(OtherName(), record);
  EXPECT_EQ(FindRomImageHob(boot.services()), nullptr) << "only other names";

  // With 16 data bytes, this HOB has the right name but must be passed over for the next one.
  boot.buildGuidHob(testsupport::kHobRomImage, shortData); // cannot hold a record
  uint32_t first = boot.buildGuidHob(testsupport::kHobRomImage, record);
  boot.buildGuidHob(testsupport::kHobRomImage, record);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FindRomImageHob(boot.services())), first);
}

TEST(HasRomImageName, EveryByteOfTheNameCounts) {
  alignas(8) HOB_ROM_IMAGE Record{};
  Record.Header.Name = testsupport::kHobRomImage;
  Record.Header.Header.HobType = 0x1234; // neither type nor length is tested
  EXPECT_TRUE(HasRomImageName(&Record));
  for (unsigned i = 0; i < sizeof(EFI_GUID); i++) {
    Record.Header.Name = testsupport::kHobRomImage;
    // Restoring the name before flipping one bit keeps the other 15 bytes equal.
    reinterpret_cast<UINT8 *>(&Record.Header.Name)[i] ^= 0x01;
    EXPECT_FALSE(HasRomImageName(&Record)) << i;
  }
}

} // namespace
