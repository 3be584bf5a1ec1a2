// The FV list of a fresh record: which areas are shadowed, how, and which
// files are refreshed on reuse.
#include "module/discovery/FvList.h"
#include "module/Guids.h"
#include "module/foundation/CoreFvCheck.h"
#include "module/foundation/PeiFoundation.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The memory-discovered callback's verdict on the core's data, which the FV
// list is given.
BOOLEAN CoreUsable(const EFI_PEI_SERVICES **Services) {
  return (BOOLEAN)(CheckCoreFvData(Services, nullptr) == CORE_VIEW_USABLE);
}

using nlohmann::json;
using testsupport::File;
using testsupport::Guid;
using testsupport::kRefreshFreeform;
using testsupport::kRefreshRaw;
using testsupport::Platform;

constexpr uint32_t kFileByFileFv = FVSHADOW_FILE_BY_FILE_FV;
constexpr uint32_t kBase = 0xFFE00000u; // presented lower, see testsupport::Platform

json Volume(const std::string &id, uint32_t address, uint32_t length, json files) {
  return {{"id", id}, {"offset", address - kBase}, {"length", length}, {"files", files}};
}
json Area(const std::string &volume, uint32_t type = 0, uint32_t attributes = 0x02) {
  return {{"volume", volume}, {"type", type}, {"attributes", attributes}};
}

// Boot FV at the top, a file-by-file FV at the listed address, a whole-copy
// FV at the bottom, and an NVRAM area of another type.
json PlatformImage() {
  return {
      {"base", kBase},
      {"size", "0x200000"},
      {"volumes",
       json::array({
           Volume("dxe", kBase, 0x40000,
                  {File("DRIVER", Guid(20), 3000), File("FREEFORM", kRefreshFreeform, 61),
                   File("PEIM", kRefreshRaw, 100)}),
           Volume("second", kFileByFileFv, 0x40000, {File("PEIM", Guid(30), 1000)}),
           Volume("boot", 0xFFF80000u, 0x80000,
                  {File("SEC_CORE", Guid(1), 600),
                   File("PEI_CORE", Guid(2), 5000),
                   File("PEIM", Guid(3), 700),
                   File("RAW", kRefreshRaw, 13),
                   {{"type", "ROM_LAYOUT"}},
                   File("PEIM", Guid(4), 333)}),
       })},
      {"romLayout",
       {{"volume", "boot"},
        {"areas",
         json::array({Area("boot"),
                      Area("second", 0, 0x04),
                      Area("dxe", 0, 0x20),
                      {{"offset", 0x40000u}, {"size", 0x10000}, {"type", 1}, {"attributes", 0x02}},
                      Area("dxe", 0, 0x11)})}}},
  };
}

// A fresh record as the memory-discovered callback hands it over.
struct Fresh {
  alignas(8) HOB_ROM_IMAGE Record{};
};

// A file of one volume by name (names repeat across volumes here).
const fvimage::FileInfo &FileOf(const Platform &p, const std::string &volume,
                                const std::string &name) {
  for (const fvimage::FileInfo &f : p.image.volume(volume)->files) {
    if (fvimage::sameGuid(f.name, fvimage::parseGuid(name))) {
      return f;
    }
  }
  throw std::runtime_error("no file " + name + " in " + volume);
}
uint32_t FileAt(const Platform &p, const std::string &volume, const std::string &name) {
  return p.image.base + FileOf(p, volume, name).offset;
}
uint32_t FileEnd(const Platform &p, const std::string &volume, const std::string &name) {
  return FileAt(p, volume, name) + FileOf(p, volume, name).size;
}

TEST(BuildFvList, ListsQualifyingFvsWithUsedSizesCopyModesAndRefreshFiles) {
  Platform p(PlatformImage());
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);

  const HOB_ROM_IMAGE &r = fresh.Record;
  ASSERT_EQ(r.FvCount, 3);
  struct Expected {
    std::string id;
    uint32_t size;
    std::string lastFile;
    uint8_t copyMode;
  };
  const Expected expected[] = {{"boot", 0x80000, Guid(4), 1},
                               {"second", 0x40000, Guid(30), 1},
                               {"dxe", 0x40000, kRefreshRaw, 0}};
  for (unsigned i = 0; i < 3; i++) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(r.Fv[i].FvBase, p.fv(expected[i].id));
    EXPECT_EQ(r.Fv[i].FvSize, expected[i].size);
    EXPECT_EQ(r.Fv[i].UsedSize,
              FileEnd(p, expected[i].id, expected[i].lastFile) - p.fv(expected[i].id))
        << "ends at the last file's 24-bit Size, not aligned";
    EXPECT_EQ(r.Fv[i].RamBase, 0u);
    EXPECT_EQ(r.Fv[i].CopyMode, expected[i].copyMode);
  }
  EXPECT_NE(r.Fv[0].UsedSize % 8, 0u) << "fixture: last file size not a multiple of 8";

  // RAW and FREEFORM files on the list; the PEIM with a listed name is not.
  ASSERT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.File[0].FileAddress, FileAt(p, "boot", kRefreshRaw));
  EXPECT_EQ(RomImageFileSize(&r.File[0]), 24u + 13u);
  EXPECT_EQ(r.File[0].FvIndex, 0);
  EXPECT_EQ(r.File[1].FileAddress, FileAt(p, "dxe", kRefreshFreeform));
  EXPECT_EQ(RomImageFileSize(&r.File[1]), 24u + 4u + 61u) << "a raw section carries the body";
  EXPECT_EQ(r.File[1].FvIndex, 2);
}

TEST(BuildFvList, StopFileEndsTheUsedPartOfEveryFv) {
  // The stop file is itself a listed RAW file: it keeps its File entry, but
  // it and every later file are outside the used part and not compared.
  json image = PlatformImage();
  image["volumes"][0]["files"] = {File("DRIVER", Guid(20), 3000), File("RAW", kRefreshRaw, 40),
                                  File("FREEFORM", kRefreshFreeform, 61)};
  Platform p(image);
  sim::BootOptions options;
  options.copyLimitStopFile = fvimage::parseGuid(kRefreshRaw);
  sim::Boot &boot = p.boot(options);
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);

  const HOB_ROM_IMAGE &r = fresh.Record;
  ASSERT_EQ(r.FvCount, 3);
  EXPECT_EQ(r.Fv[0].UsedSize, FileAt(p, "boot", kRefreshRaw) - p.fv("boot"))
      << "ends before the stop file";
  EXPECT_EQ(r.Fv[2].UsedSize, FileEnd(p, "dxe", Guid(20)) - p.fv("dxe"));
  ASSERT_EQ(r.FileCount, 2) << "the FREEFORM file after the stop file is not compared";
  EXPECT_EQ(r.File[0].FvIndex, 0);
  EXPECT_EQ(r.File[1].FvIndex, 2);
  EXPECT_EQ(r.File[1].FileAddress, FileAt(p, "dxe", kRefreshRaw));
}

TEST(BuildFvList, FileByFileAddressNeedsAZeroHighHalf) {
  json image = PlatformImage();
  image["romLayout"]["areas"][1]["addressHigh"] = 1;
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);
  ASSERT_EQ(fresh.Record.FvCount, 3);
  EXPECT_EQ(fresh.Record.Fv[1].FvBase, p.fv("second")) << "listed by its low 32 bits";
  EXPECT_EQ(fresh.Record.Fv[1].CopyMode, 0);

  // The boot FV is recognised by its low 32 bits alone.
  image = PlatformImage();
  image["romLayout"]["areas"][0]["addressHigh"] = 1;
  Platform q(image);
  sim::Boot &boot2 = q.boot();
  Fresh fresh2;
  ASSERT_EQ(BuildFvList(boot2.services(), &fresh2.Record, CoreUsable(boot2.services())),
            EFI_SUCCESS);
  EXPECT_EQ(fresh2.Record.Fv[0].CopyMode, 1);
}

TEST(BuildFvList, NoQualifyingAreaOrNoLayout) {
  json image = PlatformImage();
  image["romLayout"]["areas"] = {Area("boot", 1), Area("dxe", 0, 0x01), Area("second", 0, 0x10)};
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  EXPECT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())),
            EFI_UNSUPPORTED);
  EXPECT_EQ(fresh.Record.FvCount, 0);
  EXPECT_EQ(fresh.Record.FileCount, 0);

  // No ROM layout at all: the record is untouched and no PPI is looked for.
  image = PlatformImage();
  image["volumes"][2]["files"].erase(4);
  image.erase("romLayout");
  Platform q(image);
  sim::Boot &boot2 = q.boot();
  Fresh fresh2;
  std::memset(&fresh2.Record, 0xA5, sizeof fresh2.Record);
  unsigned locates = boot2.serviceCalls(sim::Service::LocatePpi);
  EXPECT_EQ(BuildFvList(boot2.services(), &fresh2.Record, CoreUsable(boot2.services())),
            EFI_UNSUPPORTED);
  EXPECT_EQ(boot2.serviceCalls(sim::Service::LocatePpi), locates);
  for (size_t i = 0; i < sizeof fresh2.Record; i++) {
    ASSERT_EQ(reinterpret_cast<UINT8 *>(&fresh2.Record)[i], 0xA5) << i;
  }
}

// An area that holds no well-formed FV is skipped and stays in flash; the
// areas after it are still listed, and it leaves no File entry behind.
TEST(BuildFvList, MalformedFvHeadersAreSkipped) {
  struct Case {
    const char *what;
    json volume; // overrides of the FV
    json area;   // overrides of its ROM layout area
  };
  const Case cases[] = {
      {"signature", {{"signature", "0x4856465E"}}, json::object()},
      {"header shorter than the fixed header", {{"headerLength", 0x38}}, json::object()},
      {"header longer than the area",
       {{"headerLength", 0xF000}, {"fvLength", 0x8000}},
       {{"size", 0x8000}}},
      {"area too small for a header", {{"fvLength", 0x30}}, {{"size", 0x30}}},
      {"FvLength beyond the area", {{"fvLength", "0x80000"}}, json::object()},
      {"extension header beyond the area",
       {{"extHeader", {{"fvName", Guid(9)}}}, {"extHeaderSize", 0x7FFFFFF0}},
       json::object()},
      {"extension header smaller than its fixed part",
       {{"extHeader", {{"fvName", Guid(9)}}}, {"extHeaderSize", 19}},
       json::object()},
      {"area beyond 4 GiB",
       json::object(),
       {{"address", "0xFFFF0000"}, {"size", 0x40000}, {"type", 0}, {"attributes", 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json image = PlatformImage();
    image["volumes"][0].update(c.volume);
    json &area = image["romLayout"]["areas"][2];
    if (c.area.contains("address")) {
      area = c.area; // a raw area in place of the volume's
    } else {
      area.update(c.area);
    }
    Platform p(image);
    sim::BootOptions options;
    sim::Boot &boot = p.boot(options);
    Fresh fresh;
    ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())),
              EFI_SUCCESS);
    ASSERT_EQ(fresh.Record.FvCount, 2);
    EXPECT_EQ(fresh.Record.Fv[0].FvBase, p.fv("boot"));
    EXPECT_EQ(fresh.Record.Fv[1].FvBase, p.fv("second"));
    ASSERT_EQ(fresh.Record.FileCount, 1);
    EXPECT_EQ(fresh.Record.File[0].FvIndex, 0);
  }
}

TEST(BuildFvList, FvWithoutFilesUsesItsHeaderEnd) {
  json image = PlatformImage();
  image["volumes"][1]["files"] = json::array();
  image["volumes"][1]["extHeader"] = {{"fvName", Guid(40)}};
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);
  const auto *fv = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(p.fv("second"));
  const auto *ext = reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER *>(p.fv("second") +
                                                                             fv->ExtHeaderOffset);
  EXPECT_EQ(fresh.Record.Fv[1].UsedSize, (fv->ExtHeaderOffset + ext->ExtHeaderSize + 7u) & ~7u);
}

// Capacity: the 9th FV and the 17th refresh file are not listed, and a file
// of an FV that is not listed leaves no entry.
TEST(BuildFvList, RecordCapacityIsNeverExceeded) {
  json volumes = json::array();
  json areas = json::array();
  for (unsigned i = 0; i < 10; i++) {
    json files = json::array();
    for (unsigned k = 0; k < 2; k++) {
      files.push_back(File("RAW", kRefreshRaw, 8 + k));
    }
    if (i == 9) {
      files.push_back(File("PEI_CORE", Guid(2), 100));
      files.push_back({{"type", "ROM_LAYOUT"}});
    }
    std::string id = "fv" + std::to_string(i);
    volumes.push_back(Volume(id, kBase + i * 0x10000u, 0x10000, files));
    areas.push_back(Area(id));
  }
  json image = {{"base", kBase},
                {"size", "0xA0000"},
                {"volumes", volumes},
                {"romLayout", {{"volume", "fv9"}, {"areas", areas}}}};
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);
  EXPECT_EQ(fresh.Record.FvCount, 8);
  EXPECT_EQ(fresh.Record.FileCount, 16);
  EXPECT_EQ(fresh.Record.File[15].FvIndex, 7);
  EXPECT_EQ(fresh.Record.Fv[7].FvBase, p.fv("fv7"));
}

// A foundation that reports a file running past the area would make the copy
// passes write past their buffer: that FV is not listed, and its refresh
// file leaves no entry. The FV lies in RAM here so that its last file can be
// enlarged after the real service has returned it.
EFI_PEI_FFS_FIND_NEXT_FILE2 gRealFindNextFile = nullptr;
uint32_t gFileToEnlarge = 0;
EFI_STATUS EFIAPI FindNextFileEnlarging(CONST EFI_PEI_SERVICES **PeiServices,
                                        EFI_FV_FILETYPE SearchType,
                                        CONST EFI_PEI_FV_HANDLE FvHandle,
                                        EFI_PEI_FILE_HANDLE *FileHandle) {
  EFI_STATUS Status = gRealFindNextFile(PeiServices, SearchType, FvHandle, FileHandle);
  if (!EFI_ERROR(Status) && reinterpret_cast<uintptr_t>(*FileHandle) == gFileToEnlarge) {
    static_cast<EFI_FFS_FILE_HEADER *>(*FileHandle)->Size[2] = 0x10; // 1 MiB more
  }
  return Status;
}

TEST(BuildFvList, UsedPartBeyondTheAreaIsSkipped) {
  constexpr uint32_t kRamFv = 0x80000000u;
  json image = PlatformImage();
  image["romLayout"]["areas"][2] = {
      {"address", kRamFv}, {"size", 0x40000}, {"type", 0}, {"attributes", 0x02}};
  Platform p(image);
  sim::Boot &boot = p.boot();
  boot.memory().writeBytes(kRamFv, std::span(p.image.bytes).subspan(0, 0x40000));
  auto *services = const_cast<EFI_PEI_SERVICES *>(*boot.services());
  gRealFindNextFile = services->FfsFindNextFile;
  gFileToEnlarge = kRamFv + p.image.volumes[0].files[2].offset; // its last file
  services->FfsFindNextFile = FindNextFileEnlarging;
  Fresh fresh;
  EFI_STATUS status = BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services()));
  services->FfsFindNextFile = gRealFindNextFile;
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(fresh.Record.FvCount, 2);
  EXPECT_EQ(fresh.Record.FileCount, 1) << "the FREEFORM file of the skipped FV is not listed";
  EXPECT_EQ(fresh.Record.File[0].FvIndex, 0);
}

// A header that ends within 8 bytes of the area's end leaves no room for the
// aligned used part of an FV without files.
TEST(BuildFvList, EmptyFvWhoseAlignedHeaderPassesTheArea) {
  json image = PlatformImage();
  image["volumes"][1]["files"] = json::array();
  image["volumes"][1]["extHeader"] = {{"fvName", Guid(40)}};
  image["volumes"][1]["fvLength"] = 0x5C;
  image["romLayout"]["areas"][1]["size"] = 0x5C;
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);
  ASSERT_EQ(fresh.Record.FvCount, 2);
  EXPECT_EQ(fresh.Record.Fv[1].FvBase, p.fv("dxe"));
}

} // namespace

namespace {

// Only EFI_NOT_FOUND ends an FV's files. Any other status of the walk, here
// in the middle of the boot FV after its refresh file, skips that FV with the
// refresh files found in it; the other FVs are listed as usual.
TEST(BuildFvList, FailingWalkSkipsTheFvAndItsRefreshFiles) {
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_INVALID_PARAMETER}) {
    SCOPED_TRACE(status);
    Platform p(PlatformImage());
    sim::BootOptions options;
    options.faults = {{sim::Service::FfsFindNextFile, 5, status}}; // the boot FV is walked first
    sim::Boot &boot = p.boot(options);
    Fresh fresh;
    ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())),
              EFI_SUCCESS);
    const HOB_ROM_IMAGE &r = fresh.Record;
    ASSERT_EQ(r.FvCount, 2);
    EXPECT_EQ(r.Fv[0].FvBase, p.fv("second"));
    EXPECT_EQ(r.Fv[1].FvBase, p.fv("dxe"));
    ASSERT_EQ(r.FileCount, 1) << "the boot FV's RAW refresh file went with it";
    EXPECT_EQ(r.File[0].FileAddress, FileAt(p, "dxe", kRefreshFreeform));
    EXPECT_EQ(r.File[0].FvIndex, 1);
  }
}

// The boot FV is the one whose header core entry 0 reads (FvHeader); the FV
// base beside it (FvHandle, matched against FV HOBs) plays no part.
TEST(BuildFvList, BootFvIsTheFvHeaderOfCoreEntryZero) {
  struct Case {
    const char *what;
    std::string header, handle; // volumes named by core entry 0
    uint8_t bootMode, dxeMode;  // CopyMode of the boot and the DXE FV
  };
  const Case cases[] = {
      {"handle names another FV", "boot", "dxe", 1, 0},
      {"header names another FV", "dxe", "boot", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform p(PlatformImage());
    sim::Boot &boot = p.boot();
    ASSERT_NE(GetFirstRomArea(), nullptr) << "the layout comes from the FV the core runs from";
    boot.coreFvEntry(0).FvHeader = p.fv(c.header);
    boot.coreFvEntry(0).FvHandle = p.fv(c.handle);
    Fresh fresh;
    ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())),
              EFI_SUCCESS);
    ASSERT_EQ(fresh.Record.FvCount, 3);
    EXPECT_EQ(fresh.Record.Fv[0].FvBase, p.fv("boot"));
    EXPECT_EQ(fresh.Record.Fv[0].CopyMode, c.bootMode);
    EXPECT_EQ(fresh.Record.Fv[1].CopyMode, 1) << "on the file-by-file list";
    EXPECT_EQ(fresh.Record.Fv[2].FvBase, p.fv("dxe"));
    EXPECT_EQ(fresh.Record.Fv[2].CopyMode, c.dxeMode);
  }
}

// Two FVs with nine refresh files each: the File array holds sixteen, the
// seventeenth and eighteenth find it full, and nothing past it is written.
TEST(BuildFvList, SeventeenthRefreshFileInFewFvsIsNotListed) {
  auto refreshFiles = [](unsigned count) {
    json files = json::array();
    for (unsigned k = 0; k < count; k++) {
      files.push_back(File("RAW", kRefreshRaw, 8 + k));
    }
    return files;
  };
  json last = refreshFiles(9);
  last.push_back(File("PEI_CORE", Guid(2), 100));
  last.push_back({{"type", "ROM_LAYOUT"}});
  json image = {{"base", kBase},
                {"size", "0x20000"},
                {"volumes", json::array({Volume("a", kBase, 0x10000, refreshFiles(9)),
                                         Volume("b", kBase + 0x10000, 0x10000, last)})},
                {"romLayout", {{"volume", "b"}, {"areas", json::array({Area("a"), Area("b")})}}}};
  Platform p(image);
  sim::Boot &boot = p.boot();
  Fresh fresh;
  ASSERT_EQ(BuildFvList(boot.services(), &fresh.Record, CoreUsable(boot.services())), EFI_SUCCESS);
  const HOB_ROM_IMAGE &r = fresh.Record;
  ASSERT_EQ(r.FvCount, 2);
  ASSERT_EQ(r.FileCount, 16);
  const fvimage::VolumeInfo &b = *p.image.volume("b");
  for (unsigned i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.File[i].FvIndex, i < 9 ? 0 : 1);
  }
  EXPECT_EQ(r.File[15].FileAddress, p.image.base + b.files[6].offset) << "b's seventh file";
  EXPECT_EQ(r.Fv[1].UsedSize, b.usedSize) << "the FV itself is still listed whole";
  EXPECT_EQ(r.Fv2ListFixed, 0);
  EXPECT_EQ(r.Fv2Count, 0);
}

} // namespace
