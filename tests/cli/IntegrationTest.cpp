// The integration guide's procedure for a prebuilt PEIM file placed verbatim:
// rebase it with fvshadow-te for where it lands, then check the result with
// UEFIExtract and fvshadow-te info, as docs/INTEGRATION.md tells; and the
// platform image so built, run by fvshadow-sim on both CPUs.
#include "fvimage/FvImage.h"
#include "module/record/RomImageBook.h"
#include "support/UefiExtract.h"
#include "te/PeimFile.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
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

// A platform's own image as the guide has it built: 2 MiB of flash at its
// real base 0xFFE00000, a ROM layout naming real addresses (NVRAM, the FV of
// the module's file-by-file list at 0xFFE80000, a whole-copy FV, the boot
// FV), and the shipped module placed verbatim, rebased with fvshadow-te for
// its file address. Returns the image, written to dir/flash.fd.
fvimage::Image BuildPlatformImage(const TempDir &dir) {
  const std::string ffs = (kBinary / "module-artifact/firmware/fvshadow.ffs").string();
  const std::string te = (kBinary / "tools/te/fvshadow-te").string();
  auto peim = [](const char *name, int size) {
    return json{{"type", "PEIM"}, {"name", name}, {"bodySize", size}};
  };
  auto area = [](const char *address, const char *size, int type) {
    return json{{"address", address}, {"size", size}, {"type", type}, {"attributes", "0x02"}};
  };
  auto describe = [&](const std::string &module) {
    return json{{"base", "0xFFE00000"},
                {"size", "0x200000"},
                {"volumes",
                 {{{"id", "main"},
                   {"offset", "0x80000"},
                   {"length", "0x10000"},
                   {"files",
                    {peim("2B1C0C4C-1D5A-4C55-9E43-6E5C0B1A0001", 0x900),
                     peim("2B1C0C4C-1D5A-4C55-9E43-6E5C0B1A0002", 0x1400)}}},
                  {{"id", "dxe"},
                   {"offset", "0x100000"},
                   {"length", "0x10000"},
                   {"files",
                    {{{"type", "DRIVER"},
                      {"name", "2B1C0C4C-1D5A-4C55-9E43-6E5C0B1A0003"},
                      {"bodySize", "0x3000"}}}}},
                  {{"id", "boot"},
                   {"offset", "0x1C0000"},
                   {"length", "0x40000"},
                   {"files",
                    {{{"type", "PEI_CORE"},
                      {"name", "2FD4C4D2-5F03-49F1-9808-2EF735983ABF"},
                      {"bodySize", "0x1234"}},
                     {{"ffs", module}},
                     peim("2B1C0C4C-1D5A-4C55-9E43-6E5C0B1A0004", 0x700)}}}}},
                {"romLayout",
                 {{"volume", "boot"},
                  {"areas",
                   {area("0xFFE00000", "0x40000", 1), area("0xFFE80000", "0x10000", 0),
                    area("0xFFF00000", "0x10000", 0), area("0xFFFC0000", "0x40000", 0)}}}}};
  };
  const fvimage::Image first = fvimage::build(describe(ffs));
  const uint32_t fileAddress = first.base + first.file(te::gFvShadowPeimFileGuid)->offset;
  EXPECT_EQ(testsupport::RunShell("'" + te + "' rebase-peim '" + ffs + "' --file-address " +
                                      std::to_string(fileAddress) + " -o '" +
                                      (dir / "rebased.ffs").string() + "'",
                                  dir / "rebase.out"),
            0)
      << testsupport::ReadText(dir / "rebase.out");
  fvimage::Image image = fvimage::build(describe((dir / "rebased.ffs").string()));
  EXPECT_EQ(image.base + image.file(te::gFvShadowPeimFileGuid)->offset, fileAddress);
  fvimage::writeBinary(dir / "flash.fd", image.bytes);
  return image;
}

struct Ran {
  int status;
  std::string out;
};
Ran Sim(const TempDir &dir, const std::string &arguments) {
  const std::string sim = (kBinary / "tools/fvshadow-sim/fvshadow-sim").string();
  const int status = testsupport::RunShell(
      "cd '" + dir.path().string() + "' && '" + sim + "' " + arguments + " 2>&1", dir / "out");
  return {status, testsupport::ReadText(dir / "out")};
}

std::vector<uint8_t> Bytes(const std::filesystem::path &path) { return fvimage::readBinary(path); }

// Every address a report, a saved page or a decoded record gives of flash
// lies in real flash [0xFFE00000, 4 GiB), and none in the range below where
// this process holds it.
void ExpectRealFlashAddresses(const json &value, const std::string &key = "") {
  if (value.is_object()) {
    for (const auto &[k, v] : value.items()) {
      ExpectRealFlashAddresses(v, k);
    }
  } else if (value.is_array()) {
    for (const json &v : value) {
      ExpectRealFlashAddresses(v, key);
    }
  } else if (value.is_string() && value.get<std::string>().rfind("0x", 0) == 0 && key != "hex") {
    const uint64_t a = std::stoull(value.get<std::string>(), nullptr, 16);
    EXPECT_FALSE(a >= 0xEFE00000u && a < 0xF0000000u) << key << " " << value;
    if (key == "FvBase" || key == "FileAddress" || key == "fvBase") {
      EXPECT_GE(a, 0xFFE00000u) << key << " " << value;
    }
  }
}

void ExpectRealSavedPage(const std::vector<uint8_t> &page) {
  ASSERT_GE(page.size(), ROM_IMAGE_SAVED_SIZE);
  HOB_ROM_IMAGE record;
  std::memcpy(&record, page.data(), sizeof record);
  ROM_IMAGE_BOOK book;
  std::memcpy(&book, page.data() + ROM_IMAGE_BOOK_OFFSET, sizeof book);
  ASSERT_GT(record.FvCount, 0);
  for (unsigned i = 0; i < record.FvCount && i < ROM_IMAGE_MAX_FVS; i++) {
    EXPECT_GE(record.Fv[i].FvBase, 0xFFE00000u) << "record FV " << i;
    EXPECT_EQ(book.Fv[i].FvBase, record.Fv[i].FvBase) << "book FV " << i;
  }
  for (unsigned i = 0; i < record.FileCount && i < ROM_IMAGE_MAX_FILES; i++) {
    EXPECT_GE(record.File[i].FileAddress, 0xFFE00000u) << "record file " << i;
  }
}

json WithoutCpu(json report) {
  for (json &boot : report["boots"]) {
    boot.erase("cpu");
  }
  return report;
}

TEST(Integration, PlatformImageAtRealAddressesRunsAlikeOnBothCpus) {
  TempDir dir;
  const fvimage::Image image = BuildPlatformImage(dir);

  // plan: the areas at their real addresses, the listed FV file by file.
  Ran plan = Sim(dir, "plan flash.fd --json");
  ASSERT_EQ(plan.status, 0) << plan.out;
  const json planned = json::parse(plan.out);
  ExpectRealFlashAddresses(planned);
  ASSERT_EQ(planned["fvs"].size(), 3u) << plan.out;
  EXPECT_EQ(planned["fvs"][0]["FvBase"], "0xFFE80000");
  EXPECT_EQ(planned["fvs"][0]["CopyMode"], 1) << "the module's file-by-file FV";
  EXPECT_EQ(planned["fvs"][1]["FvBase"], "0xFFF00000");
  EXPECT_EQ(planned["fvs"][1]["CopyMode"], 0);
  EXPECT_EQ(planned["fvs"][2]["FvBase"], "0xFFFC0000");

  std::ofstream(dir / "s.json") << json{
      {"image", "flash.fd"},
      {"cmos", {{"0x84", 1}, {"0xF0", 1}}},
      {"variables", {{"Setup", {{"size", 402}, {"bytes", {{"246", 0}, {"247", 1}, {"258", 1}}}}}}},
      {"boots",
       {{{"mode", "FULL"}, {"expect", {{"course", "fresh"}}}},
        {{"mode", "FULL"}, {"expect", {{"course", "reuse"}}}},
        {{"mode", "S3"}, {"expect", {{"course", "s3"}}}}}}};
  Ran native = Sim(dir, "run s.json --json --dump native");
  ASSERT_EQ(native.status, 0) << native.out;
  Ran emulated = Sim(dir, "run s.json --json --cpu emulated --dump emulated");
  ASSERT_EQ(emulated.status, 0) << emulated.out;
  const json n = json::parse(native.out), e = json::parse(emulated.out);
  EXPECT_EQ(WithoutCpu(n), WithoutCpu(e));
  ExpectRealFlashAddresses(n);
  ExpectRealFlashAddresses(e);

  // The module ran in place from its file in flash, rebased as fvshadow-te did.
  const uint32_t fileAddress = image.base + image.file(te::gFvShadowPeimFileGuid)->offset;
  for (const json &boot : e["boots"]) {
    EXPECT_EQ(boot["cpu"]["placement"], "flash");
    const uint64_t teHeader = std::stoull(boot["cpu"]["teHeader"].get<std::string>(), nullptr, 16);
    EXPECT_GT(teHeader, fileAddress);
    EXPECT_LT(teHeader, fileAddress + image.file(te::gFvShadowPeimFileGuid)->size);
  }

  // The dumps are the same byte for byte; a whole copy is flash as it is.
  unsigned files = 0, whole = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir / "native")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    files++;
    EXPECT_EQ(Bytes(entry.path()), Bytes(dir / "emulated" / name));
    if (name.find("saved-page") != std::string::npos) {
      ExpectRealSavedPage(Bytes(entry.path()));
      Ran decoded = Sim(dir, "record native/" + name + " --json");
      EXPECT_EQ(decoded.status, 0) << decoded.out;
      ExpectRealFlashAddresses(json::parse(decoded.out));
    }
  }
  EXPECT_EQ(files, std::distance(std::filesystem::directory_iterator(dir / "emulated"),
                                 std::filesystem::directory_iterator()));
  for (const json &copy : n["boots"][0]["record"]["Fv"]) {
    if (copy["CopyMode"] != 0) {
      continue;
    }
    const uint32_t fvBase = std::stoul(copy["FvBase"].get<std::string>(), nullptr, 16);
    const std::vector<uint8_t> dumped =
        Bytes(dir / "native" / ("boot1-fv-" + copy["FvBase"].get<std::string>() + ".fv"));
    const auto from = image.bytes.begin() + (fvBase - image.base);
    EXPECT_EQ(dumped, std::vector<uint8_t>(from, from + static_cast<long>(dumped.size())));
    whole++;
  }
  EXPECT_EQ(whole, 1u);
  EXPECT_GE(files, 7u);
}

// The demo's report, saved pages and decoded records name flash only at its
// real addresses.
TEST(Integration, DemoShowsOnlyRealFlashAddresses) {
  TempDir dir;
  Ran demo = Sim(dir, "demo --json --dump dump");
  ASSERT_EQ(demo.status, 0) << demo.out;
  ExpectRealFlashAddresses(json::parse(demo.out));
  unsigned pages = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir / "dump")) {
    const std::string name = entry.path().filename().string();
    if (name.find("saved-page") == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(name);
    pages++;
    ExpectRealSavedPage(Bytes(entry.path()));
    Ran decoded = Sim(dir, "record dump/" + name + " --json");
    EXPECT_EQ(decoded.status, 0) << decoded.out;
    ExpectRealFlashAddresses(json::parse(decoded.out));
  }
  EXPECT_GE(pages, 2u);
}

} // namespace
