// A platform's own build-time lists, set by a scenario or plan's options,
// steer the module's host build; the next run has the built-in lists again.
#include "Plan.h"
#include "Record.h"
#include "Scenario.h"

#include "module/platform/host/HostTables.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The sample's FVs by real address (its flash is 0xFFE00000-0xFFFFFFFF).
const char *const kMain = "0xFFE80000", *const kDxe = "0xFFF00000";

// The first boot leaves the copies and the saved record; the course of the second then shows
// whether the lists under test allow reuse. An empty object keeps the built-in lists.
json TwoBoots(const json &lists) {
  json scenario = fvsim::demoScenario();
  scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}};
  scenario["lists"] = lists;
  return scenario;
}

// Bases are compared as the report's hex strings, so the argument must be spelled the same way. If
// no copy matches, the test is marked failed and 2 comes back, a value that no case expects, so
// the caller's comparison fails too.
unsigned CopyModeOf(const json &boot, const char *fvBase) {
  for (const json &copy : boot["ramCopies"]) {
    if (copy["FvBase"] == fvBase) {
      return copy["CopyMode"];
    }
  }
  ADD_FAILURE() << "no copy of " << fvBase;
  return 2;
}

TEST(Lists, ScenarioListsSteerTheModule) {
  struct Case {
    const char *what;
    json lists;
    unsigned mainMode, dxeMode; // copy modes of the two non-boot FVs
    unsigned files;             // refresh files listed
    const char *secondCourse;
  };
  // A list that is given replaces the built-in one and is not added to it: naming just the DXE FV
  // turns its mode to 1 and drops the main FV to 0. Lists left out stay built in, so that row
  // still has 2 refresh files and a reuse.
  const Case cases[] = {
      {"built in", json::object(), 1, 0, 2, "reuse"},
      {"no file-by-file FV", {{"fileByFileFvs", json::array()}}, 0, 0, 2, "reuse"},
      {"the DXE FV file by file", {{"fileByFileFvs", {kDxe}}}, 0, 1, 2, "reuse"},
      {"one refresh file",
       {{"refreshFiles", {"3FD1D3A2-99F7-420B-BC69-8BB1D492A332"}}},
       1,
       0,
       1,
       "reuse"},
      {"no reuse hook: nothing allows reuse", {{"reuseHooks", json::array()}}, 1, 0, 2, "fresh"},
      {"an option hook that asks for a fresh copy decides last",
       {{"reuseHooks", {"IsFreshCopyNeededByOptions"}}, {"optionHooks", {"RequireFresh"}}},
       1,
       0,
       2,
       "fresh"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json report = fvsim::runScenario(TwoBoots(c.lists), {});
    const json &fresh = report["boots"][0];
    EXPECT_EQ(CopyModeOf(fresh, kMain), c.mainMode);
    EXPECT_EQ(CopyModeOf(fresh, kDxe), c.dxeMode);
    EXPECT_EQ(fresh["record"]["FileCount"], c.files);
    EXPECT_EQ(report["boots"][1]["course"], c.secondCourse) << report["boots"][1]["why"];
    EXPECT_TRUE(report["sound"].get<bool>());
    // The guard is needed because c.lists is const here, and operator[] on a const object must not
    // be given a missing key.
    if (c.lists.contains("fileByFileFvs")) {
      EXPECT_EQ(report["platform"]["lists"]["fileByFileFvs"], c.lists["fileByFileFvs"]);
    }
  }
  // An option hook can also allow what Setup alone would refuse.
  json scenario =
      TwoBoots({{"reuseHooks", {"IsFreshCopyNeededByOptions"}}, {"optionHooks", {"AllowReuse"}}});
  // Byte offsets are string keys in decimal. This one byte is overwritten and the rest of the
  // demo's scenario stays, so the allowing option hook is what has to bring about the reuse.
  scenario["variables"]["Setup"]["bytes"]["247"] = 0;
  EXPECT_EQ(fvsim::runScenario(scenario, {})["boots"][1]["course"], "reuse");

  // Runs leave the built-in lists in force.
  const hosttables::Lists now = hosttables::current(), builtIn = hosttables::builtIn();
  EXPECT_EQ(now.fileByFileFvs, builtIn.fileByFileFvs);
  EXPECT_EQ(now.refreshFiles.size(), builtIn.refreshFiles.size());
  EXPECT_EQ(now.reuseHooks, builtIn.reuseHooks);
  // The run just above set an option hook, so a list left behind by it would show here.
  EXPECT_TRUE(now.optionHooks.empty());
}

TEST(Lists, PlanOptionsAndTheListsInForce) {
  fvsim::ListsOption option;
  option.fileByFileFvs = {kDxe};
  option.refreshFiles = {"0DCA793A-EA96-42D8-BD7B-DC7F684E38C1"};
  // The option takes its hooks as text, where "none" stands for an empty list; the JSON below
  // shows it as an empty array, the form a scenario uses directly.
  option.reuseHooks = "none";
  fvsim::Plan plan = fvsim::makePlan({}, std::nullopt, option);
  json out = fvsim::planJson(plan);
  EXPECT_EQ(out["lists"]["fileByFileFvs"], json::array({kDxe}));
  EXPECT_EQ(out["lists"]["reuseHooks"], json::array());
  ASSERT_EQ(out["files"].size(), 1u);
  for (const json &fv : out["fvs"]) {
    // The conditional binds last, so 1 is expected for the boot FV or the DXE FV and 0 otherwise.
    // The boot FV goes file by file without being on the list, while the main FV loses its
    // built-in place there.
    EXPECT_EQ(fv["CopyMode"], fv["boot"] == true || fv["FvBase"] == kDxe ? 1 : 0) << fv.dump();
  }
  const std::string text = fvsim::planText(plan);
  EXPECT_NE(text.find("file by file 0xFFF00000"), std::string::npos) << text;
  EXPECT_NE(text.find("reuse hooks none"), std::string::npos) << text;
}

// A saved page dumped by a run decodes to the record the report gave, at
// real addresses; a byte changed in it shows in the checks.
TEST(Record, DumpedSavedPageDecodes) {
  testsupport::TempDir dir;
  fvsim::ScenarioOptions options;
  options.dumpDir = dir / "dump";
  json scenario = fvsim::demoScenario();
  scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "S3"}}};
  json report = fvsim::runScenario(scenario, options);
  const json &fresh = report["boots"][0];
  std::vector<uint8_t> page = fvimage::readBinary(dir / "dump" / "boot1-saved-page.bin");
  ASSERT_EQ(page.size(), 0x1000u);
  const uint64_t at = fvsim::addressValue(fresh["savePage"]["address"]);
  json decoded = fvsim::decodeRecordFile(page, at);
  EXPECT_TRUE(decoded["valid"].get<bool>()) << decoded["problems"].dump();
  EXPECT_EQ(decoded["record"]["hex"], fresh["savePage"]["hex"]);
  EXPECT_EQ(decoded["record"]["Fv"][0]["FvBase"], fresh["record"]["Fv"][0]["FvBase"]);
  EXPECT_EQ(decoded["record"]["Fv"][0]["FvBase"], kMain);
  // The S3 boot's copies are dumped too: they are the fresh boot's.
  for (const json &copy : fresh["ramCopies"]) {
    EXPECT_TRUE(std::filesystem::exists(dir / "dump" /
                                        ("boot2-fv-" + copy["FvBase"].get<std::string>() + ".fv")));
  }

  struct Case {
    uint32_t offset;
    uint8_t value;
    const char *problem;
  };
  const Case cases[] = {
      {0x08, 0x00, "Name is"},
      {0x28, 9, "FvCount 9 exceeds 8"},
      {0x3F, 2, "Fv[0].CopyMode is 0x2"},
      {0xD7, 7, "File[0].FvIndex 7 is not below FvCount"},
      {0x21, 0x00, "is not the page's address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<uint8_t> bad = page;
    bad[c.offset] = c.value;
    json problems = fvsim::decodeRecordFile(bad, at)["problems"];
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.dump().find(c.problem), std::string::npos) << problems.dump();
  }
}

} // namespace
