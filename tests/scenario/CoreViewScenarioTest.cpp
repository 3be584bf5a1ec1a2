// The PEI core's layout and garbage at its offsets, chosen by the scenario:
// a core the module cannot read leaves the core's table as the platform made
// it on every kind of boot, every FV is copied whole and valid, the FV HOBs
// still move, and the report says why.
#include "Scenario.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json RunScenario(const json &scenario) { return fvsim::runScenario(scenario, {}); }

// The other layout than the one the module was built for.
std::string OtherLayout() {
  json probe = fvsim::demoScenario();
  probe["boots"] = {{{"mode", "RECOVERY"}}};
  const std::string module = RunScenario(probe)["boots"][0]["coreView"]["moduleLayout"];
  return module == "documented" ? "ovmf-2022.11" : "documented";
}

void ExpectCoreLeftAlone(const json &boot, const json &untouchedTable, const char *verdict) {
  EXPECT_EQ(boot["coreView"]["verdict"], verdict);
  EXPECT_TRUE(boot["sound"].get<bool>()) << boot["problems"].dump();
  EXPECT_EQ(boot["coreFvTable"], untouchedTable) << "the core's table is not re-pointed";
  ASSERT_FALSE(boot["ramCopies"].empty());
  for (const json &copy : boot["ramCopies"]) {
    EXPECT_EQ(copy["CopyMode"], 0) << copy.dump();
    EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
  }
  // DXE finds its FVs in RAM: every FV HOB names a copy.
  for (const json &hob : boot["fvHobs"]) {
    bool onCopy = false;
    for (const json &copy : boot["ramCopies"]) {
      onCopy = onCopy || hob["BaseAddress"] == copy["RamBase"];
    }
    EXPECT_TRUE(onCopy) << hob.dump();
  }
}

TEST(CoreViewScenario, CoreOfAnotherLayoutOnFreshReuseAndS3Boots) {
  json scenario = fvsim::demoScenario();
  scenario["peiCore"] = {{"layout", OtherLayout()}};
  scenario["boots"] = {
      {{"mode", "RECOVERY"}}, {{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}};
  const json report = RunScenario(scenario);
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 4u);
  const json &untouched = boots[0]["coreFvTable"]; // recovery: the module does nothing
  EXPECT_EQ(boots[0]["coreView"]["verdict"], nullptr);
  const char *verdict = OtherLayout() == "ovmf-2022.11" ? "fvCount" : "signature";
  for (unsigned i = 1; i < 4; i++) {
    SCOPED_TRACE(i);
    ExpectCoreLeftAlone(boots[i], untouched, verdict);
  }
  EXPECT_EQ(boots[1]["course"], "fresh");
  EXPECT_EQ(boots[3]["course"], "s3") << "the whole copies serve an S3 resume";
}

// Garbage named in the scenario, over the module's own layout; a boot's key
// goes over the scenario's.
TEST(CoreViewScenario, GarbageAtTheOffsets) {
  json scenario = fvsim::demoScenario();
  scenario["peiCore"] = {{"garbage", {"table"}}};
  scenario["boots"] = {{{"mode", "RECOVERY"}},
                       {{"mode", "FULL"}},
                       {{"mode", "FULL"}, {"peiCore", {{"garbage", {"entry0"}}}}},
                       {{"mode", "FULL"}, {"peiCore", {{"garbage", json::array()}}}}};
  const json report = RunScenario(scenario);
  const json &boots = report["boots"];
  ExpectCoreLeftAlone(boots[1], boots[0]["coreFvTable"], "table");
  ExpectCoreLeftAlone(boots[2], boots[0]["coreFvTable"], "bootFv");
  const std::string text = fvsim::reportText(report);
  EXPECT_NE(text.find("  PEI core  left alone, check failed: table"), std::string::npos) << text;
  EXPECT_EQ(boots[3]["coreView"]["verdict"], "usable");
  for (const json &copy : boots[3]["ramCopies"]) {
    if (copy["FvBase"] == report["platform"]["bootFv"]) {
      EXPECT_EQ(copy["CopyMode"], 1);
      EXPECT_EQ(boots[3]["coreFvTable"][0]["FvHeader"], copy["RamBase"])
          << "without garbage the boot FV's entry moves to its copy";
    }
  }
  EXPECT_TRUE(boots[3]["sound"].get<bool>());
}

TEST(CoreViewScenario, KeysAreChecked) {
  json scenario = fvsim::demoScenario();
  scenario["peiCore"] = {{"layout", "other"}};
  EXPECT_THROW(RunScenario(scenario), std::exception);
  scenario["peiCore"] = {{"garbage", {"everything"}}};
  EXPECT_THROW(RunScenario(scenario), std::exception);
}

} // namespace
