// Whole chains of boots of the module on the sample platform, judged by the
// scenario report.
#include "Scenario.h"

#include "module/record/RomImageRecord.h"
#include "support/Limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

json RunScenario(const json &scenario) { return fvsim::runScenario(scenario, {}); }

json Demo() { return fvsim::demoScenario(); }

std::vector<uint8_t> FromHex(const std::string &text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint64_t RefreshBytes(const json &record) {
  uint64_t sum = 0;
  for (const json &f : record["File"]) {
    sum += f["FileSize"].get<uint64_t>();
  }
  return sum;
}

void ExpectAllCopiesValid(const json &boot) {
  ASSERT_FALSE(boot["ramCopies"].empty());
  for (const json &copy : boot["ramCopies"]) {
    EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
  }
}

TEST(Scenario, FreshReuseS3AndPolicyFlip) {
  json report = RunScenario(Demo());
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 4u);
  for (const json &b : boots) {
    EXPECT_EQ(b["statuses"]["entry"], "EFI_SUCCESS");
  }

  // 1: a fresh build that saves its record.
  const json &fresh = boots[0];
  EXPECT_EQ(fresh["course"], "fresh");
  EXPECT_EQ(fresh["statuses"]["MemoryDiscoveredNotify"], "EFI_SUCCESS");
  EXPECT_EQ(fresh["statuses"]["EndOfPeiCopyNotify"], "EFI_SUCCESS");
  EXPECT_EQ(fresh["statuses"]["EndOfPeiFv2Notify"], "EFI_SUCCESS");
  ExpectAllCopiesValid(fresh);
  EXPECT_GE(fresh["flashBytesCopied"].get<uint64_t>(),
            fresh["flashBytesLowerBound"].get<uint64_t>());
  // The saved page equals the record HOB but for the FV2 list.
  std::vector<uint8_t> hob = FromHex(fresh["record"]["hex"]);
  std::vector<uint8_t> page = FromHex(fresh["savePage"]["hex"]);
  ASSERT_EQ(hob.size(), testsupport::kRecordSize);
  ASSERT_EQ(page.size(), testsupport::kRecordSize);
  for (size_t i = 0; i < hob.size(); i++) {
    bool fv2List = i == 0x151 || (i >= 0x154 && i < 0x184);
    if (!fv2List) {
      EXPECT_EQ(hob[i], page[i]) << "offset " << i;
    }
  }
  EXPECT_EQ(page[0x151], 1) << "the sample's one FV2 range is listed in the save page";
  EXPECT_EQ(hob[0x151], 0) << "and not in the HOB";

  // 2: reuse reads only the refresh files from flash.
  const json &reuse = boots[1];
  EXPECT_EQ(reuse["course"], "reuse");
  EXPECT_EQ(reuse["flashBytesCopied"].get<uint64_t>(), RefreshBytes(reuse["record"]));
  EXPECT_EQ(reuse["flashBytesLowerBound"], reuse["flashBytesCopied"]);
  EXPECT_GT(RefreshBytes(reuse["record"]), 0u);
  ExpectAllCopiesValid(reuse);
  for (size_t i = 0; i < fresh["ramCopies"].size(); i++) {
    EXPECT_EQ(reuse["ramCopies"][i]["RamBase"], fresh["ramCopies"][i]["RamBase"]);
  }

  // 3: S3 copies nothing and points at the copies of boot 1.
  const json &s3 = boots[2];
  EXPECT_EQ(s3["course"], "s3");
  EXPECT_EQ(s3["flashBytesCopied"], 0);
  EXPECT_EQ(s3["pagesAllocated"], 0);
  EXPECT_EQ(s3["record"], nullptr);
  EXPECT_EQ(s3["statuses"]["EndOfPeiCopyNotify"], "EFI_UNSUPPORTED");
  for (const json &copy : fresh["ramCopies"]) {
    if (copy["FvBase"] == report["platform"]["bootFv"]) {
      EXPECT_EQ(s3["coreFvTable"][0]["FvHeader"], copy["RamBase"]) << "the boot FV runs from RAM";
    }
  }

  // 4: Setup byte 258 changed: a fresh copy, once.
  const json &flip = boots[3];
  EXPECT_EQ(flip["course"], "fresh");
  EXPECT_EQ(flip["record"]["Reuse"], 0);
  EXPECT_EQ(flip["hookAnswers"]["IsFreshCopyNeededBySetup"], true);
  EXPECT_EQ(flip["port80"], json::array({3}));
  EXPECT_EQ(flip["cmos"]["0xF0"], 2);
  ExpectAllCopiesValid(flip);
}

// The OS that an S3 resume returns to keeps the runtime data of the boot it
// came from, so the saved record still steers the next full boot: only the
// policy decides between reuse and a fresh copy.
TEST(Scenario, AfterAnS3ResumeThePolicyDecides) {
  struct Case {
    const char *what;
    json boots;
    std::vector<std::string> courses;
  };
  const Case cases[] = {
      {"the demo without its Setup change reuses on the fourth boot",
       {{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}, {{"mode", "FULL"}}},
       {"fresh", "reuse", "s3", "reuse"}},
      {"the demo's Setup change alone makes the fourth boot fresh",
       {{{"mode", "FULL"}},
        {{"mode", "FULL"}},
        {{"mode", "S3"}},
        {{"mode", "FULL"}, {"setup", {{"258", 2}}}}},
       {"fresh", "reuse", "s3", "fresh"}},
      {"fresh, S3, then a full boot with reuse allowed",
       {{{"mode", "FULL"}}, {{"mode", "S3"}}, {{"mode", "FULL"}}},
       {"fresh", "s3", "reuse"}},
      {"two resumes in a row",
       {{{"mode", "FULL"}}, {{"mode", "S3"}}, {{"mode", "S3"}}, {{"mode", "FULL"}}},
       {"fresh", "s3", "s3", "reuse"}},
      {"a Setup change first met on a resume is used up there: the next full boot reuses",
       {{{"mode", "FULL"}}, {{"mode", "S3"}, {"setup", {{"258", 2}}}}, {{"mode", "FULL"}}},
       {"fresh", "s3", "reuse"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = Demo();
    scenario["boots"] = c.boots;
    json report = RunScenario(scenario);
    const json &boots = report["boots"];
    ASSERT_EQ(boots.size(), c.courses.size());
    for (size_t i = 0; i < c.courses.size(); i++) {
      SCOPED_TRACE("boot " + std::to_string(i + 1));
      EXPECT_EQ(boots[i]["course"], c.courses[i]) << boots[i]["why"];
      if (boots[i]["record"].is_object()) {
        EXPECT_EQ(boots[i]["record"]["Reuse"], c.courses[i] == "reuse" ? 1 : 0);
      }
      if (c.courses[i] != "s3") {
        ExpectAllCopiesValid(boots[i]);
      }
    }
    // Reuse runs on the first boot's copies.
    const json &last = boots.back();
    if (c.courses.back() == "reuse") {
      EXPECT_EQ(last["flashBytesCopied"].get<uint64_t>(), RefreshBytes(last["record"]));
      for (size_t i = 0; i < boots[0]["ramCopies"].size(); i++) {
        EXPECT_EQ(last["ramCopies"][i]["RamBase"], boots[0]["ramCopies"][i]["RamBase"]);
      }
    }
  }
}

TEST(Scenario, ReverseNotifyOrderLosesTheFv2ListButKeepsTheRetyping) {
  json scenario = Demo();
  scenario["boots"] = {{{"mode", "FULL"}, {"notifyOrder", "reverse"}}};
  json boot = RunScenario(scenario)["boots"][0];
  EXPECT_EQ(boot["course"], "fresh");
  std::vector<uint8_t> page = FromHex(boot["savePage"]["hex"]);
  EXPECT_EQ(page[0x151], 0) << "the save overwrote the list";
  bool retyped = false;
  for (const json &m : boot["memoryAllocationHobs"]) {
    retyped |= m["MemoryBaseAddress"] == "0x80101000" && m["MemoryType"] == 6;
  }
  EXPECT_TRUE(retyped);
}

TEST(Scenario, ModeChangesBetweenPhases) {
  struct Case {
    const char *what;
    json boot;
    std::string course;
    std::string copyStatus, fv2Status;
  };
  const Case cases[] = {
      {"S3 by end of PEI: no second pass, re-pointed",
       {{"mode", "FULL"}, {"modeAtEndOfPei", "S3"}},
       "fresh",
       "EFI_SUCCESS",
       "EFI_SUCCESS"},
      {"recovery by memory discovery",
       {{"mode", "FULL"}, {"modeAtMemoryDiscovered", "RECOVERY"}},
       "nothing",
       "EFI_UNSUPPORTED",
       "EFI_SUCCESS"},
      // An empty record saved, which the copy callback saves again; the FV2
      // callback does nothing in that mode.
      {"flash update by memory discovery",
       {{"mode", "FULL"}, {"modeAtMemoryDiscovered", "FLASH_UPDATE"}},
       "nothing",
       "EFI_SUCCESS",
       "EFI_SUCCESS"},
      {"recovery by end of PEI",
       {{"mode", "FULL"}, {"modeAtEndOfPei", "RECOVERY"}},
       "fresh",
       "EFI_SUCCESS",
       "EFI_SUCCESS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = Demo();
    scenario["boots"] = {c.boot};
    json boot = RunScenario(scenario)["boots"][0];
    EXPECT_EQ(boot["course"], c.course);
    if (c.course == "nothing" && c.boot.contains("modeAtMemoryDiscovered") &&
        c.boot["modeAtMemoryDiscovered"] == "RECOVERY") {
      EXPECT_EQ(boot["record"], nullptr);
    } else if (c.course == "nothing") {
      EXPECT_EQ(boot["record"]["FvCount"], 0);
      EXPECT_TRUE(boot["ramCopies"].empty());
    }
    EXPECT_EQ(boot["statuses"]["EndOfPeiCopyNotify"], c.copyStatus);
    EXPECT_EQ(boot["statuses"]["EndOfPeiFv2Notify"], c.fv2Status);
  }

  // S3 by end of PEI: the whole-copy FVs were never copied, so stay in flash.
  json scenario = Demo();
  scenario["boots"] = {{{"mode", "FULL"}, {"modeAtEndOfPei", "S3"}}};
  json boot = RunScenario(scenario)["boots"][0];
  for (const json &copy : boot["ramCopies"]) {
    EXPECT_EQ(copy["Copied"], copy["CopyMode"]) << copy.dump();
  }
  EXPECT_EQ(FromHex(boot["savePage"]["hex"])[0x8], 0) << "no save: the page stays cleared";

  // Recovery by end of PEI: the FV2 callback does nothing.
  scenario["boots"] = {{{"mode", "FULL"}, {"modeAtEndOfPei", "RECOVERY"}}};
  boot = RunScenario(scenario)["boots"][0];
  for (const json &m : boot["memoryAllocationHobs"]) {
    EXPECT_FALSE(m["MemoryBaseAddress"] == "0x80101000" && m["MemoryType"] == 6);
  }
}

// Every service call the memory-discovered pass makes can fail: the boot then
// runs from flash, leaves no usable saved page, and the next boot builds afresh.
TEST(Scenario, InjectedFailureAtEachCallOfMemoryDiscovery) {
  struct Case {
    const char *service;
    unsigned calls;
  };
  const Case cases[] = {{"GetBootMode", 2},       {"LocatePpi", 4},        {"GetVariable", 3},
                        {"CreateHob", 3},         {"AllocatePages", 5},    {"FfsFindNextFile", 4},
                        {"FfsFindNextVolume", 2}, {"FfsFindFileByName", 1}};
  for (const Case &c : cases) {
    for (unsigned call = 1; call <= c.calls; call++) {
      SCOPED_TRACE(std::string(c.service) + " call " + std::to_string(call));
      json scenario = Demo();
      scenario["boots"] = {
          {{"mode", "FULL"}},
          {{"mode", "FULL"},
           {"fail", {{{"service", c.service}, {"call", call}, {"status", "EFI_DEVICE_ERROR"}}}}},
          {{"mode", "FULL"}},
          {{"mode", "S3"}}};
      json report = RunScenario(scenario);
      const json &boots = report["boots"];
      const json &failed = boots[1];
      std::string course = failed["course"];
      EXPECT_TRUE(course == "failed" || course == "fresh" || course == "reuse") << course;
      if (course == "failed") {
        EXPECT_EQ(failed["statuses"]["EndOfPeiCopyNotify"], "EFI_UNSUPPORTED");
        EXPECT_EQ(failed["coreFvTable"][0]["FvHeader"], report["platform"]["bootFv"])
            << "nothing re-pointed";
        for (const json &copy : failed["ramCopies"]) {
          EXPECT_FALSE(copy["valid"].get<bool>() && copy["Copied"] == 1 && copy["CopyMode"] == 0)
              << "nothing copied at end of PEI";
        }
      } else {
        ExpectAllCopiesValid(failed);
      }
      // Whatever happened, the boots after it are sound.
      EXPECT_TRUE(boots[2]["course"] == "fresh" || boots[2]["course"] == "reuse");
      ExpectAllCopiesValid(boots[2]);
      EXPECT_EQ(boots[3]["course"], "s3");
    }
  }
}

TEST(Scenario, TamperedSavedRecordIsNotUsed) {
  json scenario = Demo();
  scenario["boots"] = {{{"mode", "FULL"}, {"tamper", {{{"offset", "0x28"}, {"value", "0x09"}}}}},
                       {{"mode", "S3"}},
                       {{"mode", "FULL"}}};
  json report = RunScenario(scenario);
  const json &boots = report["boots"];
  EXPECT_EQ(boots[1]["course"], "s3-no-record") << "S3 runs from flash";
  EXPECT_EQ(boots[1]["statuses"]["MemoryDiscoveredNotify"], "EFI_SUCCESS");
  EXPECT_EQ(boots[1]["coreFvTable"][0]["FvHeader"], report["platform"]["bootFv"]);
  EXPECT_EQ(boots[2]["course"], "fresh");
  EXPECT_EQ(boots[2]["why"], "saved record failed validation");
  ExpectAllCopiesValid(boots[2]);
}

} // namespace

namespace {

// The FV2 bookkeeping: every matching allocation is retyped, at most four
// ranges are listed, and only into a save page this boot made or reuses.
TEST(Scenario, Fv2ListCapacityAndTarget) {
  auto retyped = [](const json &boot) {
    unsigned n = 0;
    for (const json &m : boot["memoryAllocationHobs"]) {
      n += m["MemoryType"] == 6 && (fvsim::addressValue(m["MemoryBaseAddress"]) & 0xFFFF) == 0x1000;
    }
    return n;
  };
  json scenario = Demo();
  scenario["fv2"] = json::array();
  for (unsigned i = 0; i < 5; i++) {
    scenario["fv2"].push_back({{"base", 0x80101234u + i * 0x100000u}, {"length", "0x10000"}});
  }
  scenario["boots"] = {{{"mode", "FULL"}}};
  json fresh = RunScenario(scenario)["boots"][0];
  EXPECT_EQ(retyped(fresh), 5u);
  std::vector<uint8_t> page = FromHex(fresh["savePage"]["hex"]);
  EXPECT_EQ(page[0x151], 4) << "four pairs fit the save page";
  EXPECT_EQ(page[0x184], 0) << "nothing past the Fv2 array";

  // No save was made (S3 by end of PEI): the page stays cleared, the
  // allocations are retyped all the same.
  scenario["boots"] = {{{"mode", "FULL"}, {"modeAtEndOfPei", "S3"}}};
  json unsaved = RunScenario(scenario)["boots"][0];
  EXPECT_EQ(FromHex(unsaved["savePage"]["hex"]), std::vector<uint8_t>(testsupport::kRecordSize, 0));
  EXPECT_EQ(retyped(unsaved), 5u);

  // A reused record whose list is fixed: the FV2 callback does nothing. The
  // platform sets the flag without a locked digest of the page.
  scenario["digestVariable"] = false;
  scenario["boots"] = {{{"mode", "FULL"}, {"tamper", {{{"offset", "0x150"}, {"value", 1}}}}},
                       {{"mode", "FULL"}}};
  json reuse = RunScenario(scenario)["boots"][1];
  ASSERT_EQ(reuse["course"], "reuse");
  EXPECT_EQ(retyped(reuse), 0u);
}

// A boot that fails after its save page is allocated leaves no saved page
// behind, so a later S3 resume runs from flash rather than from copies that
// boot never made.
TEST(Scenario, FailedFreshBootLeavesNoStaleSavedPage) {
  json scenario = Demo();
  scenario["boots"] = {
      {{"mode", "FULL"}},
      {{"mode", "FULL"},
       {"setup", {{"258", 2}}},
       {"fail", {{{"service", "AllocatePages"}, {"call", 3}, {"status", "EFI_OUT_OF_RESOURCES"}}}}},
      {{"mode", "S3"}}};
  json report = RunScenario(scenario);
  const json &boots = report["boots"];
  ASSERT_EQ(boots[1]["course"], "failed");
  EXPECT_EQ(fvsim::addressValue(boots[1]["record"]["SaveAddress"]), 0u);
  EXPECT_EQ(boots[1]["statuses"]["EndOfPeiCopyNotify"], "EFI_UNSUPPORTED");
  EXPECT_EQ(boots[1]["statuses"]["EndOfPeiFv2Notify"], "EFI_UNSUPPORTED");
  EXPECT_EQ(boots[2]["course"], "s3-no-record");
  EXPECT_EQ(boots[2]["coreFvTable"][0]["FvHeader"], report["platform"]["bootFv"]);
}

// A reuse boot whose buffers are not all where the saved page says (an
// allocation fails, or a buffer would differ from the saved one) holds none
// of the copies the page describes. Even with the OS leaving them intact, the
// S3 resume after it runs from flash.
TEST(Scenario, FailedReuseLeavesNoSavedPageOfCopiesItDoesNotHold) {
  // Fv[0].Pages in the saved record: a count no buffer of the FV has.
  const json otherPages = {{{"offset", 0x3C}, {"value", 0xFF}},
                           {{"offset", 0x3D}, {"value", 0xFF}}};
  struct Case {
    const char *what;
    json first, second;
    bool digestVariable = true;
  };
  const Case cases[] = {
      {"the first buffer's allocation fails",
       {{"mode", "FULL"}},
       {{"mode", "FULL"},
        {"fail",
         {{{"service", "AllocatePages"}, {"call", 2}, {"status", "EFI_OUT_OF_RESOURCES"}}}}}},
      {"the last buffer's allocation fails",
       {{"mode", "FULL"}},
       {{"mode", "FULL"},
        {"fail",
         {{{"service", "AllocatePages"}, {"call", 4}, {"status", "EFI_OUT_OF_RESOURCES"}}}}}},
      // Without the locked digest variable, which would refuse the page.
      {"a saved page count this boot's buffer does not have",
       {{"mode", "FULL"}, {"tamper", otherPages}},
       {{"mode", "FULL"}},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = Demo();
    scenario["digestVariable"] = c.digestVariable;
    json second = c.second;
    second["os"] = "preserve";
    scenario["boots"] = {c.first, second, {{"mode", "S3"}}};
    json report = RunScenario(scenario);
    const json &boots = report["boots"];
    ASSERT_EQ(boots[0]["course"], "fresh");
    EXPECT_EQ(boots[1]["savedPageCheck"]["usable"], true);
    EXPECT_EQ(boots[1]["course"], "failed") << boots[1]["why"];
    EXPECT_EQ(boots[1]["statuses"]["MemoryDiscoveredNotify"], "EFI_UNSUPPORTED");
    EXPECT_EQ(boots[2]["savedPageCheck"]["usable"], false);
    EXPECT_EQ(boots[2]["course"], "s3-no-record") << boots[2]["why"];
    EXPECT_EQ(boots[2]["coreFvTable"][0]["FvHeader"], report["platform"]["bootFv"]);
  }
}

} // namespace

namespace {

// What the variable "HobRomImage" holds decides whether a saved page is found.
TEST(Scenario, SavedRecordAddressFromTheVariable) {
  // Boot 1 saves and the plain chain reuses; boot 2 then runs with the
  // variable replaced.
  json chain = Demo();
  chain["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}};
  json plain = RunScenario(chain)["boots"];
  ASSERT_EQ(plain[1]["course"], "reuse");
  const uint64_t page = fvsim::addressValue(plain[0]["record"]["SaveAddress"]);

  struct Case {
    const char *what;
    json variable;
    std::string course;
  };
  const Case cases[] = {
      {"the full address", {{"address", page}}, "reuse"},
      {"a 4-byte variable: the high half is 0", {{"address", page}, {"size", 4}}, "reuse"},
      {"address 0", {{"address", 0}}, "fresh"},
      {"a high half that is not 0", {{"address", page | 0x100000000ull}}, "fresh"},
      {"another page", {{"address", page - 0x1000}}, "fresh"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    chain["boots"][1]["variables"] = {{"HobRomImage", c.variable}};
    json boots = RunScenario(chain)["boots"];
    EXPECT_EQ(boots[1]["course"], c.course) << boots[1]["why"];
  }

  // Everything allows reuse, but the platform takes pages first, so this
  // boot's save page lands elsewhere: a fresh build saved at the new page.
  chain["boots"][1] = {{"mode", "FULL"}, {"fv2", {{{"base", 0}, {"length", "0x10000"}}}}};
  json moved = RunScenario(chain)["boots"][1];
  EXPECT_EQ(moved["course"], "fresh");
  EXPECT_EQ(moved["why"], "save page landed elsewhere");
  EXPECT_EQ(moved["record"]["Reuse"], 0);
  EXPECT_NE(fvsim::addressValue(moved["record"]["SaveAddress"]), page);
  EXPECT_EQ(moved["savePage"]["address"], moved["record"]["SaveAddress"]);
}

} // namespace
