// Trust across a platform's life: flash updates, a copy-limit PPI that comes
// and goes, later-phase files in a file-by-file FV, a saved page rewritten
// under a locked digest, an S3 resume into memory nobody reserved. On the
// fuzz rig's small platform (the sample's structure, 44 KiB of copies), so
// that the emulated CPU runs them as well (the emulated.Life.* tests).
#include "Platform.h"
#include "Scenario.h"

#include "fvimage/FvImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using nlohmann::json;

const std::filesystem::path kRig =
    std::filesystem::path(FVSHADOW_BINARY_DIR) / "fuzz/platform.json";

// The rig platform with reuse allowed and the platform's locked digest.
json Chain(const json &boots, bool variable = true) {
  return {
      {"image", kRig.string()},
      {"memory", {{"base", "0x80000000"}, {"size", "0x800000"}}},
      {"cmos", {{"0x84", 1}, {"0xF0", 1}}},
      {"variables", {{"Setup", {{"size", 402}, {"bytes", {{"246", 0}, {"247", 1}, {"258", 1}}}}}}},
      {"digestVariable", variable},
      {"boots", boots}};
}

json RunChain(const json &scenario) { return fvsim::runScenario(scenario, {}); }

// Where the rig's files lie, by the image tools' own scan: real addresses.
struct Rig {
  fvsim::LoadedPlatform platform;
  std::vector<fvimage::VolumeInfo> volumes;
  explicit Rig(const std::filesystem::path &image = kRig) {
    fvsim::PlatformChoice choice;
    choice.image = image.string();
    platform = fvsim::loadPlatform(choice);
    volumes = fvimage::scan(platform.bytes);
  }
  const fvimage::FileInfo &File(const std::string &name) const {
    for (const fvimage::VolumeInfo &v : volumes) {
      for (const fvimage::FileInfo &f : v.files) {
        if (f.id == name) {
          return f;
        }
      }
    }
    throw std::runtime_error("no file " + name);
  }
  uint32_t Real(uint32_t imageOffset) const { return platform.realBase() + imageOffset; }
  // A flash write of one byte at `at` (an image offset) that differs from flash.
  json Write(uint32_t at, uint8_t xorWith = 0x01) const {
    return {{"address", fvsim::address(Real(at))},
            {"hex", fvimage::format("%02X", platform.bytes[at] ^ xorWith)}};
  }
};

const char *const kBootPeim = "6A599FA5-E03E-4AFE-9E79-98403429BEE3";  // dispatched by default
const char *const kDxeDriver = "8196E6C0-7F79-4962-9D2A-23EC07FA7CCD"; // no file checksum
const char *const kRefused = "saved record failed validation";

void ExpectSound(const json &report) {
  for (const json &b : report["boots"]) {
    EXPECT_TRUE(b["sound"].get<bool>()) << "boot " << b["boot"] << ": " << b["problems"].dump();
  }
}

// The OS plants bytes in the body of a PEIM the boot FV's copy holds as a
// header, a later fresh build lands in the same buffers, and the OS then
// clears the book's list of such PEIMs. The fresh build leaves no planted
// byte (every byte of the used part is defined), and the locked variable
// binds the book, so no later boot runs the PEIM from the copy.
TEST(Life, LockedDigestBindsTheBookAndAFreshCopyKeepsNoOldBytes) {
  const Rig rig;
  const fvimage::FileInfo &peim = rig.File(kBootPeim);
  const uint32_t bootFv = rig.Real(rig.volumes[2].offset);
  ASSERT_EQ(rig.volumes[2].files.front().type, EFI_FV_FILETYPE_PEI_CORE) << "the boot FV";
  const uint32_t body = peim.offset - rig.volumes[2].offset + 0x40;
  // The book entry of the boot FV (the third) and its ReducedCount.
  const uint32_t reducedCount = 0x188 + 0x28 + 2 * 0x148 + 4;
  for (const char *mode : {"FULL", "S3"}) {
    SCOPED_TRACE(mode);
    json report = RunChain(Chain(json::array(
        {{{"mode", "FULL"},
          {"corrupt", {{{"fv", fvsim::address(bootFv)}, {"offset", body}, {"value", 0xCC}}}}},
         {{"mode", "FULL"},
          {"cmosBefore", {{"0x84", 0}}},
          {"tamper", {{{"offset", reducedCount}, {"value", 0}}}}},
         {{"mode", mode}, {"cmosBefore", {{"0x84", 1}}}, {"dispatched", "none"}}})));
    const json &boots = report["boots"];
    EXPECT_EQ(boots[1]["course"], "fresh");
    for (const json &copy : boots[1]["ramCopies"]) {
      EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
    }
    EXPECT_EQ(boots[2]["course"], std::string(mode) == "S3" ? "s3-no-record" : "fresh");
    EXPECT_EQ(boots[2]["why"], "the saved page does not match \"HobRomImageDigest\"");
    ExpectSound(report);
  }
}

// A boot in the flash-update mode saves an empty record in place of the
// copies: the next boot builds afresh, although the update changed only a
// file body that no check could see.
TEST(Life, FlashUpdateModeMakesTheNextBootBuildAfresh) {
  const Rig rig;
  const fvimage::FileInfo &driver = rig.File(kDxeDriver);
  json report = RunChain(Chain(
      json::array({{{"mode", "FULL"}},
                   {{"mode", "FLASH_UPDATE"}, {"flashWrite", {rig.Write(driver.offset + 0x80)}}},
                   {{"mode", "FULL"}},
                   {{"mode", "FULL"}}})));
  const json &boots = report["boots"];
  EXPECT_EQ(boots[1]["course"], "nothing");
  EXPECT_EQ(boots[1]["record"]["FvCount"], 0);
  EXPECT_TRUE(boots[1]["ramCopies"].empty());
  EXPECT_EQ(boots[1]["statuses"].size(), 2u) << "the entry point and memory discovery only";
  EXPECT_EQ(boots[1]["pagesAllocated"], 1) << "the save page, nothing else";
  EXPECT_EQ(boots[2]["course"], "fresh");
  EXPECT_EQ(boots[2]["why"], kRefused);
  EXPECT_EQ(boots[2]["savedPageCheck"]["check"], "counts");
  EXPECT_EQ(boots[3]["course"], "reuse") << "copies of the updated flash";
  ExpectSound(report);
}

// A flash change that a header shows, found on reuse and S3 by the FV's
// fingerprint: a byte of a file header, a file written into the free space
// after the used part. A change of a body alone, with the header the same and
// no file checksum, is not seen: the judge, which compares the copies with
// flash as it is now, calls such a reuse unsound.
TEST(Life, FlashChangesAHeaderShowsBuildAfresh) {
  const Rig rig;
  const fvimage::FileInfo &driver = rig.File(kDxeDriver);
  const fvimage::VolumeInfo &dxe = rig.volumes[1];
  const uint32_t freeSpace = dxe.offset + ((dxe.usedSize + 7) & ~7u);
  struct Case {
    const char *what;
    json write;
  };
  const Case cases[] = {
      {"the driver's name", rig.Write(driver.offset + 3)},
      {"the driver's file checksum", rig.Write(driver.offset + 17)},
      {"the driver's state", rig.Write(driver.offset + 23, 0x04)},
      {"a file appended", {{"address", fvsim::address(rig.Real(freeSpace))}, {"hex", "00"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *mode : {"FULL", "S3"}) {
      json report = RunChain(Chain(json::array(
          {{{"mode", "FULL"}}, {{"mode", mode}, {"flashWrite", json::array({c.write})}}})));
      const json &b = report["boots"][1];
      EXPECT_EQ(b["course"], std::string(mode) == "S3" ? "s3-no-record" : "fresh") << mode;
      EXPECT_EQ(b["savedPageCheck"]["check"], "flashChanged") << mode;
      EXPECT_EQ(b["savedPageCheck"]["fvBase"], fvsim::address(rig.Real(dxe.offset))) << mode;
      EXPECT_EQ(b["flashWrite"].size(), 1u);
      ExpectSound(report);
    }
  }
  json report = RunChain(
      Chain(json::array({{{"mode", "FULL"}},
                         {{"mode", "FULL"}, {"flashWrite", {rig.Write(driver.offset + 0x80)}}}})));
  const json &b = report["boots"][1];
  EXPECT_EQ(b["course"], "reuse");
  EXPECT_FALSE(b["sound"].get<bool>());
  EXPECT_NE(b["problems"].dump().find("differs from flash"), std::string::npos) << b["problems"];
}

// The rig's platform with more files in the file-by-file FV: every type a
// later phase loads, each with a body the copy must hold.
std::filesystem::path LaterPhaseFiles() {
  std::ifstream in(kRig);
  json description = json::parse(in);
  json &files = description["volumes"][0]["files"];
  const char *types[] = {"COMBINED_PEIM_DRIVER",
                         "COMBINED_PEIM_DRIVER",
                         "DXE_CORE",
                         "DRIVER",
                         "APPLICATION",
                         "FV_IMAGE",
                         "MM",
                         "COMBINED_MM_DXE",
                         "MM_CORE",
                         "MM_STANDALONE",
                         "MM_CORE_STANDALONE",
                         "0xC0",
                         "0xE0",
                         "0x10"};
  unsigned n = 0;
  for (const char *type : types) {
    files.push_back({{"type", type},
                     {"name", fvimage::format("5A5A0000-0000-4000-8000-0000000000%02X", n++)},
                     {"bodySize", "0x60"},
                     {"checksum", true}});
  }
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fvshadow-life-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << description.dump(1);
  return path;
}

// In a file-by-file copy only the SEC core and the PEIMs the core lists as
// dispatched are left to their header; the combined PEIM/driver is copied
// whole even when dispatched, since DXE loads it again.
TEST(Life, FileByFileCopyKeepsLaterPhaseFilesWhole) {
  const std::filesystem::path image = LaterPhaseFiles();
  const json dispatched = {"EA7A74F4-DB28-4A2D-9A7A-44FC53B42A83",
                           "5A5A0000-0000-4000-8000-000000000000"};
  json scenario = Chain(json::array({{{"mode", "FULL"}, {"dispatched", dispatched}},
                                     {{"mode", "S3"}, {"dispatched", dispatched}}}));
  scenario["image"] = image.string();
  json report = RunChain(scenario);
  std::filesystem::remove(image);
  const json &fresh = report["boots"][0];
  ASSERT_EQ(fresh["course"], "fresh");
  EXPECT_GE(fresh["flashBytesCopied"], fresh["flashBytesLowerBound"]);
  ExpectSound(report);
  // Every added file's body is in the copy: 14 bodies beyond headers.
  const json &main = fresh["record"]["Fv"][0];
  EXPECT_GT(main["UsedSize"].get<uint32_t>(), 0xB54u + 14 * 0x60);
  EXPECT_EQ(report["boots"][1]["course"], "s3");
}

// The copy-limit PPI named a stop file when the copies were made: a boot
// without it, or with another, neither reuses nor resumes from them.
TEST(Life, CopiesAreUsedOnlyUnderTheStopFileTheyWereMadeUnder) {
  json report = RunChain(Chain(json::array({{{"mode", "FULL"}, {"copyLimitFile", kDxeDriver}},
                                            {{"mode", "S3"}, {"copyLimitFile", nullptr}},
                                            {{"mode", "FULL"}, {"copyLimitFile", kDxeDriver}},
                                            {{"mode", "S3"}, {"copyLimitFile", kBootPeim}},
                                            {{"mode", "FULL"}, {"copyLimitFile", nullptr}}})));
  const json &boots = report["boots"];
  const char *courses[] = {"fresh", "s3-no-record", "reuse", "s3-no-record", "fresh"};
  for (unsigned i = 0; i < 5; i++) {
    EXPECT_EQ(boots[i]["course"], courses[i]) << "boot " << i + 1 << ": " << boots[i]["why"];
  }
  for (unsigned i : {1u, 3u, 4u}) {
    EXPECT_EQ(boots[i]["savedPageCheck"]["check"], "stopFile") << "boot " << i + 1;
  }
  ExpectSound(report);
}

// A full boot whose first allocation fails leaves "HobRomImage" naming copies
// its OS does not keep; the S3 resume after it still re-points to them (their
// digests match: nothing wrote them) and the report warns.
TEST(Life, S3ReportsCopiesTheLastFullBootDidNotReserve) {
  json report =
      RunChain(Chain(json::array({{{"mode", "FULL"}},
                                  {{"mode", "S3"}},
                                  {{"mode", "FULL"},
                                   {"os", "preserve"},
                                   {"fail", {{{"service", "AllocatePages"}, {"call", 1}}}},
                                   {"expect", {{"course", "failed"}}}},
                                  {{"mode", "S3"}}})));
  const json &boots = report["boots"];
  EXPECT_EQ(boots[1]["course"], "s3");
  EXPECT_EQ(boots[1]["s3Memory"]["reserved"], true);
  EXPECT_TRUE(boots[1]["warnings"].empty());
  EXPECT_EQ(boots[3]["course"], "s3");
  EXPECT_EQ(boots[3]["s3Memory"]["reserved"], false);
  EXPECT_EQ(boots[3]["s3Memory"]["unreserved"].size(), 4u) << "the page and three copies";
  EXPECT_EQ(boots[3]["warnings"].size(), 4u);
  EXPECT_TRUE(boots[3]["sound"].get<bool>()) << "a warning, not a failure";
  EXPECT_TRUE(boots[0]["s3Memory"].is_null());
  EXPECT_NE(fvsim::reportText(report).find("WARNING   the saved page at"), std::string::npos);
}

} // namespace
