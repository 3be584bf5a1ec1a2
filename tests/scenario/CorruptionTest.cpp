// Outside input that is wrong: corrupted flash and a tampered saved record.
// Whatever the corruption, the boot goes on and the module writes no memory
// it does not own; the simulator sees every copy and fill, and the report
// counts the bytes changed outside the reserved ranges.
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using nlohmann::json;

fvimage::Image Sample() {
  return fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) /
                            "tools/fvimage/sample.json");
}

// The demo's scenario on 8 MiB of permanent memory: enough for the copies,
// and quick to compare before and after every boot.
json SmallDemo() {
  json scenario = fvsim::demoScenario();
  scenario["memory"] = {{"base", "0x80000000"}, {"size", "0x800000"}};
  return scenario;
}

void ExpectBootsSound(const json &report, const std::string &what) {
  for (const json &boot : report["boots"]) {
    SCOPED_TRACE(what + ", boot " + std::to_string(boot["boot"].get<unsigned>()));
    EXPECT_EQ(boot["statuses"]["entry"], "EFI_SUCCESS");
    for (const auto &[name, status] : boot["statuses"].items()) {
      EXPECT_TRUE(status == "EFI_SUCCESS" || status == "EFI_UNSUPPORTED") << name << " " << status;
    }
    EXPECT_EQ(boot["unownedWrites"], 0);
    EXPECT_TRUE(boot["strayWrites"].empty()) << boot["strayWrites"].dump();
  }
}

struct Patch {
  std::string what;
  uint32_t offset; // in the image
  unsigned width;  // bytes, little-endian
  uint64_t value;
  // The FV (offset in the image) whose header the value makes unusable: it
  // stays in flash. Absent when the outcome depends on more than the field.
  std::optional<uint32_t> unusableFv;
  // The value makes a ROM layout area end past 4 GiB at the flash's real
  // address, which the native CPU's presentation of flash 0x10000000 lower
  // cannot show: the case runs on the emulated CPU, at real addresses.
  bool pastFourGiB = false;
};

// Fields of the sample's flash that the module and the foundation read,
// each with boundary values.
std::vector<Patch> FlashPatches(const fvimage::Image &image) {
  std::vector<Patch> patches;
  auto field = [&](const std::string &what, uint32_t offset, unsigned width,
                   std::initializer_list<uint64_t> values,
                   std::initializer_list<uint64_t> unusable = {},
                   std::optional<uint32_t> fv = std::nullopt) {
    for (uint64_t v : values) {
      bool bad = std::find(unusable.begin(), unusable.end(), v) != unusable.end();
      patches.push_back(
          {what + " = " + std::to_string(v), offset, width, v, bad ? fv : std::nullopt});
    }
  };
  for (const char *id : {"boot", "main", "dxe"}) {
    const fvimage::VolumeInfo &v = *image.volume(id);
    std::string fv = std::string(id) + " FV ";
    // A header is unusable when FvLength passes the area, HeaderLength is
    // below the fixed header, or the extension header is under 20 bytes or
    // leaves the area.
    field(fv + "FvLength", v.offset + 0x20, 8, {0, 0x48, v.length + 8ull, 0xFFFFFFFFull},
          {v.length + 8ull, 0xFFFFFFFFull}, v.offset);
    field(fv + "HeaderLength", v.offset + 0x30, 2, {0, 0x38, 0xFFFF}, {0, 0x38}, v.offset);
    field(fv + "ExtHeaderOffset", v.offset + 0x34, 2, {0xFFFF, v.length - 4}, {v.length - 4},
          v.offset);
    if (v.extHeaderOffset != 0) {
      field(fv + "ExtHeaderSize", v.offset + v.extHeaderOffset + 16, 4, {0, 19, 0xFFFFFFFF},
            {0, 19, 0xFFFFFFFF}, v.offset);
    }
    for (size_t k = 0; k < v.files.size() && k < 6; k++) {
      const fvimage::FileInfo &f = v.files[k];
      std::string file = fv + "file " + std::to_string(k) + " Size";
      field(file, f.offset + 0x14, 3, {0, 24, f.size + 8ull, 0xFFFFFF});
    }
  }
  const fvimage::FileInfo *layout = image.file(testsupport::kRomLayoutFile);
  uint32_t block = layout->offset + testsupport::kRomLayoutBlockOffset;
  field("ROML DescriptorSize", block + 8, 4, {0, 41, 0xFFFFFFFF});
  field("ROML AreaCount", block + 0xC, 4, {6, 1365, 0xFFFFFFFF});
  for (unsigned k = 2; k < 5; k++) {
    uint32_t area = block + 0x10 + k * 40;
    std::string name = "ROML area " + std::to_string(k);
    // The flash base, a misaligned address inside flash, a page below 4 GiB
    // and the main FV's address with bit 32 set.
    field(
        name + " Address", area + 0x10, 8,
        {0, image.base, image.base + 0x80004ull, 0xFFFFF000, (1ull << 32) + image.base + 0x80000});
    uint64_t address = 0;
    std::memcpy(&address, image.bytes.data() + area + 0x10, sizeof address);
    for (uint64_t size : {0ull, 0x1000ull, 0x80001ull, 0xFFFFFFFFull}) {
      Patch p{name + " Size = " + std::to_string(size), area + 0x1C, 4, size};
      if (address < (1ull << 32) && address + size > (1ull << 32)) {
        p.pastFourGiB = true;
        p.unusableFv = static_cast<uint32_t>(address - image.base);
      }
      patches.push_back(p);
    }
  }
  return patches;
}

TEST(Corruption, FlashFieldsWithBoundaryValues) {
  const fvimage::Image image = Sample();
  testsupport::TempDir dir;
  for (const Patch &p : FlashPatches(image)) {
    std::vector<uint8_t> bytes = image.bytes;
    std::memcpy(bytes.data() + p.offset, &p.value, p.width);
    fvimage::writeBinary(dir / "flash.fd", bytes);
    json scenario = SmallDemo();
    scenario["image"] = (dir / "flash.fd").string();
    scenario["base"] = image.base;
    scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}};
    fvsim::ScenarioOptions options;
    if (p.pastFourGiB) {
      options.cpu = fvsim::CpuMode::Emulated;
    }
    try {
      json report = fvsim::runScenario(scenario, options);
      ExpectBootsSound(report, p.what);
      if (p.unusableFv) {
        const uint32_t flashFv = image.base + *p.unusableFv;
        for (const json &boot : report["boots"]) {
          for (const json &copy : boot["ramCopies"]) {
            EXPECT_NE(copy["FvBase"], flashFv) << p.what << ": the FV stays in flash";
          }
        }
      }
    } catch (const std::exception &e) {
      ADD_FAILURE() << p.what << ": " << e.what();
    }
  }
}

TEST(Corruption, TamperedSavedRecord) {
  constexpr uint64_t kAll = ~0ull; // every value tried is refused
  struct Field {
    const char *what;
    uint32_t offset;
    unsigned width;
    // Values the saved-page validation refuses whatever else the record holds.
    std::vector<uint64_t> refused;
  };
  const Field fields[] = {
      {"Reuse", 0x18, 1, {}},
      {"SaveAddress", 0x20, 4, {kAll}}, // no value tried is the page's own address
      {"SaveAddress high", 0x24, 4, {1, 0x1000, 0xFFFFFFFF}},
      {"FvCount", 0x28, 1, {0, 0x1000, 0xFFFFFFFF}}, // 0, or above 8 FVs
      {"Fv[0].FvBase", 0x2C, 4, {0xFFFFFFFF}},       // the FV would pass 4 GiB
      {"Fv[0].FvSize", 0x30, 4, {kAll}},             // 0, below UsedSize, or past 4 GiB
      {"Fv[0].UsedSize", 0x34, 4, {0xFFFFFFFF}},
      {"Fv[0].RamBase", 0x38, 4, {0, 0xFFFFFFFF}},
      {"Fv[0].Pages", 0x3C, 2, {}},
      {"Fv[0].Copied", 0x3E, 1, {0, 0x1000, 0xFFFFFFFF}},
      {"Fv[0].CopyMode", 0x3F, 1, {0xFFFFFFFF}},
      {"Fv[2].RamBase", 0x60, 4, {0, 0xFFFFFFFF}},
      {"FileCount", 0xCC, 1, {0xFFFFFFFF}},
      {"File[0].FileAddress", 0xD0, 4, {kAll}}, // outside its FV
      {"File[0].FileSize", 0xD4, 3, {0, 1, 0xFFFFFFFF}},
      {"File[0].FvIndex", 0xD7, 1, {0xFFFFFFFF}},
      {"Fv2ListFixed", 0x150, 1, {}},
      {"Fv2Count", 0x151, 1, {0xFFFFFFFF}},
  };
  for (const Field &f : fields) {
    for (uint64_t value : {0ull, 1ull, 0x1000ull, 0xFFFFFFFFull}) {
      std::string what = std::string(f.what) + " = " + std::to_string(value);
      SCOPED_TRACE(what);
      json tamper = json::array();
      for (unsigned i = 0; i < f.width; i++) {
        tamper.push_back({{"offset", f.offset + i}, {"value", (value >> (8 * i)) & 0xFF}});
      }
      json scenario = SmallDemo();
      scenario["boots"] = {{{"mode", "FULL"}, {"tamper", tamper}},
                           {{"mode", "S3"}},
                           {{"mode", "FULL"}},
                           {{"mode", "FULL"}}};
      json report = fvsim::runScenario(scenario, {});
      ExpectBootsSound(report, what);
      const json &boots = report["boots"];
      const bool refused =
          std::find(f.refused.begin(), f.refused.end(), value) != f.refused.end() ||
          (!f.refused.empty() && f.refused[0] == kAll);
      if (refused) {
        // No re-point from a record that fails validation, and no reuse of it.
        EXPECT_EQ(boots[1]["course"], "s3-no-record");
        EXPECT_EQ(boots[1]["coreFvTable"][0]["FvHeader"], report["platform"]["bootFv"]);
        EXPECT_EQ(boots[2]["course"], "fresh");
        EXPECT_EQ(boots[2]["why"], "saved record failed validation");
      } else {
        EXPECT_TRUE(boots[1]["course"] == "s3" || boots[1]["course"] == "s3-no-record");
      }
      // A reuse that cannot keep the earlier copies fails and leaves no saved
      // copy behind; the boot after it builds afresh.
      std::string third = boots[2]["course"];
      EXPECT_TRUE(third == "reuse" || third == "fresh" || third == "failed") << third;
      if (third == "failed") {
        EXPECT_EQ(boots[3]["course"], "fresh");
      }
      if (third != "reuse") {
        for (const json &copy : boots[3]["ramCopies"]) {
          EXPECT_TRUE(copy["valid"].get<bool>()) << "the boot after is sound: " << copy.dump();
        }
      } else {
        // A consistent record is reused as it stands, on the same copies.
        EXPECT_EQ(boots[3]["course"], "reuse");
        for (size_t i = 0; i < boots[0]["ramCopies"].size(); i++) {
          EXPECT_EQ(boots[3]["ramCopies"][i]["RamBase"], boots[0]["ramCopies"][i]["RamBase"]);
        }
      }
    }
  }
}

} // namespace
