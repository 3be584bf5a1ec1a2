// Scenarios on real firmware: Debian's OVMF IA32 image, and a composed image
// whose boot FV is the OVMF PEI FV. After a fresh boot every RAM copy is read
// back by UEFIExtract and must list the files of its flash FV, at the same
// offsets, without complaints.
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "support/OvmfVolumes.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using testsupport::TempDir;

// Three boots on an image without a "ROML" file: fresh, reuse, S3, with a
// policy that allows reuse.
json ThreeBoots(const std::filesystem::path &image) {
  return {{"image", image.string()},
          {"layout", "synthesize"},
          {"cmos", {{"0x84", 1}, {"0xF0", 1}}},
          {"variables", {{"Setup", {{"size", 402}, {"bytes", {{"247", 1}, {"258", 1}}}}}}},
          {"boots", json::array({{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}})}};
}

// Runs a scenario with dumps and checks each RAM copy of the first boot
// against its flash FV through UEFIExtract.
void RunAndCompareDumps(const json &scenario, const TempDir &dir, json &report) {
  fvsim::ScenarioOptions options;
  options.dumpDir = dir / "dump";
  report = fvsim::runScenario(scenario, options);
  const json &fresh = report["boots"][0];
  EXPECT_EQ(fresh["course"], "fresh");
  EXPECT_FALSE(fresh["ramCopies"].empty());

  std::vector<uint8_t> flash = fvimage::readBinary(dir / "flash.fd");
  const uint64_t base = fvsim::addressValue(report["platform"]["base"]);
  for (const json &copy : fresh["ramCopies"]) {
    SCOPED_TRACE(copy["FvBase"].get<std::string>());
    EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
    const uint64_t offset = fvsim::addressValue(copy["FvBase"]) - base;
    uint32_t size = copy["FvSize"];
    std::vector<uint8_t> inFlash(flash.begin() + offset, flash.begin() + offset + size);
    std::vector<uint8_t> inRam = fvimage::readBinary(
        dir / "dump" / ("boot1-fv-" + copy["FvBase"].get<std::string>() + ".fv"));

    TempDir flashDir, ramDir;
    testsupport::Extracted original = testsupport::RunUefiExtract(flashDir, inFlash, "report");
    testsupport::Extracted shadow = testsupport::RunUefiExtract(ramDir, inRam, "report");
    std::vector<testsupport::ReportRow> want = testsupport::ReportRows(original.report, "File");
    std::vector<testsupport::ReportRow> got = testsupport::ReportRows(shadow.report, "File");
    ASSERT_FALSE(want.empty()) << original.report;
    ASSERT_EQ(got.size(), want.size()) << shadow.report;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].base, want[i].base) << want[i].name;
      EXPECT_EQ(got[i].size, want[i].size) << want[i].name;
      // Pad bodies are not copied, so a pad of the copy need not be erased.
      bool pad = want[i].name == "Padding file";
      EXPECT_TRUE(got[i].name == want[i].name || (pad && got[i].name == "Non-empty padding file"))
          << got[i].name << " for " << want[i].name;
    }
    // A copy may hold less than flash (header-only files), never a bad header.
    for (const std::string &line : testsupport::Complaints(shadow.messages + shadow.report)) {
      EXPECT_EQ(line.find("header checksum"), std::string::npos) << line;
    }
  }
}

TEST(RealImage, OvmfWithASynthesizedLayout) {
  OVMF_OR_SKIP();
  TempDir dir;
  std::filesystem::copy_file(ovmf::kImage, dir / "flash.fd");
  json scenario = ThreeBoots(dir / "flash.fd");
  json report;
  RunAndCompareDumps(scenario, dir, report);
  const json &boots = report["boots"];
  EXPECT_EQ(boots[1]["course"], "reuse");
  EXPECT_EQ(boots[1]["flashBytesCopied"], 0) << "OVMF carries none of the refresh files";
  EXPECT_EQ(boots[2]["course"], "s3");
}

TEST(RealImage, ComposedImageWithTheOvmfPeiFvAsBootFv) {
  OVMF_OR_SKIP();
  TempDir dir;
  ovmf::Volumes volumes = ovmf::load();
  fvimage::writeBinary(dir / "pei.fv", volumes.pei);
  // The PEI FV ends at the top of the flash, below it the sample's DXE FV.
  const uint32_t size = 0x200000;
  const uint32_t peiOffset = size - static_cast<uint32_t>(volumes.pei.size());
  json description = {
      {"base", 0x100000000ull - size},
      {"size", size},
      {"volumes",
       json::array({{{"id", "dxe"},
                     {"offset", 0},
                     {"length", "0x40000"},
                     {"alignment", 16},
                     {"files", json::array({{{"type", "DRIVER"},
                                             {"name", "5B3D9A63-7E15-4E52-8F66-0C0E1D7A9B21"},
                                             {"bodySize", 0x8000}},
                                            {{"type", "FREEFORM"},
                                             {"name", "3FD1D3A2-99F7-420B-BC69-8BB1D492A332"},
                                             {"bodySize", 0x400}}})}}})},
      {"blobs", json::array({{{"id", "pei"}, {"offset", peiOffset}, {"file", "pei.fv"}}})}};
  std::ofstream(dir / "composed.json") << description.dump(2);
  fvimage::Image image = fvimage::buildFile(dir / "composed.json");
  fvimage::writeBinary(dir / "flash.fd", image.bytes);

  json scenario = ThreeBoots(dir / "composed.json");
  json report;
  RunAndCompareDumps(scenario, dir, report);
  const json &boots = report["boots"];
  EXPECT_EQ(fvsim::addressValue(report["platform"]["bootFv"]), image.base + peiOffset);
  EXPECT_EQ(boots[1]["course"], "reuse");
  EXPECT_EQ(boots[1]["flashBytesCopied"], 0x400 + 24 + 4) << "only the FREEFORM refresh file";
  EXPECT_EQ(boots[2]["course"], "s3");
}

} // namespace
