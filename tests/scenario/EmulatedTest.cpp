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
#include <fstream>

namespace {

using nlohmann::json;
using testsupport::TempDir;

// Options other than the CPU mode keep their defaults, so two calls on one scenario can differ
// through the mode alone, which is what makes comparing their reports meaningful.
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
  // Each value goes in at its pointer, and the last column lists the paths that must be reported.
  // The first row swaps a whole "cpu" object and expects none; the last shows that the exemption
  // holds inside a boot, not for a key of that name elsewhere.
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
    // The non-const operator[] creates a missing key, which is how the rows for "/boots/1/fault"
    // and "/platform/cpu" add a field that the base lacks.
    changed[json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(fvsim::reportDifferences(base, changed), c.differences);
    // Swapping the arguments turns an added key into a missing one, so both must be found, under
    // the same path.
    EXPECT_EQ(fvsim::reportDifferences(changed, base), c.differences);
  }
  json shorter = base;
  shorter["boots"].erase(1);
  // A boot present on one side is reported once, as the whole element, not once per field inside
  // it.
  EXPECT_EQ(fvsim::reportDifferences(base, shorter), std::vector<std::string>{"/boots/1"});
}

json RunIn(const json &scenario, fvsim::CpuMode mode, const std::filesystem::path &dump) {
  fvsim::ScenarioOptions options;
  options.cpu = mode;
  options.dumpDir = dump;
  return fvsim::runScenario(scenario, options);
}

// The sample at its real base 0xFFE00000: the same reports, the same dumps
// byte for byte, and each dumped whole copy is flash as it is.
TEST(Emulated, DemoRunsInPlaceFromFlashAsNatively) {
  TempDir dir;
  json native = RunIn(fvsim::demoScenario(), fvsim::CpuMode::Native, dir / "native");
  json emulated = RunIn(fvsim::demoScenario(), fvsim::CpuMode::Emulated, dir / "emulated");
  EXPECT_EQ(fvsim::reportDifferences(native, emulated), std::vector<std::string>{});
  const fvimage::Image sample =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  unsigned files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir / "native")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    files++;
    EXPECT_EQ(fvimage::readBinary(entry.path()), fvimage::readBinary(dir / "emulated" / name));
  }
  EXPECT_GE(files, 12u);
  for (const json &copy : native["boots"][0]["record"]["Fv"]) {
    if (copy["CopyMode"] == 0) {
      const std::string base = copy["FvBase"];
      const std::vector<uint8_t> dumped =
          fvimage::readBinary(dir / "native" / ("boot1-fv-" + base + ".fv"));
      const auto offset = static_cast<std::ptrdiff_t>(std::stoul(base, nullptr, 16) - sample.base);
      const auto from = sample.bytes.begin() + offset;
      EXPECT_EQ(dumped,
                std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(dumped.size())));
    }
  }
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

// The firmware artifact records its build-time options; one built otherwise
// than the host module is refused, each difference named.
TEST(Emulated, AnArtifactBuiltWithOtherOptionsIsRefused) {
  TempDir dir;
  const std::string host =
      "FVSHADOW_FILE_BY_FILE_FV=0xFFE80000 FVSHADOW_PEI_CORE_LAYOUT=documented";
  struct Case {
    const char *what;
    const char *artifact; // nullptr: no record at all
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"the same options",
       "FVSHADOW_FILE_BY_FILE_FV=0xFFE80000\nFVSHADOW_PEI_CORE_LAYOUT=documented\n",
       {}},
      {"another list address",
       "FVSHADOW_FILE_BY_FILE_FV=0xEFE80000 FVSHADOW_PEI_CORE_LAYOUT=documented",
       {"FVSHADOW_FILE_BY_FILE_FV 0xEFE80000 in the firmware artifact, 0xFFE80000 in the host "
        "module"}},
      {"an option not passed on",
       "FVSHADOW_FILE_BY_FILE_FV=0xFFE80000",
       {"FVSHADOW_PEI_CORE_LAYOUT (not recorded) in the firmware artifact, documented in the "
        "host"}},
      {"an option the host does not know",
       "FVSHADOW_FILE_BY_FILE_FV=0xFFE80000 FVSHADOW_PEI_CORE_LAYOUT=documented FVSHADOW_NEW=1",
       {"FVSHADOW_NEW 1 in the firmware artifact, unknown to the host module"}},
      {"no record", nullptr, {"records no build-time options"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path config = dir / "fvshadow.config";
    std::filesystem::remove(config);
    if (c.artifact != nullptr) {
      std::ofstream(config) << c.artifact;
    }
    std::string message;
    try {
      fvsim::requireSameConfiguration(config, host);
    } catch (const std::runtime_error &e) {
      message = e.what();
    }
    EXPECT_EQ(message.empty(), c.named.empty()) << "[" << message << "]";
    for (const std::string &named : c.named) {
      EXPECT_NE(message.find(named), std::string::npos) << message;
    }
  }
}

// A ROM layout area in memory the platform does not have: the module reads
// its FV header there and faults. On either CPU the boot ends as failed with
// the fault's kind, EIP, function and address; the tool goes on.
TEST(Emulated, AModuleFaultEndsItsBootOnEitherCpu) {
  TempDir dir;
  std::ofstream(dir / "image.json") << json{
      {"base", "0xFFFC0000"},
      {"volumes",
       {{{"id", "boot"},
         {"offset", 0},
         {"length", "0x40000"},
         {"files",
          {{{"type", "PEI_CORE"},
            {"name", "2FD4C4D2-5F03-49F1-9808-2EF735983ABF"},
            {"bodySize", "0x100"}}}}}}},
      {"romLayout",
       {{"volume", "boot"},
        {"areas",
         {{{"volume", "boot"}, {"type", 0}, {"attributes", 2}},
          {{"address", "0x10000000"}, {"size", "0x10000"}, {"type", 0}, {"attributes", 2}}}}}}};
  json scenario = {{"image", (dir / "image.json").string()}, {"boots", {{{"mode", "FULL"}}}}};
  for (fvsim::CpuMode mode : {fvsim::CpuMode::Native, fvsim::CpuMode::Emulated}) {
    SCOPED_TRACE(mode == fvsim::CpuMode::Native ? "native" : "emulated");
    json report = RunIn(scenario, mode);
    EXPECT_FALSE(report["sound"].get<bool>());
    const json &boot = report["boots"][0];
    EXPECT_EQ(boot["course"], "failed");
    EXPECT_EQ(boot["fault"]["kind"], "unmapped read");
    EXPECT_EQ(boot["fault"]["address"], "0x10000028") << "the header's signature";
    EXPECT_NE(boot["fault"]["function"], "");
    EXPECT_NE(boot["fault"]["eip"], "0x00000000");
  }
}

// The flash bytes the report gives for the saved-page check, which the
// simulator works out, are the bytes the shipped code reads from flash in
// place: on an S3 resume the check is all the module reads there. A check
// that passes, and checks that stop at a copy's header (at its first
// differing byte) and at its erased tail.
TEST(Emulated, SavedPageCheckReadsTheFlashItReports) {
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
    ASSERT_EQ(s3["savedPageCheck"]["check"], c.check);
    const uint64_t reported = s3["savedPageCheck"]["flashBytesReadInPlace"];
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
  // The span views the image's own bytes. Offsets found in it count from the start of the file,
  // hence the module->offset added below.
  std::span<const uint8_t> file(image.bytes.data() + module->offset, module->size);
  const size_t teOffset = module->offset + te::findTeInPeimFile(file);
  EFI_TE_IMAGE_HEADER te;
  std::memcpy(&te, image.bytes.data() + teOffset, sizeof te);
  // The entry point is counted in the image as it was before StrippedSize bytes of headers gave
  // way to the TE header. With an entry of 0x400, 0x1B8 bytes stripped and the 0x28-byte header,
  // the code lies 0x270 past the TE header.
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
  // An invalid opcode leaves EIP at the faulting instruction itself, so the address is exactly
  // that of the patched byte.
  EXPECT_EQ(boot["fault"]["eip"], fvsim::address(0xFFE00000u + entry)) << "the real address";
  // This fault comes from decoding an instruction, not from a data access, so there is no address
  // to give.
  EXPECT_EQ(boot["fault"]["address"], nullptr);
  EXPECT_NE(boot["why"].get<std::string>().find("_ModuleEntryPoint"), std::string::npos);
}

} // namespace
