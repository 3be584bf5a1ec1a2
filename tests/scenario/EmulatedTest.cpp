// The shipped image under emulation, judged against the native run: the
// reports agree but for each boot's "cpu" field, the emulated figures are
// sane, and a fault of the image's code ends its boot as a report.
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "pi/PiTe.h"
#include "support/UefiExtract.h"
#include "te/PeimFile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nlohmann::json;
using testsupport::TempDir;

json RunIn(const json &scenario, fvsim::CpuMode mode) {
  fvsim::ScenarioOptions options;
  options.cpu = mode;
  return fvsim::runScenario(scenario, options);
}

TEST(Emulated, ReportDifferencesLeaveOnlyTheCpuFieldAside) {
  const json base = {{"platform", {{"image", "sample"}}},
                     {"boots", json::array({{{"course", "fresh"}, {"cpu", {{"mode", "native"}}}},
                                            {{"course", "reuse"}, {"port80", {3}}}})}};
  struct Case {
    const char *what;
    const char *pointer;
    json value;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"the mode", "/boots/0/cpu", {{"mode", "emulated"}, {"instructions", 9}}, {}},
      {"a course", "/boots/1/course", "fresh", {"/boots/1/course"}},
      {"a type", "/boots/1/course", 1, {"/boots/1/course"}},
      {"an array element", "/boots/1/port80/0", 4, {"/boots/1/port80/0"}},
      {"an added key", "/boots/1/fault", {{"kind", "x"}}, {"/boots/1/fault"}},
      {"a cpu field outside a boot", "/platform/cpu", "emulated", {"/platform/cpu"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json changed = base;
    changed[json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(fvsim::reportDifferences(base, changed), c.differences);
    EXPECT_EQ(fvsim::reportDifferences(changed, base), c.differences);
  }
  json shorter = base;
  shorter["boots"].erase(1);
  EXPECT_EQ(fvsim::reportDifferences(base, shorter), std::vector<std::string>{"/boots/1"});
}

TEST(Emulated, DemoRunsInPlaceFromFlashAsNatively) {
  json native = RunIn(fvsim::demoScenario(), fvsim::CpuMode::Native);
  json emulated = RunIn(fvsim::demoScenario(), fvsim::CpuMode::Emulated);
  EXPECT_EQ(fvsim::reportDifferences(native, emulated), std::vector<std::string>{});
  for (size_t i = 0; i < emulated["boots"].size(); i++) {
    SCOPED_TRACE("boot " + std::to_string(i + 1));
    EXPECT_EQ(native["boots"][i]["cpu"], json({{"mode", "native"}}));
    const json &cpu = emulated["boots"][i]["cpu"];
    EXPECT_EQ(cpu["mode"], "emulated");
    EXPECT_EQ(cpu["placement"], "flash");
    EXPECT_GT(cpu["instructions"].get<uint64_t>(), 1000u);
    // Measured from the stack top, the depth holds the entry's arguments
    // (at most 12 bytes) beyond what the static figure counts.
    ASSERT_TRUE(cpu["staticStackDepth"].is_number());
    EXPECT_GT(cpu["stackDepth"].get<uint32_t>(), 0u);
    EXPECT_LE(cpu["stackDepth"].get<uint32_t>(), cpu["staticStackDepth"].get<uint32_t>() + 12);
  }
  const json &fresh = emulated["boots"][0]["cpu"];
  EXPECT_GT(fresh["flashBytesReadDirectly"].get<uint64_t>(), 0u) << "the ROM layout, FV headers";
}

// The flash bytes the report gives for the saved-copy check, which the
// simulator works out, are the bytes the shipped code reads from flash in
// place: on an S3 resume the check is all the module reads there. A check
// that passes, and checks that stop at a copy's header (at its first
// differing byte) and at its erased tail.
TEST(Emulated, SavedCopyCheckReadsTheFlashItReports) {
  struct Case {
    const char *what;
    json corrupt;
    const char *check;
  };
  const Case cases[] = {
      {"usable", json::array(), "usable"},
      {"a header byte of FV 2", {{{"fv", 2}, {"offset", 0x30}, {"xor", 1}}}, "copyHeader"},
      {"the last byte of FV 1", {{{"fv", 1}, {"offset", 0x7FFFF}, {"value", 0}}}, "tail"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const json scenario = {
        {"image", "sample"},
        {"boots", {{{"mode", "FULL"}, {"corrupt", c.corrupt}}, {{"mode", "S3"}}}}};
    const json s3 = RunIn(scenario, fvsim::CpuMode::Emulated)["boots"][1];
    ASSERT_EQ(s3["savedCopyCheck"]["check"], c.check);
    const uint64_t reported = s3["savedCopyCheck"]["flashBytesRead"];
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(reported, s3["cpu"]["flashBytesReadDirectly"].get<uint64_t>());
  }
}

TEST(Emulated, AFaultOfTheImageEndsItsBootAsFailed) {
  // The sample with the module's entry point made an invalid opcode (UD2).
  fvimage::Image image =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  const fvimage::FileInfo *module = image.file(te::gFvShadowPeimFileGuid);
  ASSERT_NE(module, nullptr);
  std::span<const uint8_t> file(image.bytes.data() + module->offset, module->size);
  const size_t teOffset = module->offset + te::findTeInPeimFile(file);
  EFI_TE_IMAGE_HEADER te;
  std::memcpy(&te, image.bytes.data() + teOffset, sizeof te);
  const size_t entry = teOffset + te.AddressOfEntryPoint - te.StrippedSize + sizeof te;
  image.bytes[entry] = 0x0F;
  image.bytes[entry + 1] = 0x0B;
  TempDir dir;
  fvimage::writeBinary(dir / "flash.fd", image.bytes);

  json scenario = fvsim::demoScenario();
  scenario["image"] = (dir / "flash.fd").string();
  scenario["base"] = image.base;
  scenario["boots"] = {{{"mode", "FULL"}}};
  json boot = RunIn(scenario, fvsim::CpuMode::Emulated)["boots"][0];
  EXPECT_EQ(boot["course"], "failed");
  EXPECT_EQ(boot["statuses"], json({{"entry", "fault"}}));
  EXPECT_EQ(boot["fault"]["kind"], "invalid opcode");
  EXPECT_EQ(boot["fault"]["function"], "_ModuleEntryPoint");
  EXPECT_EQ(boot["fault"]["eip"], fvsim::address(0xFFE00000u + entry)) << "the real address";
  EXPECT_EQ(boot["fault"]["address"], nullptr);
  EXPECT_NE(boot["why"].get<std::string>().find("_ModuleEntryPoint"), std::string::npos);
}

} // namespace
