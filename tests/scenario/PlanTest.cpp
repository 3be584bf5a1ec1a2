// fvshadow-sim plan: what the module's FV list makes of an image.
#include "Plan.h"

#include "fvimage/FvImage.h"
#include "support/OvmfVolumes.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

const char *const kRefreshRaw = "0DCA793A-EA96-42D8-BD7B-DC7F684E38C1";

TEST(Plan, SampleImageListsItsThreeFvsAndTwoRefreshFiles) {
  // A default choice selects the sample image, and nullopt means that no stop file cuts the used
  // part short.
  json plan = fvsim::planJson(fvsim::makePlan({}, std::nullopt));
  EXPECT_EQ(plan["layout"], "image");
  ASSERT_EQ(plan["areas"].size(), 5u);
  EXPECT_EQ(plan["areas"][0]["verdict"], "type or attributes do not qualify");
  ASSERT_EQ(plan["fvs"].size(), 3u);
  EXPECT_EQ(plan["skipped"].size(), 0u);
  const json bootFv = plan["bootFv"];
  unsigned fileByFile = 0;
  for (const json &fv : plan["fvs"]) {
    EXPECT_LE(fv["UsedSize"].get<uint32_t>(), fv["FvSize"].get<uint32_t>());
    EXPECT_TRUE(fv["FvBase"].is_string()) << "addresses are hex strings";
    // CopyMode is 0 or 1, so the sum counts the FVs copied file by file.
    fileByFile += fv["CopyMode"].get<unsigned>();
    if (fv["FvBase"] == bootFv) {
      EXPECT_EQ(fv["CopyMode"], 1);
    }
  }
  EXPECT_EQ(fileByFile, 2u) << "the boot FV and the listed FV";
  ASSERT_EQ(plan["files"].size(), 2u);
  for (const json &file : plan["files"]) {
    EXPECT_TRUE(file["FileAddress"].is_string());
    // FvIndex points into the plan's FV list, which has 3 entries, so 2 is the highest valid
    // index.
    EXPECT_LT(file["FvIndex"].get<unsigned>(), 3u);
  }
  EXPECT_NE(fvsim::planText(fvsim::makePlan({}, std::nullopt)).find("(boot FV)"),
            std::string::npos);
}

TEST(Plan, StopFileEndsTheUsedPart) {
  fvsim::Plan full = fvsim::makePlan({}, std::nullopt);
  fvsim::Plan stopped = fvsim::makePlan({}, fvimage::parseGuid(kRefreshRaw));
  // The loop pairs the FVs of both plans by index, which needs equal counts; a stop file shortens
  // UsedSize but must not drop an FV.
  ASSERT_EQ(stopped.record.FvCount, full.record.FvCount);
  unsigned shorter = 0;
  for (unsigned i = 0; i < full.record.FvCount; i++) {
    // The comparison adds 1 for each FV whose used part shrank.
    shorter += stopped.record.Fv[i].UsedSize < full.record.Fv[i].UsedSize;
  }
  EXPECT_EQ(shorter, 1u) << "only the boot FV holds the stop file";
}

TEST(Plan, ImageWithoutLayoutNeedsOneSynthesized) {
  OVMF_OR_SKIP();
  fvsim::PlatformChoice choice;
  choice.image = ovmf::kImage;
  fvsim::Plan none = fvsim::makePlan(choice, std::nullopt);
  // A missing layout is no error: the plan comes back empty, and its text names the option that
  // helps.
  EXPECT_EQ(none.layout, "");
  EXPECT_EQ(none.record.FvCount, 0);
  EXPECT_NE(fvsim::planText(none).find("--layout synthesize"), std::string::npos);

  choice.layout = fvsim::LayoutSource::Synthesize;
  json plan = fvsim::planJson(fvsim::makePlan(choice, std::nullopt));
  EXPECT_EQ(plan["layout"], "synthesize");
  ASSERT_EQ(plan["fvs"].size(), 2u);
  // Flash that ends at 4 GiB starts at 4 GiB less its size: 0x100000000 - 0x37C000 = 0xFFC84000.
  EXPECT_EQ(plan["base"], "0xFFC84000") << "the real base of flash that ends at 4 GiB";
  for (const json &fv : plan["fvs"]) {
    EXPECT_EQ(fv["CopyMode"], fv["FvBase"] == plan["bootFv"] ? 1 : 0);
  }
}

} // namespace

namespace {

TEST(Plan, BootFvOverride) {
  fvsim::PlatformChoice choice;
  // The override is given as an offset into the flash, while the plan reports real addresses.
  choice.bootFv = 0x80000; // the sample's file-by-file FV "main"
  json plan = fvsim::planJson(fvsim::makePlan(choice, std::nullopt));
  const json main = "0xFFE80000"; // real address of the sample's flash + 0x80000
  EXPECT_EQ(plan["bootFv"], main);
  for (const json &fv : plan["fvs"]) {
    // "main" is both the boot FV now and on the file-by-file list; the real
    // boot FV is on neither and is copied whole.
    EXPECT_EQ(fv["CopyMode"], fv["FvBase"] == main ? 1 : 0) << fv.dump();
  }

  // No FV of the sample starts at this offset. The plan must throw, not fall back to the image's
  // own boot FV.
  choice.bootFv = 0x1234;
  EXPECT_THROW((void)fvsim::makePlan(choice, std::nullopt), std::runtime_error);
}

} // namespace
