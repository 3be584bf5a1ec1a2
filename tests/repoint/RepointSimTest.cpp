// Re-pointing on a simulated boot: the core table, FV HOBs and FV-info PPIs
// the simulated foundation builds, with flash mapped read-only so that any
// write into it faults.
#include "module/Guids.h"
#include "module/entry/Entry.h"
#include "module/repoint/Repoint.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::File;
using testsupport::Guid;
using testsupport::Platform;

constexpr uint32_t kBase = 0xEFE00000u;
constexpr uint32_t kDxe = kBase;             // 256 KiB
constexpr uint32_t kBoot = kBase + 0xC0000u; // 256 KiB, ends the image
constexpr uint32_t kFvSize = 0x40000u;
constexpr uint32_t kRamDxe = 0x80200000u;
constexpr uint32_t kRamBoot = 0x80100000u;

// The body of a RAW file: an FV-info PPI interface describing an FV, as a
// PEIM running in place would keep it among its static data.
std::string InfoPpiHex(uint32_t FvInfo, uint32_t FvInfoSize) {
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Ppi{};
  Ppi.FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(FvInfo));
  Ppi.FvInfoSize = FvInfoSize;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Ppi);
  std::string Hex;
  char Two[3];
  for (size_t K = 0; K < sizeof(Ppi); K++) {
    std::snprintf(Two, sizeof Two, "%02X", Bytes[K]);
    Hex += Two;
  }
  return Hex;
}

json Image() {
  return {{"base", kBase},
          {"size", "0x100000"},
          {"volumes",
           json::array({{{"id", "dxe"},
                         {"offset", kDxe - kBase},
                         {"length", kFvSize},
                         {"files", json::array({File("DRIVER", Guid(20), 3000)})}},
                        {{"id", "boot"},
                         {"offset", kBoot - kBase},
                         {"length", kFvSize},
                         {"files", json::array({File("PEI_CORE", Guid(2), 5000),
                                                File("PEIM", Guid(3), 700),
                                                File("PEIM", Guid(4), 900),
                                                {{"type", "RAW"},
                                                 {"name", Guid(5)},
                                                 {"body", InfoPpiHex(kDxe, kFvSize)}}})}}})}};
}

HOB_ROM_IMAGE Record(UINT8 BootCopied, UINT8 DxeCopied) {
  HOB_ROM_IMAGE R{};
  std::memcpy(&R.Header.Name, &testsupport::kHobRomImage, sizeof(EFI_GUID));
  R.FvCount = 2;
  R.Fv[0] = {kBoot, kFvSize, kFvSize, kRamBoot, 0x40, BootCopied, 1};
  R.Fv[1] = {kDxe, kFvSize, kFvSize, kRamDxe, 0x40, DxeCopied, 0};
  return R;
}

struct Seen {
  std::vector<uint32_t> Words;
  bool operator==(const Seen &) const = default;
};

// Everything re-pointing may move, as the test reads it back.
Seen Snapshot(sim::Boot &B) {
  Seen S;
  for (unsigned J = 0; J < B.coreData().CoreFvCount; J++) {
    S.Words.push_back(B.coreFvEntry(J).FvHeader);
    S.Words.push_back(B.coreFvEntry(J).FvHandle);
    for (uint32_t H : B.fvFileHandles(J)) {
      S.Words.push_back(H);
    }
  }
  for (uint32_t H : B.currentFvFileHandles()) {
    S.Words.push_back(H);
  }
  for (const sim::HobInfo &Hob : B.hobsOfType(EFI_HOB_TYPE_FV)) {
    S.Words.push_back(static_cast<uint32_t>(B.memory().read64(Hob.address + 8)));
  }
  for (uint32_t Ppi : B.locateAll(testsupport::kFirmwareVolumeInfoPpi)) {
    S.Words.push_back(B.memory().read32(Ppi + 0x10));
  }
  return S;
}

int CoreIndexOf(sim::Boot &B, uint32_t Flash) {
  for (unsigned J = 0; J < B.coreData().CoreFvCount; J++) {
    if (B.coreFvEntry(J).FvHandle == Flash) {
      return static_cast<int>(J);
    }
  }
  return -1;
}

TEST(RepointOnSimulatedBoot, MovesCopiedFvsEverywhereAndOnlyOnce) {
  Platform P(Image());
  sim::Boot &B = P.boot();
  const int BootIndex = CoreIndexOf(B, kBoot);
  const int DxeIndex = CoreIndexOf(B, kDxe);
  ASSERT_GE(BootIndex, 0);
  ASSERT_GE(DxeIndex, 0);
  const std::vector<uint32_t> BootHandles = B.fvFileHandles(BootIndex);
  ASSERT_FALSE(BootHandles.empty());
  ASSERT_EQ(B.hobsOfType(EFI_HOB_TYPE_FV).size(), 2u);
  ASSERT_EQ(B.locateAll(testsupport::kFirmwareVolumeInfoPpi).size(), 2u);

  // The boot FV is being dispatched: the working array holds its handles (in
  // a layout that shares it, it is the entry's own array, moved once).
  B.coreData().CoreCurrentFvIndex = static_cast<UINT32>(BootIndex);
  const uint32_t Working = B.coreData().CoreCurrentFvFileHandles;
  for (size_t K = 0; K < BootHandles.size(); K++) {
    B.memory().write32(Working + 4 * static_cast<uint32_t>(K), BootHandles[K]);
  }

  HOB_ROM_IMAGE R = Record(1, 0); // memory discovery: the file-by-file FV only
  RepointCoreFvTable(B.services(), &R);
  RepointFvHobsAndPpis(B.services(), &R, TRUE);

  const uint32_t Delta = kRamBoot - kBoot;
  EXPECT_EQ(B.coreFvEntry(BootIndex).FvHeader, kRamBoot);
  EXPECT_EQ(B.coreFvEntry(BootIndex).FvHandle, kRamBoot);
  const std::vector<uint32_t> Moved = B.fvFileHandles(BootIndex);
  ASSERT_EQ(Moved.size(), BootHandles.size());
  for (size_t K = 0; K < Moved.size(); K++) {
    EXPECT_EQ(Moved[K], BootHandles[K] + Delta) << K;
    EXPECT_EQ(B.memory().read32(Working + 4 * static_cast<uint32_t>(K)), BootHandles[K] + Delta)
        << K;
  }
  EXPECT_EQ(B.coreFvEntry(DxeIndex).FvHeader, kDxe);

  const Seen AfterFirst = Snapshot(B);
  RepointCoreFvTable(B.services(), &R);
  RepointFvHobsAndPpis(B.services(), &R, TRUE);
  EXPECT_EQ(Snapshot(B), AfterFirst) << "a second run with the same record moves nothing";

  // End of PEI: the whole-copy FV is copied now and moves; the boot FV stays.
  R.Fv[1].Copied = 1;
  RepointCoreFvTable(B.services(), &R);
  RepointFvHobsAndPpis(B.services(), &R, TRUE);
  EXPECT_EQ(B.coreFvEntry(DxeIndex).FvHeader, kRamDxe);
  EXPECT_EQ(B.coreFvEntry(DxeIndex).FvHandle, kRamDxe);
  EXPECT_EQ(B.fvFileHandles(BootIndex), Moved);

  std::vector<uint32_t> HobBases;
  for (const sim::HobInfo &Hob : B.hobsOfType(EFI_HOB_TYPE_FV)) {
    HobBases.push_back(static_cast<uint32_t>(B.memory().read64(Hob.address + 8)));
    EXPECT_EQ(B.memory().read32(Hob.address + 12), 0u) << "upper half 0";
    EXPECT_EQ(B.memory().read64(Hob.address + 16), uint64_t{kFvSize}) << "Length kept";
  }
  EXPECT_NE(std::find(HobBases.begin(), HobBases.end(), kRamBoot), HobBases.end());
  EXPECT_NE(std::find(HobBases.begin(), HobBases.end(), kRamDxe), HobBases.end());
  EXPECT_EQ(std::find(HobBases.begin(), HobBases.end(), kDxe), HobBases.end());
}

TEST(RepointOnSimulatedBoot, StaticInfoPpiInFlashIsLeftAsItIs) {
  Platform P(Image());
  sim::Boot &B = P.boot();
  // A PEIM running in place installs the interface it keeps in flash.
  const uint32_t StaticPpi = P.image.base + P.image.file(fvimage::parseGuid(Guid(5)))->dataOffset;
  ASSERT_TRUE(B.memory().isFlash(StaticPpi, sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI)));
  B.installPpi(testsupport::kFirmwareVolumeInfoPpi, StaticPpi);

  HOB_ROM_IMAGE R = Record(1, 1);
  RepointCoreFvTable(B.services(), &R);
  RepointFvHobsAndPpis(B.services(), &R, TRUE); // a flash write would fault
  EXPECT_EQ(B.memory().read32(StaticPpi + 0x10), kDxe);

  // The platform's own FV-info PPIs, in temporary RAM, did move.
  for (uint32_t Ppi : B.locateAll(testsupport::kFirmwareVolumeInfoPpi)) {
    if (Ppi != StaticPpi) {
      uint32_t FvInfo = B.memory().read32(Ppi + 0x10);
      EXPECT_TRUE(FvInfo == kRamDxe || FvInfo == kRamBoot) << std::hex << FvInfo;
    }
  }
}

} // namespace

namespace {

using testsupport::File;
using testsupport::Guid;

constexpr uint32_t kSmallFv = 0x2000u;

// A PEIM that runs in place from an FV the module does not list installs the
// FV-info PPI it keeps in flash, describing the boot FV. The FV is unlisted
// for each reason there is; the module writes only interfaces in RAM.
TEST(RepointOnSimulatedBoot, InfoPpisAreWrittenOnlyInRamTheHobsDescribe) {
  constexpr uint32_t Base = 0xEFE00000u;
  constexpr uint32_t BootOffset = 0x1FE000u; // the last 8 KiB of 2 MiB
  const uint32_t BootFv = Base + BootOffset;
  const std::string StaticPpi = InfoPpiHex(BootFv, kSmallFv);
  json Volumes = json::array();
  json Areas = json::array();
  unsigned Name = 100;
  // An FV of 8 KiB at Offset with a RAW file holding a static FV-info PPI.
  auto AddFv = [&](const std::string &Id, uint32_t Offset) {
    Volumes.push_back(
        {{"id", Id},
         {"offset", Offset},
         {"length", kSmallFv},
         {"files", json::array({{{"type", "RAW"}, {"name", Guid(Name++)}, {"body", StaticPpi}}})}});
  };
  AddFv("type1", 0x0000);
  Areas.push_back({{"volume", "type1"}, {"type", 1}, {"attributes", "0x02"}});
  AddFv("attributes", 0x2000);
  Areas.push_back({{"volume", "attributes"}, {"type", 0}, {"attributes", "0x11"}});
  Areas.push_back({{"volume", "boot"}, {"type", 0}, {"attributes", "0x02"}});
  for (unsigned K = 0; K < 7; K++) { // with the boot FV, the 8 the record holds
    std::string Id = "listed" + std::to_string(K);
    AddFv(Id, 0x4000 + K * kSmallFv);
    Areas.push_back({{"volume", Id}, {"type", 0}, {"attributes", "0x04"}});
  }
  AddFv("ninth", 0x12000);
  Areas.push_back({{"volume", "ninth"}, {"type", 0}, {"attributes", "0x08"}});
  AddFv("outside", 0x14000); // in no area
  Volumes.push_back({{"id", "boot"},
                     {"offset", BootOffset},
                     {"length", kSmallFv},
                     {"files", json::array({File("PEI_CORE", Guid(1), 0x200),
                                            File("PEIM", Guid(2), 0x100),
                                            {{"type", "ROM_LAYOUT"}}})}});
  json Description = {
      {"base", Base},
      {"size", "0x200000"},
      {"volumes", Volumes},
      {"romLayout", {{"volume", "boot"}, {"descriptorSize", 40}, {"areas", Areas}}}};
  Platform P(Description);
  sim::Boot &B = P.boot();
  ASSERT_EQ(B.dispatch(_ModuleEntryPoint), EFI_SUCCESS);

  struct Placed {
    std::string What;
    uint32_t Interface;
    bool Moves;
  };
  std::vector<Placed> Ppis;
  for (const char *Id : {"type1", "attributes", "ninth", "outside", "listed3"}) {
    uint32_t At = P.image.base + P.image.volume(Id)->files.front().dataOffset;
    ASSERT_TRUE(B.memory().isFlash(At, sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI)));
    Ppis.push_back({std::string("in flash, FV ") + Id, At, false});
  }
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Ram{};
  Ram.FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(BootFv));
  Ram.FvInfoSize = kSmallFv;
  uint32_t Temp = B.allocateTemp(sizeof Ram);
  B.memory().write(Temp, Ram);
  Ppis.push_back({"in temporary RAM", Temp, true});
  // The PHIT hands PEI temporary RAM up to 0x18 bytes into this one: its
  // FvInfo and FvInfoSize lie inside, the rest of the interface does not.
  uint32_t Straddling = B.allocateTemp(sizeof Ram);
  B.memory().write(Straddling, Ram);
  B.memory().write64(B.hobList() + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop),
                     Straddling + 0x18);
  Ppis.push_back({"in the last bytes of the RAM the PHIT hands to PEI", Straddling, false});
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ((*B.services())->AllocatePages(B.services(), EfiBootServicesData, 1, &Page),
            EFI_SUCCESS);
  B.memory().write(static_cast<uint32_t>(Page) + 0x100, Ram);
  Ppis.push_back({"in permanent memory", static_cast<uint32_t>(Page) + 0x100, true});
  for (const Placed &Ppi : Ppis) {
    B.installPpi(testsupport::kFirmwareVolumeInfoPpi, Ppi.Interface);
  }

  B.installMemoryDiscovered(); // a write into flash would fault here
  B.installEndOfPei();
  std::optional<uint32_t> At = B.findGuidHob(testsupport::kHobRomImage);
  ASSERT_TRUE(At);
  HOB_ROM_IMAGE Record = B.memory().read<HOB_ROM_IMAGE>(*At);
  ASSERT_EQ(Record.FvCount, ROM_IMAGE_MAX_FVS);
  ASSERT_EQ(Record.Fv[0].FvBase, BootFv);
  ASSERT_EQ(Record.Fv[0].Copied, 1);
  for (const Placed &Ppi : Ppis) {
    EXPECT_EQ(B.memory().read32(Ppi.Interface + 0x10), Ppi.Moves ? Record.Fv[0].RamBase : BootFv)
        << Ppi.What;
  }
}

} // namespace

namespace {

// An FV-info PPI installed with a NULL interface is skipped; the walk goes on
// to the instances after it.
TEST(RepointOnSimulatedBoot, InfoPpiWithANullInterfaceDoesNotEndTheWalk) {
  Platform P(Image());
  sim::Boot &B = P.boot();
  const size_t Before = B.locateAll(testsupport::kFirmwareVolumeInfoPpi).size();
  B.installPpi(testsupport::kFirmwareVolumeInfoPpi, 0);
  uint32_t Later = B.allocateTemp(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI));
  auto &Info = B.memory().at<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>(Later);
  Info.FvFormat = testsupport::kFirmwareFileSystem2;
  Info.FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(kDxe));
  Info.FvInfoSize = kFvSize;
  B.installPpi(testsupport::kFirmwareVolumeInfoPpi, Later);
  std::vector<uint32_t> All = B.locateAll(testsupport::kFirmwareVolumeInfoPpi);
  ASSERT_EQ(All.size(), Before + 2);
  ASSERT_EQ(All[Before], 0u);
  ASSERT_EQ(All[Before + 1], Later);

  HOB_ROM_IMAGE R = Record(1, 1);
  RepointCoreFvTable(B.services(), &R);
  RepointFvHobsAndPpis(B.services(), &R, TRUE);
  EXPECT_EQ(B.memory().read32(Later + 0x10), kRamDxe);
}

} // namespace

namespace {

// A PEIM running from a RAM copy installs the FV-info PPI it keeps among its
// static data, so the interface lies inside the copy: the re-pointing leaves
// it as it is, since the copy holds what its digest was taken of. The same
// for an interface in the save page; one elsewhere in RAM moves.
TEST(RepointOnSimulatedBoot, InfoPpisInsideACopyOrTheSavePageAreNotWritten) {
  Platform P(Image());
  sim::Boot &B = P.boot();
  B.installMemoryDiscovered(); // the resource HOB of permanent memory; the module is not dispatched
  const EFI_PEI_SERVICES **S = B.services();
  auto Pages = [&](unsigned Count) {
    EFI_PHYSICAL_ADDRESS At = 0;
    EXPECT_EQ((*S)->AllocatePages(S, EfiRuntimeServicesData, Count, &At), EFI_SUCCESS);
    return static_cast<uint32_t>(At);
  };
  HOB_ROM_IMAGE R = Record(1, 1);
  R.Fv[0].RamBase = Pages(kFvSize / EFI_PAGE_SIZE);
  R.Fv[1].RamBase = Pages(kFvSize / EFI_PAGE_SIZE);
  R.SaveAddress = Pages(1);
  const uint32_t Elsewhere = Pages(1);
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info{};
  Info.FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(kDxe));
  Info.FvInfoSize = kFvSize;
  struct Placed {
    const char *What;
    uint32_t Interface;
    bool Moves;
  };
  const Placed Ppis[] = {
      {"inside the boot FV's copy", R.Fv[0].RamBase + 0x1000, false},
      {"at the last bytes of the DXE copy", R.Fv[1].RamBase + kFvSize - sizeof Info, false},
      {"in the save page", static_cast<uint32_t>(R.SaveAddress) + 0x800, false},
      {"in other runtime data", Elsewhere, true},
  };
  for (const Placed &Ppi : Ppis) {
    B.memory().write(Ppi.Interface, Info);
    B.installPpi(testsupport::kFirmwareVolumeInfoPpi, Ppi.Interface);
  }
  RepointFvHobsAndPpis(S, &R, TRUE);
  for (const Placed &Ppi : Ppis) {
    EXPECT_EQ(B.memory().read32(Ppi.Interface + 0x10), Ppi.Moves ? R.Fv[1].RamBase : kDxe)
        << Ppi.What;
  }
}

} // namespace
