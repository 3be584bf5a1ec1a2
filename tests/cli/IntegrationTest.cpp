// The integration guide's procedure for a prebuilt PEIM file placed verbatim:
// rebase it with fvshadow-te for where it lands, then check the result with
// UEFIExtract and fvshadow-te info, as docs/INTEGRATION.md tells.
#include "fvimage/FvImage.h"
#include "support/UefiExtract.h"
#include "te/PeimFile.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace {

using nlohmann::json;
using testsupport::TempDir;

const std::filesystem::path kBinary = FVSHADOW_BINARY_DIR;

uint64_t Field(const std::string &text, const std::string &name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(name + " (0x[0-9A-Fa-f]+)"))) << text;
  return m.empty() ? 0 : std::stoull(m[1].str(), nullptr, 16);
}

TEST(Integration, VerbatimPeimFileRebasedAndChecked) {
  TempDir dir;
  const std::string ffs = (kBinary / "module-artifact/firmware/fvshadow.ffs").string();
  const std::string te = (kBinary / "tools/te/fvshadow-te").string();
  // A boot FV at the top of 4 GiB with a PEI core, then the module as it ships.
  auto describe = [](const std::string &module) {
    return json{{"base", "0xFFF80000"},
                {"volumes",
                 {{{"id", "boot"},
                   {"offset", 0},
                   {"length", "0x80000"},
                   {"files",
                    {{{"type", "PEI_CORE"},
                      {"name", "2FD4C4D2-5F03-49F1-9808-2EF735983ABF"},
                      {"bodySize", "0x1234"}},
                     {{"ffs", module}}}}}}}};
  };
  const fvimage::Image first = fvimage::build(describe(ffs));
  const fvimage::FileInfo *placed = first.file(te::gFvShadowPeimFileGuid);
  ASSERT_NE(placed, nullptr);
  const uint32_t fileAddress = first.base + placed->offset;

  ASSERT_EQ(testsupport::RunShell("'" + te + "' rebase-peim '" + ffs + "' --file-address " +
                                      std::to_string(fileAddress) + " -o '" +
                                      (dir / "rebased.ffs").string() + "'",
                                  dir / "rebase.out"),
            0)
      << testsupport::ReadText(dir / "rebase.out");
  const fvimage::Image image = fvimage::build(describe((dir / "rebased.ffs").string()));
  ASSERT_EQ(image.file(te::gFvShadowPeimFileGuid)->offset, placed->offset) << "it lands there";
  fvimage::writeBinary(dir / "flash.fd", image.bytes);

  // UEFIExtract lists the file without complaint and gives its TE section.
  testsupport::TempDir reportDir;
  testsupport::Extracted report = testsupport::RunUefiExtract(reportDir, image.bytes, "report");
  for (const std::string &line : testsupport::Complaints(report.messages + report.report)) {
    // This test FV has no volume top file; anything else is a fault.
    EXPECT_NE(line.find("Volume Top File"), std::string::npos) << line;
  }
  testsupport::RunShell("cd '" + dir.path().string() + "' && " + testsupport::kUefiExtract +
                            " flash.fd 903B621E-A564-4911-A57C-B344BED30AA6 -o te -m body -t 12",
                        dir / "extract.out");
  ASSERT_TRUE(std::filesystem::exists(dir / "te" / "body.bin"))
      << testsupport::ReadText(dir / "extract.out");
  ASSERT_EQ(testsupport::RunShell("'" + te + "' info '" + (dir / "te" / "body.bin").string() + "'",
                                  dir / "info.out"),
            0);
  const std::string info = testsupport::ReadText(dir / "info.out");

  // ImageBase = file address + TE header offset in the file + 0x28 - StrippedSize.
  const std::vector<uint8_t> rebased = fvimage::readBinary(dir / "rebased.ffs");
  const size_t teOffset = te::findTeInPeimFile(rebased);
  EXPECT_EQ(Field(info, "ImageBase"), fileAddress + teOffset + 0x28 - Field(info, "StrippedSize"));
}

} // namespace
