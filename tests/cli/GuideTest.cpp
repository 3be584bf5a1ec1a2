// The build-file text of docs/INTEGRATION.md, parsed: the INF and FDF blocks
// must be well formed, name the module's and the ROM layout file's GUIDs, and
// name only binaries the installation holds.
#include "fvimage/FvImage.h"
#include "support/KnownGuids.h"
#include "te/PeimFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

const std::filesystem::path kSource = FVSHADOW_SOURCE_DIR;

// The fenced blocks of the guide tagged with language.
std::vector<std::string> Blocks(const std::string &language) {
  std::ifstream in(kSource / "docs/INTEGRATION.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```" + language) {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << "an unclosed ```" << language << " block";
  return blocks;
}

std::string Trim(const std::string &text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::string Upper(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

const std::regex kSectionLine(R"(\[([A-Za-z0-9_]+(\.[A-Za-z0-9_$()]+)*)\])");
const std::regex
    kGuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");

// The binaries an installation ships (share/fvshadow/).
const std::vector<std::string> kShipped = {"fvshadow.te", "fvshadow.depex", "fvshadow.ffs"};

bool Shipped(const std::string &name) {
  return std::find(kShipped.begin(), kShipped.end(), name) != kShipped.end();
}

// An INF: [Section] headers, `KEY = value` in [Defines], `TYPE|file|target`
// in [Binaries.ARCH]; nothing outside a section.
TEST(Guide, InfTextIsAWellFormedBinaryPeim) {
  const std::vector<std::string> blocks = Blocks("inf");
  ASSERT_EQ(blocks.size(), 1u);
  std::map<std::string, std::string> defines;
  std::map<std::string, std::string> binaries;
  std::string section;
  std::istringstream in(blocks[0]);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) {
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, kSectionLine)) {
      section = m[1];
      EXPECT_TRUE(section == "Defines" || section == "Binaries.IA32") << section;
      continue;
    }
    ASSERT_FALSE(section.empty()) << "outside a section: " << line;
    if (section == "Defines") {
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([A-Z_]+)\s*=\s*(\S+))"))) << line;
      EXPECT_FALSE(defines.count(m[1])) << "twice: " << m[1];
      defines[m[1]] = m[2];
    } else {
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([A-Z_]+)\|([^|]+)\|\*)"))) << line;
      binaries[m[1]] = m[2];
    }
  }
  EXPECT_TRUE(std::regex_match(defines["INF_VERSION"], std::regex("0x[0-9A-Fa-f]{8}")));
  EXPECT_TRUE(std::regex_match(defines["BASE_NAME"], std::regex("[A-Za-z][A-Za-z0-9_]*")));
  EXPECT_EQ(Upper(defines["FILE_GUID"]), fvimage::formatGuid(te::gFvShadowPeimFileGuid));
  EXPECT_EQ(defines["MODULE_TYPE"], "PEIM");
  EXPECT_EQ(binaries["TE"], "fvshadow.te");
  EXPECT_EQ(binaries["PEI_DEPEX"], "fvshadow.depex");
  EXPECT_EQ(binaries.size(), 2u);
}

// An FDF: [FV.name] and [Rule....] sections; INF statements; FILE statements
// with balanced braces holding SECTION statements, rule leaves or one file.
TEST(Guide, FdfTextPlacesTheModuleAndTheLayoutFile) {
  const std::vector<std::string> blocks = Blocks("fdf");
  ASSERT_EQ(blocks.size(), 3u);
  std::map<std::string, std::string> files; // FILE type -> GUID
  std::vector<std::string> rules, overrides, named;
  for (const std::string &block : blocks) {
    SCOPED_TRACE(block);
    std::istringstream in(block);
    std::string raw, section, fileType;
    int depth = 0;
    while (std::getline(in, raw)) {
      const std::string line = Trim(raw);
      if (line.empty()) {
        continue;
      }
      std::smatch m;
      if (depth == 0 && std::regex_match(line, m, kSectionLine)) {
        section = m[1];
        ASSERT_TRUE(section.rfind("FV.", 0) == 0 || section.rfind("Rule.", 0) == 0) << section;
        if (section.rfind("Rule.", 0) == 0) {
          rules.push_back(section);
        }
        continue;
      }
      ASSERT_FALSE(section.empty()) << "outside a section: " << line;
      if (depth == 0 &&
          std::regex_match(line, m,
                           std::regex(R"(INF\s+(RuleOverride\s*=\s*(\w+)\s+)?(\S+\.inf))"))) {
        EXPECT_EQ(std::filesystem::path(m[3].str()).filename(), "FvShadow.inf");
        if (m[2].matched) {
          overrides.push_back(m[2]);
        }
      } else if (depth == 0 &&
                 std::regex_match(line, m, std::regex(R"(FILE\s+(\w+)\s*=\s*(\S+)\s*\{)"))) {
        fileType = m[1];
        if (m[2] == "$(NAMED_GUID)") {
          EXPECT_EQ(section.rfind("Rule.", 0), 0u) << "the INF's GUID outside a rule";
        } else {
          EXPECT_TRUE(std::regex_match(m[2].str(), kGuid)) << line;
          files[fileType] = m[2];
        }
        depth = 1;
      } else if (depth == 1 && line == "}") {
        depth = 0;
      } else if (depth == 1 &&
                 std::regex_match(line, m, std::regex(R"(SECTION\s+(\w+)\s*=\s*(\S+))"))) {
        EXPECT_TRUE(m[1] == "PEI_DEPEX" || m[1] == "TE") << line;
        named.push_back(m[2]);
      } else if (depth == 1 &&
                 std::regex_match(line, m,
                                  std::regex(R"((\w+)\s+(\w+)(\s+Optional)?\s+\|(\.\w+))"))) {
        EXPECT_EQ(m[1], m[2]) << line;
        EXPECT_TRUE(Shipped("fvshadow" + m[4].str())) << line;
      } else if (depth == 1 && fileType == "RAW" &&
                 std::regex_match(line, std::regex(R"([\w./$()-]+)"))) {
        // the raw file's data: the layout file's 20 lead-in bytes and block
      } else {
        ADD_FAILURE() << "not a statement of its place: " << line;
      }
    }
    EXPECT_EQ(depth, 0) << "unbalanced braces";
  }
  EXPECT_EQ(Upper(files["PEIM"]), fvimage::formatGuid(te::gFvShadowPeimFileGuid));
  EXPECT_EQ(Upper(files["RAW"]), fvimage::formatGuid(testsupport::kRomLayoutFile));
  for (const std::string &name : named) {
    EXPECT_TRUE(Shipped(name)) << name;
  }
  for (const std::string &o : overrides) {
    EXPECT_NE(std::find(rules.begin(), rules.end(), "Rule.Common.PEIM." + o), rules.end()) << o;
  }
}

// Every key of the scenario check's tables has its line in the installed
// reference, docs/SCENARIO.md.
TEST(Guide, ScenarioReferenceNamesEveryKey) {
  std::ifstream keysSource(kSource / "tools/fvshadow-sim/ScenarioKeys.cpp");
  std::stringstream keys;
  keys << keysSource.rdbuf();
  std::ifstream referenceFile(kSource / "docs/SCENARIO.md");
  std::stringstream reference;
  reference << referenceFile.rdbuf();
  const std::string text = keys.str();
  const std::regex table(R"(constexpr Key k\w+\[\] = \{([^;]*)\};)");
  const std::regex key(R"re(\{"(\w+)",)re");
  unsigned found = 0;
  for (auto t = std::sregex_iterator(text.begin(), text.end(), table); t != std::sregex_iterator();
       ++t) {
    const std::string body = (*t)[1];
    for (auto k = std::sregex_iterator(body.begin(), body.end(), key); k != std::sregex_iterator();
         ++k) {
      found++;
      EXPECT_NE(reference.str().find("`" + (*k)[1].str() + "`"), std::string::npos) << (*k)[1];
    }
  }
  EXPECT_GT(found, 40u) << "the tables were not found";
}

} // namespace
