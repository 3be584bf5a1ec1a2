// The flash -> RAM picture: it renders, and its elements say what the report
// says.
#include "Svg.h"
#include "Plan.h"
#include "Scenario.h"

#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

namespace {

using nlohmann::json;

// The data- attributes of every element of a class, in document order.
std::vector<std::map<std::string, std::string>> Elements(const std::string &svg,
                                                         const std::string &cls) {
  std::vector<std::map<std::string, std::string>> out;
  // The class must be the tag's first attribute and stand alone in its quotes, so "copy" does not
  // match a rect of class "copy used". The name goes into the pattern unescaped, and the capture
  // runs to the first ">".
  const std::regex element("<rect class=\"" + cls + "\"([^>]*)>");
  const std::regex attribute(" data-([a-z]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element);
       it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> values;
    // A named string, because the attribute iterators below point into it; a temporary would be
    // gone before the loop used them.
    const std::string body = (*it)[1];
    for (auto a = std::sregex_iterator(body.begin(), body.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      // An attribute that is absent gets no entry, so a test that asks for it reads an empty
      // string and fails its comparison instead of crashing.
      values[(*a)[1]] = (*a)[2];
    }
    out.push_back(values);
  }
  return out;
}

void ExpectRenders(const std::string &svg) {
  testsupport::TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the converter started next finds
  // the whole picture on disk.
  std::ofstream(dir / "map.svg") << svg;
  ASSERT_EQ(testsupport::RunShell("rsvg-convert '" + (dir / "map.svg").string() + "' -o '" +
                                      (dir / "map.png").string() + "'",
                                  dir / "out"),
            0)
      << testsupport::ReadText(dir / "out");
  EXPECT_GT(std::filesystem::file_size(dir / "map.png"), 1000u);
}

TEST(Svg, PlanMapShowsEveryAreaAsThePlanDoes) {
  const fvsim::Plan plan = fvsim::makePlan({}, std::nullopt);
  const json out = fvsim::planJson(plan);
  const std::string svg = fvsim::planSvg(plan);
  ExpectRenders(svg);
  auto fvs = Elements(svg, "fv");
  // Stops the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(fvs.size(), out["fvs"].size());
  for (size_t i = 0; i < fvs.size(); i++) {
    // Areas are drawn in layout order, which is the order of the FV list.
    EXPECT_EQ(fvs[i]["address"], out["fvs"][i]["FvBase"]);
    // The plan holds UsedSize as a number and the picture as hex text, so the number is formatted
    // before the comparison.
    EXPECT_EQ(fvs[i]["used"], fvsim::hex(out["fvs"][i]["UsedSize"].get<uint32_t>()));
    EXPECT_EQ(fvs[i]["copy"], out["fvs"][i]["CopyMode"] == 1 ? "file by file" : "whole");
  }
  auto skipped = Elements(svg, "skipped");
  ASSERT_EQ(skipped.size(), 2u) << "the sample's NVRAM and reserved areas";
  EXPECT_EQ(skipped[0]["address"], "0xFFE00000");
  EXPECT_NE(skipped[0]["verdict"].find("type 1"), std::string::npos);
  EXPECT_NE(skipped[1]["verdict"].find("attributes 0x01"), std::string::npos);
  EXPECT_EQ(Elements(svg, "used").size(), fvs.size());
}

TEST(Svg, RunMapJoinsEachFvToItsCopy) {
  json scenario = fvsim::demoScenario();
  // A single boot, so that boots[0] is the one whose copies the picture shows.
  scenario["boots"] = {{{"mode", "FULL"}}};
  const json report = fvsim::runScenario(scenario, {});
  const std::string svg = fvsim::reportSvg(report);
  ExpectRenders(svg);
  const json &copies = report["boots"][0]["ramCopies"];
  auto drawn = Elements(svg, "copy");
  ASSERT_EQ(drawn.size(), copies.size());
  for (size_t i = 0; i < drawn.size(); i++) {
    EXPECT_EQ(drawn[i]["address"], copies[i]["FvBase"]);
    EXPECT_EQ(drawn[i]["ram"], copies[i]["RamBase"]);
    EXPECT_EQ(drawn[i]["size"], fvsim::hex(copies[i]["FvSize"].get<uint32_t>()));
  }
}

// Every boot gets its map (or the one asked for), with its save page; every
// label fits the width it is given.
TEST(Svg, RunMapDrawsEveryBootItsSavePageAndLabelsThatFit) {
  const json report = fvsim::runScenario(fvsim::demoScenario(), {});
  const json &boots = report["boots"];
  const std::string svg = fvsim::reportSvg(report);
  ExpectRenders(svg);
  const std::regex map("<g class=\"map\" data-title=\"fvshadow-sim run, boot ([0-9]+) \\(");
  std::vector<std::string> drawn;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), map); it != std::sregex_iterator();
       ++it) {
    drawn.push_back((*it)[1]);
  }
  EXPECT_EQ(drawn, (std::vector<std::string>{"1", "2", "3", "4"}));
  std::vector<std::string> pages;
  for (const json &b : boots) {
    if (b["savePage"].is_object()) {
      pages.push_back(b["savePage"]["address"]);
    }
  }
  auto saved = Elements(svg, "save-page");
  ASSERT_EQ(saved.size(), pages.size());
  for (size_t i = 0; i < saved.size(); i++) {
    EXPECT_EQ(saved[i]["address"], pages[i]);
  }
  // Each line of a label at 0.6 em a character fits the width it was given.
  const std::regex text(
      "<text class=\"label\" data-width=\"([0-9.]+)\" data-font=\"([0-9.]+)\"[^>]*>(.*?)</text>");
  const std::regex line("<tspan[^>]*>([^<]*)</tspan>");
  unsigned labels = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator();
       ++it, ++labels) {
    const double width = std::stod((*it)[1]), font = std::stod((*it)[2]);
    const std::string body = (*it)[3];
    for (auto l = std::sregex_iterator(body.begin(), body.end(), line); l != std::sregex_iterator();
         ++l) {
      EXPECT_LE(0.6 * font * static_cast<double>((*l)[1].length()), width) << (*l)[1];
    }
  }
  EXPECT_GT(labels, 10u);

  const std::string one = fvsim::reportSvg(report, 3);
  EXPECT_NE(one.find("fvshadow-sim run, boot 3 (s3"), std::string::npos);
  EXPECT_EQ(one.find("boot 1 ("), std::string::npos);
  EXPECT_THROW((void)fvsim::reportSvg(report, 5), std::runtime_error);
}

} // namespace
