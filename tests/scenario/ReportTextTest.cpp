// What the text reports say for a person: expected statuses marked, what a
// scenario injected, why an area is not shadowed, counts in words.
#include "Plan.h"
#include "Scenario.h"

#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

// Returns the text from the first match at or after `from` up to its newline, or "" if there is
// none. The match need not begin a line, and the search does not stop at the next boot's heading.
std::string Line(const std::string &text, const std::string &start, size_t from = 0) {
  size_t at = text.find(start, from);
  if (at == std::string::npos) {
    return "";
  }
  // On a last line without a newline, npos - at is still a huge count, which substr cuts to the
  // end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ReportText, BootsSayWhatWasDoneToThem) {
  json scenario = fvsim::demoScenario();
  // The tamper entry sits on boot 1 but is reported under boot 2, the first boot to start with the
  // changed page.
  scenario["boots"] = {{{"mode", "FULL"}, {"tamper", {{{"offset", "0x28"}, {"value", 9}}}}},
                       {{"mode", "S3"}},
                       {{"mode", "FULL"}, {"fail", {{{"service", "GetVariable"}, {"call", 1}}}}}};
  const std::string text = fvsim::reportText(fvsim::runScenario(scenario, {}));
  const size_t boot2 = text.find("\nboot 2"), boot3 = text.find("\nboot 3");
  ASSERT_NE(boot3, std::string::npos) << text;
  EXPECT_EQ(Line(text, "  tampered", boot2), "  tampered  saved page before this boot: +0x28 = 9");
  // The scenario gives no status for this failure, so the report has to name the default one.
  EXPECT_EQ(Line(text, "  injected", boot3),
            "  injected  GetVariable call 1 fails with EFI_OUT_OF_RESOURCES");
  // The first match in the whole text is also the first from boot 3 on, so neither earlier boot
  // has such a line.
  EXPECT_EQ(text.find("  injected"), text.find("  injected", boot3)) << "only in its boot";
  // An S3 resume without a usable record: the end-of-PEI callbacks find no
  // record HOB, by design.
  EXPECT_NE(Line(text, "  status", boot2).find("EndOfPeiCopy UNSUPPORTED (expected on S3)"),
            std::string::npos)
      << text;
  EXPECT_EQ(Line(text, "  status").find("expected"), std::string::npos) << "not on a FULL boot";
}

TEST(ReportText, PlanNamesAreasAndCountsInWords) {
  const std::string sample = fvsim::planText(fvsim::makePlan({}, std::nullopt));
  EXPECT_NE(sample.find("type 1 is not an FV area (type 0)"), std::string::npos) << sample;
  // 0x02, 0x04, 0x08 and 0x20 together are 0x2E, and 0x01 & 0x2E is 0.
  EXPECT_NE(sample.find("attributes 0x01 have none of 0x02, 0x04, 0x08, 0x20"), std::string::npos);
  EXPECT_NE(sample.find("5 areas"), std::string::npos);

  // One FV, one synthesized area.
  testsupport::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // makePlan needs it.
  std::ofstream(dir / "one.json") << R"({"volumes": [{"id": "only", "offset": 0,
      "length": "0x10000", "files": [{"type": "PEIM",
      "name": "11111111-2222-3333-4444-555555555555", "bodySize": 64}]}]})";
  fvsim::PlatformChoice choice;
  choice.image = (dir / "one.json").string();
  choice.layout = fvsim::LayoutSource::Synthesize;
  const std::string one = fvsim::planText(fvsim::makePlan(choice, std::nullopt));
  // The newline in the pattern rules out "1 areas".
  EXPECT_NE(one.find("synthesized, 1 area\n"), std::string::npos) << one;
  // 0x100000000 - 0x10000 = 0xFFFF0000.
  EXPECT_NE(one.find("image   " + choice.image + ", 0x10000 bytes at 0xFFFF0000"),
            std::string::npos)
      << "a description without a base ends at 4 GiB, shown there";
}

} // namespace
