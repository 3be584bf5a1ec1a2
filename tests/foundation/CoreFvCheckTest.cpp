// CheckCoreFvData at its boundaries, on a simulated core of the module's
// layout: counts at the limits, a table or array that runs one byte past the
// RAM the HOBs describe, an FV header in the last bytes below 4 GiB, and the
// boot FV's RAM copy accepted only where the record says it was made.
#include "module/foundation/CoreFvCheck.h"
#include "support/Limits.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

namespace {

constexpr UINT32 kUsable = 0, kFvCount = 2, kTable = 3, kBootFv = 4, kFvHeader = 5, kHandles = 6;

struct Core {
  testsupport::Platform P{testsupport::MinimalImage()};
  sim::Boot &B = P.boot();
  UINT32 Check(const HOB_ROM_IMAGE *Record = nullptr) {
    return CheckCoreFvData(B.services(), Record);
  }
  // The end of the memory the PHIT hands to PEI, where the core's data lives.
  uint32_t PhitTop() {
    return static_cast<uint32_t>(
        B.memory().read<EFI_HOB_HANDOFF_INFO_TABLE>(B.hobList()).EfiMemoryTop);
  }
};

TEST(CheckCoreFvData, CountsAtTheLimits) {
  Core C;
  ASSERT_EQ(C.Check(), kUsable);
  for (uint32_t Count : {0u, testsupport::kCoreFvScanLimit + 1, 0xFFFFFFFFu}) {
    C.B.coreData().CoreFvCount = Count;
    EXPECT_EQ(C.Check(), kFvCount) << Count;
  }
  // Up to the limit the count is taken, and every entry it names is checked:
  // the ones past the platform's FVs hold no FV header.
  C.B.coreData().CoreFvCount = testsupport::kCoreFvScanLimit;
  EXPECT_EQ(C.Check(), kFvHeader);
}

TEST(CheckCoreFvData, SpansEndingOneBytePastTheRam) {
  Core C;
  const sim::CoreLayoutInfo &L = C.B.coreLayout();
  const uint32_t Top = C.PhitTop();
  // A table whose only entry ends exactly at the top is inside; one byte
  // further is not. Entry 0 keeps naming the boot FV.
  std::vector<uint8_t> Entry = C.B.memory().readBytes(C.B.coreFvEntryAddress(0), L.entrySize);
  for (uint32_t Shift : {0u, 1u}) {
    const uint32_t At = Top - L.entrySize + Shift;
    if (Shift == 0) {
      C.B.memory().writeBytes(At, Entry);
    }
    C.B.coreData().CoreFvTable = At;
    EXPECT_EQ(C.Check(), Shift == 0 ? kUsable : kTable) << Shift;
  }
  C.B.coreData().CoreFvTable = C.B.coreFvEntryAddress(0);
  // A handle array of 64 slots (or of the PEIM count) that ends one byte past.
  uint32_t Slots = 64;
  if (L.counted()) {
    Slots = 1; // this FV has no PEIM: claim one
    C.B.coreFvEntry(0).PeimCount = Slots;
  }
  C.B.coreFvEntry(0).FvFileHandles = Top - 4 * Slots + 1;
  EXPECT_EQ(C.Check(), kHandles);
}

TEST(CheckCoreFvData, FvHeaderInTheLastBytesBelowFourGiB) {
  Core C;
  // A second entry whose header would run past 4 GiB: refused unread.
  C.B.coreData().CoreFvCount = 2;
  for (uint32_t Header : {0xFFFFFFF8u, 0u}) {
    C.B.coreFvEntry(1).FvHeader = Header;
    EXPECT_EQ(C.Check(), kFvHeader) << Header;
  }
}

TEST(CheckCoreFvData, BootFvCopyOnlyWhereTheRecordMadeIt) {
  Core C;
  const uint32_t BootFv = C.B.coreFvEntry(0).FvHeader;
  // Entry 0 on a RAM copy (a copy of the header in temporary RAM) while the
  // core's own answer stays the flash address: the simulated core answers
  // from its entry, so point the table word at a second table.
  const sim::CoreLayoutInfo &L = C.B.coreLayout();
  const uint32_t Copy = C.B.allocateTemp(0x1000, 8);
  C.B.memory().writeBytes(Copy, C.B.memory().readBytes(BootFv, 0x1000));
  const uint32_t Table = C.B.allocateTemp(L.entrySize, 8);
  C.B.memory().writeBytes(Table, C.B.memory().readBytes(C.B.coreFvEntryAddress(0), L.entrySize));
  C.B.memory().write32(Table + L.fvHeader, Copy);
  C.B.coreData().CoreFvTable = Table;
  EXPECT_EQ(C.Check(), kBootFv);
  HOB_ROM_IMAGE Record{};
  Record.FvCount = 1;
  Record.Fv[0].FvBase = BootFv;
  Record.Fv[0].RamBase = Copy;
  EXPECT_EQ(C.Check(&Record), kBootFv) << "not marked copied";
  Record.Fv[0].Copied = 1;
  EXPECT_EQ(C.Check(&Record), kUsable);
  Record.Fv[0].FvBase = BootFv + 8;
  EXPECT_EQ(C.Check(&Record), kBootFv) << "the copy of another FV";
}

} // namespace
