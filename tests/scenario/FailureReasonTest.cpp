// A failed boot says which step of the module failed, and a failure the
// scenario injects that never fires is named in a warning.
#include "Scenario.h"

#include "support/OvmfVolumes.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json OneBoot(json scenario, const json &boot) {
  if (!scenario.contains("image")) {
    scenario["image"] = "sample";
  }
  scenario["boots"] = json::array({boot});
  return scenario;
}

json Fail(const char *service, unsigned call) {
  return {{"fail", {{{"service", service}, {"call", call}}}}};
}

TEST(FailureReason, EachStepNamesItself) {
  struct Case {
    const char *what;
    json scenario;
    const char *why; // the start of the boot's why
  };
  const Case cases[] = {
      {"record HOB", OneBoot({}, Fail("CreateHob", 1)),
       "MemoryDiscoveredNotify returned EFI_UNSUPPORTED: the record HOB could not be created (the "
       "scenario injects service failures into this boot)"},
      {"boot mode", OneBoot({}, Fail("GetBootMode", 2)),
       "MemoryDiscoveredNotify returned EFI_UNSUPPORTED: the boot mode could not be read"},
      {"save page", OneBoot({}, Fail("AllocatePages", 1)),
       "MemoryDiscoveredNotify returned EFI_UNSUPPORTED: the save page could not be allocated (the "
       "scenario injects"},
      {"too little memory", OneBoot({{"memory", {{"size", "0x40000"}}}}, json::object()),
       "MemoryDiscoveredNotify returned EFI_UNSUPPORTED: no room for the RAM copy of the FV at "
       "0xFFE80000 (0x80000 bytes): permanent memory holds 0x40000 bytes, of which this boot had "
       "already allocated 0x1000"},
      {"no ROM layout", OneBoot({{"image", ovmf::kImage}}, json::object()),
       "MemoryDiscoveredNotify returned EFI_UNSUPPORTED: no ROM layout (no ROM layout HOB and no "
       "valid \"ROML\" block in the boot FV;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const json report = fvsim::runScenario(c.scenario, {});
    const json &boot = report["boots"][0];
    EXPECT_EQ(boot["course"], "failed");
    const std::string why = boot["why"];
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    EXPECT_TRUE(boot["warnings"].empty()) << boot["warnings"];
  }
}

TEST(FailureReason, AnInjectedFailureThatNeverFiresIsNamed) {
  json boot = Fail("AllocatePages", 100000);
  boot["fail"].push_back({{"service", "ResetSystem"}, {"call", 0}});
  boot["fail"].push_back({{"service", "AllocatePages"}, {"call", 4}}); // the last buffer
  const json report = fvsim::runScenario(OneBoot({}, boot), {});
  const json &b = report["boots"][0];
  EXPECT_EQ(b["course"], "failed") << "the fourth call fires";
  ASSERT_EQ(b["warnings"].size(), 2u) << b["warnings"];
  EXPECT_EQ(b["warnings"][0],
            "fail[0] (AllocatePages call 100000) never fired: the boot made 4 AllocatePages calls");
  EXPECT_EQ(b["warnings"][1],
            "fail[1] (ResetSystem call 0) never fired: the boot made 0 ResetSystem calls");
}

} // namespace
