// The real firmware artifact in the sample platform's boot FV, placed and
// rebased to run in place by the image builder (UEFIExtract reads the sample
// in the image-builder tests).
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

const char *const kModuleName = "903B621E-A564-4911-A57C-B344BED30AA6";

TEST(ModuleInFlash, SampleBootFvCarriesTheRebasedModule) {
  fvimage::Image image =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  const fvimage::FileInfo *module = image.file(fvimage::parseGuid(kModuleName));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->type, EFI_FV_FILETYPE_PEIM);
  // The TE image runs where it lies: its base puts the TE header at its flash address.
  std::span<const uint8_t> file(image.bytes.data() + module->offset, module->size);
  size_t teOffset = te::findTeInPeimFile(file);
  EFI_TE_IMAGE_HEADER te;
  std::memcpy(&te, file.data() + teOffset, sizeof te);
  uint64_t imageBase = te.ImageBase;
  EXPECT_EQ(imageBase, image.base + module->offset + teOffset - te.StrippedSize + sizeof te);

  // The sample's demo boots with the module among the PEIMs it shadows.
  json report = fvsim::runScenario(fvsim::demoScenario(), {});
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
