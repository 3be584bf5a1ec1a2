// The real firmware artifact in the sample platform's boot FV: placed and
// rebased to run in place by the image builder, read back by UEFIExtract, and
// shadowed with the rest of the boot FV. Needs the firmware build
// (cmake --workflow --preset firmware), which the test command runs first.
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "pi/PiTe.h"
#include "support/UefiExtract.h"
#include "te/PeimFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <span>

namespace {

using nlohmann::json;

const std::filesystem::path kModuleFfs =
    std::filesystem::path(FVSHADOW_SOURCE_DIR) / "build/firmware/firmware/fvshadow.ffs";
const char *const kModuleName = "903B621E-A564-4911-A57C-B344BED30AA6";

TEST(ModuleInFlash, SampleBootFvCarriesTheRebasedModule) {
  if (!std::filesystem::exists(kModuleFfs)) {
    GTEST_SKIP() << kModuleFfs << " is not built (cmake --workflow --preset firmware)";
  }
  testsupport::TempDir dir;
  std::ifstream in(std::filesystem::path(FVSHADOW_SOURCE_DIR) /
                   "tools/fvimage/samples/sample.json");
  json description = json::parse(in);
  json &bootFiles = description["volumes"][2]["files"];
  ASSERT_EQ(description["volumes"][2]["id"], "boot");
  // Right after the PEI core, as the first PEIM the core dispatches.
  bootFiles.insert(bootFiles.begin() + 1, json{{"ffs", kModuleFfs.string()}, {"xip", true}});
  std::ofstream(dir / "with-module.json") << description.dump(2);

  fvimage::Image image = fvimage::buildFile(dir / "with-module.json");
  const fvimage::FileInfo *module = image.file(fvimage::parseGuid(kModuleName));
  ASSERT_NE(module, nullptr);
  // The TE image runs where it lies: its base puts the TE header at its flash address.
  std::span<const uint8_t> file(image.bytes.data() + module->offset, module->size);
  size_t teOffset = te::findTeInPeimFile(file);
  EFI_TE_IMAGE_HEADER te;
  std::memcpy(&te, file.data() + teOffset, sizeof te);
  uint64_t imageBase = te.ImageBase;
  EXPECT_EQ(imageBase, image.base + module->offset + teOffset - te.StrippedSize + sizeof te);
  testsupport::TempDir extractDir;
  testsupport::Extracted extracted = testsupport::RunUefiExtract(extractDir, image.bytes, "report");
  EXPECT_TRUE(testsupport::Complaints(extracted.messages + extracted.report).empty())
      << extracted.messages << extracted.report;

  json scenario = fvsim::demoScenario();
  scenario["image"] = (dir / "with-module.json").string();
  json report = fvsim::runScenario(scenario, {});
  std::vector<std::string> courses;
  for (const json &boot : report["boots"]) {
    courses.push_back(boot["course"]);
    for (const json &copy : boot["ramCopies"]) {
      EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
    }
  }
  EXPECT_EQ(courses, (std::vector<std::string>{"fresh", "reuse", "s3", "fresh"}));
}

} // namespace
