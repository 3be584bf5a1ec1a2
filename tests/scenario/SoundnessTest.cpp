// What the module trusts, tried as a hostile OS and a failing platform would:
// a saved page that points elsewhere, a file enumeration that fails midway, a
// later boot that dispatched fewer PEIMs, a stop file in a file-by-file FV.
// Judged by the scenario report, whose checks are the simulator's own.
#include "ForgedDigest.h"
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "module/digest/FvDigest.h"
#include "module/record/RomImageBook.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace {

using nlohmann::json;

// The sample platform (main 0xEFE80000 file by file, dxe 0xEFF00000 whole,
// boot 0xEFF80000 file by file) on 8 MiB of permanent memory.
json SmallDemo() {
  json scenario = fvsim::demoScenario();
  scenario["memory"] = {{"base", "0x80000000"}, {"size", "0x800000"}};
  return scenario;
}

fvimage::Image Sample() {
  return fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) /
                            "tools/fvimage/sample.json");
}

void ExpectSound(const json &boot) {
  SCOPED_TRACE("boot " + std::to_string(boot["boot"].get<unsigned>()));
  for (const auto &[name, status] : boot["statuses"].items()) {
    EXPECT_TRUE(status == "EFI_SUCCESS" || status == "EFI_UNSUPPORTED") << name << " " << status;
  }
  EXPECT_EQ(boot["unownedWrites"], 0);
  EXPECT_TRUE(boot["strayWrites"].empty()) << boot["strayWrites"].dump();
  for (const json &copy : boot["ramCopies"]) {
    if (copy["Copied"] == 1) {
      EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
    }
  }
}

json Tamper(uint32_t offset, uint64_t value, unsigned width) {
  json bytes = json::array();
  for (unsigned i = 0; i < width; i++) {
    bytes.push_back({{"offset", offset + i}, {"value", (value >> (8 * i)) & 0xFF}});
  }
  return bytes;
}

uint32_t FvField(unsigned fv, unsigned field) { return 0x2C + 20 * fv + field; }
// FvBase of the book's entry for an FV: after the record and the book's header.
uint32_t BookFvBase(unsigned fv) { return 0x188 + 0x28 + 0x148 * fv; }

// A saved page rewritten by the OS steers neither a reuse nor an S3 resume:
// each check refuses it, and the report says which FV and which check.
TEST(SavedPageCheck, EachCheckRefusesAndTheReportSaysWhy) {
  // Fresh boot 1 gives these; see the demo report.
  constexpr uint32_t kMain = 0xEFE80000u, kDxe = 0xEFF00000u;
  json first = fvsim::runScenario(SmallDemo(), {})["boots"][0];
  const json &fvs = first["record"]["Fv"];
  ASSERT_EQ(fvs.size(), 3u);
  // The report gives real addresses; the page holds the simulated ones.
  ASSERT_EQ(fvs[0]["FvBase"], "0xFFE80000");
  ASSERT_EQ(fvs[1]["FvBase"], "0xFFF00000");
  const auto ramMain = static_cast<uint32_t>(fvsim::addressValue(fvs[0]["RamBase"]));
  const auto ramDxe = static_cast<uint32_t>(fvsim::addressValue(fvs[1]["RamBase"]));
  const auto page = static_cast<uint32_t>(fvsim::addressValue(first["savePage"]["address"]));
  // The page lies on top of memory, the main FV's copy right below it and the
  // others below that: moved up by a page, that copy overlaps the page alone.
  const auto mainSize = fvs[0]["FvSize"].get<uint32_t>();
  ASSERT_EQ(ramMain + mainSize, page);
  struct Case {
    const char *what;
    uint32_t offset;
    uint64_t value;
    unsigned width;
    const char *check;
    unsigned fv;
  };
  const Case cases[] = {
      {"RamBase on another FV's flash", FvField(1, 0xC), kMain, 4, "ramNotMemory", 1},
      // Overlaps are found at the first of the two entries.
      {"RamBase on another copy", FvField(1, 0xC), ramMain, 4, "ramOverlap", 0},
      {"RamBase on the save page", FvField(1, 0xC), page - 0x1000, 4, "ramOverlap", 0},
      {"RamBase over the save page and nothing else", FvField(0, 0xC), ramMain + 0x1000, 4,
       "ramOverlap", 0},
      {"RamBase in memory the OS owns", FvField(1, 0xC), 0x80000000u, 4, "copyHeader", 1},
      {"RamBase past memory", FvField(1, 0xC), 0x80800000u, 4, "ramNotMemory", 1},
      {"RamBase not page aligned", FvField(1, 0xC), ramDxe + 8, 4, "ramAlignment", 1},
      {"FvBase not 8-byte aligned", FvField(0, 0), kMain + 4, 4, "fvAlignment", 0},
      {"FvBase outside flash", FvField(0, 0), 0x6FE80000u, 4, "fvNotInLayout", 0},
      {"FvBase on erased flash", FvField(0, 0), 0xEFE40000u, 4, "fvHeader", 0},
      {"FvBase of another FV", FvField(0, 0), kDxe, 4, "copyHeader", 0},
      {"UsedSize short of the last file", FvField(1, 8), 0x1000, 4, "tail", 1},
      {"CopyMode of the whole copy changed", FvField(1, 0x13), 1, 1, "copyMode", 1},
      {"the book's signature", 0x188, 0, 1, "book", 255},
      {"the book's FvCount", 0x190, 2, 1, "book", 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *mode : {"FULL", "S3"}) {
      json tamper = Tamper(c.offset, c.value, c.width);
      if (c.offset == FvField(0, 0)) {
        // The OS rewrites the book's copy of FvBase too, or the book refuses first.
        for (const json &t : Tamper(BookFvBase(0), c.value, 4)) {
          tamper.push_back(t);
        }
      }
      if (c.value == 0xEFE40000u) {
        // The erased area is 256 KiB: the FV is made to fit it.
        for (const json &t : Tamper(FvField(0, 4), 0x40000, 4)) {
          tamper.push_back(t);
        }
      }
      json scenario = SmallDemo();
      scenario["boots"] = {{{"mode", "FULL"}, {"tamper", tamper}}, {{"mode", mode}}};
      json boot = fvsim::runScenario(scenario, {})["boots"][1];
      ExpectSound(boot);
      EXPECT_EQ(boot["course"], std::string(mode) == "S3" ? "s3-no-record" : "fresh") << mode;
      ASSERT_TRUE(boot["savedPageCheck"].is_object()) << mode;
      EXPECT_EQ(boot["savedPageCheck"]["check"], c.check) << mode;
      if (c.fv != 255) {
        EXPECT_EQ(boot["savedPageCheck"]["fv"], c.fv) << mode;
      }
      if (std::string(mode) == "S3") {
        for (const json &entry : boot["coreFvTable"]) {
          EXPECT_GE(fvsim::addressValue(entry["FvHeader"]), 0xFFE00000u) << "runs from flash";
        }
      }
    }
  }
}

// The checks read the ROM layout and each FV's header in flash, and the
// report shows how much.
TEST(SavedPageCheck, ReportShowsTheFlashTheChecksRead) {
  json scenario = SmallDemo();
  scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}};
  json report = fvsim::runScenario(scenario, {});
  EXPECT_EQ(report["boots"][0]["savedPageCheck"], nullptr) << "no variable yet";
  for (unsigned b : {1u, 2u}) {
    const json &check = report["boots"][b]["savedPageCheck"];
    EXPECT_EQ(check["usable"], true);
    // At least each FV's fixed header (0x48 bytes) for the three FVs.
    EXPECT_GE(check["flashBytesReadInPlace"].get<uint64_t>(), 3u * 0x48u);
  }
  std::string text = fvsim::reportText(report);
  EXPECT_NE(text.find("saved     usable; the checks read"), std::string::npos) << text;
}

// A "HobRomImage" that names a page outside system memory (flash, or an
// address where nothing is mapped) is refused before anything there is read.
TEST(SavedPageCheck, PageOutsideMemoryIsNotRead) {
  const fvimage::Image image = Sample();
  json scenario = SmallDemo();
  const uint64_t memoryEnd = fvsim::addressValue(scenario["memory"]["base"]) +
                             fvsim::addressValue(scenario["memory"]["size"]);
  const uint64_t flashPage = image.base + image.volume("boot")->offset;
  ASSERT_EQ(flashPage % 0x1000, 0u);
  scenario["boots"] = json::array();
  for (const char *mode : {"S3", "FULL"}) {
    for (uint64_t page : {flashPage, memoryEnd}) {
      scenario["boots"].push_back(
          {{"mode", mode}, {"variables", {{"HobRomImage", {{"address", page}}}}}});
    }
  }
  json report = fvsim::runScenario(scenario, {});
  for (const json &boot : report["boots"]) {
    ExpectSound(boot);
    ASSERT_TRUE(boot["savedPageCheck"].is_object());
    EXPECT_EQ(boot["savedPageCheck"]["check"], "address");
    EXPECT_EQ(boot["course"], boot["mode"] == "S3" ? "s3-no-record" : "fresh");
  }
}

// A copy whose used part lies in memory but whose FvSize runs past its end is
// refused before anything of it is read: the tail check and the digest would
// read past memory. The platform takes the top page for an FV2, so the copy
// there overlaps nothing the checks know of, and the OS has put the FV's
// header at its start.
TEST(SavedPageCheck, CopyEndingPastMemoryIsNotRead) {
  const fvimage::Image image = Sample();
  const fvimage::VolumeInfo &main = *image.volume("main");
  json scenario = SmallDemo();
  scenario["fv2"] = {{{"base", 0}, {"length", "0x1000"}}};
  const uint64_t memoryEnd = fvsim::addressValue(scenario["memory"]["base"]) +
                             fvsim::addressValue(scenario["memory"]["size"]);
  const uint32_t top = static_cast<uint32_t>(memoryEnd - 0x1000);
  json tamper = Tamper(FvField(0, 0xC), top, 4);
  for (const json &t : Tamper(FvField(0, 8), 0x1000, 4)) { // UsedSize: the page
    tamper.push_back(t);
  }
  json corrupt = json::array();
  for (uint32_t k = 0; k < main.headerLength; k++) {
    corrupt.push_back({{"fv", 0}, {"offset", k}, {"value", image.bytes[main.offset + k]}});
  }
  scenario["boots"] = {{{"mode", "FULL"}, {"tamper", tamper}, {"corrupt", corrupt}},
                       {{"mode", "S3"}},
                       {{"mode", "FULL"}}};
  json report = fvsim::runScenario(scenario, {});
  const json &boots = report["boots"];
  ASSERT_EQ(fvsim::addressValue(boots[0]["savePage"]["address"]), top - 0x1000)
      << "the FV2 holds the top page";
  for (const json &boot : {boots[1], boots[2]}) {
    ExpectSound(boot);
    EXPECT_EQ(boot["savedPageCheck"]["check"], "ramNotMemory");
    EXPECT_EQ(boot["savedPageCheck"]["fv"], 0);
  }
  EXPECT_EQ(boots[1]["course"], "s3-no-record");
  EXPECT_EQ(boots[2]["course"], "fresh");
}

// A copy that differs from flash where the checks compare it, in a byte an
// incomplete comparison would pass over, is refused by that check. The
// platform keeps no locked digest variable, and in the whole copy the OS also
// gives the book the digest of the changed copy: only the header comparison
// then stands between the boot and that copy.
TEST(SavedPageCheck, CopyDifferingFromFlashIsRefusedByTheCheckThatSeesIt) {
  const fvimage::Image image = Sample();
  const fvimage::VolumeInfo &main = *image.volume("main");
  const fvimage::VolumeInfo &dxe = *image.volume("dxe");
  ASSERT_FALSE(main.files.front().pad);
  ASSERT_GT(dxe.headerLength, 0x40u) << "a block map past the fixed header";
  // The whole copy of the DXE FV (entry 1) with the last block map byte changed.
  const uint32_t blockMapEnd = dxe.headerLength - 1u;
  const json forged = testsupport::ForgedBookDigest(image, dxe, 1, blockMapEnd);
  struct Case {
    const char *what;
    unsigned fv;     // the entry in the saved record
    uint32_t offset; // in the copy
    json tamper;     // of the saved page
    const char *check;
  };
  const Case cases[] = {
      // Size[2] of a file the core lists: its size changed by 64 KiB. The page
      // itself passes; the copy's digest in the book refuses it.
      {"the high size byte of a listed file", 0, main.files.front().offset - main.offset + 0x16,
       json::array(), "usable"},
      {"the last byte of the block map", 1, blockMapEnd, forged, "copyHeader"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = SmallDemo();
    scenario["digestVariable"] = false;
    scenario["boots"] = {{{"mode", "FULL"},
                          {"corrupt", {{{"fv", c.fv}, {"offset", c.offset}, {"xor", 0x01}}}},
                          {"tamper", c.tamper}},
                         {{"mode", "S3"}},
                         {{"mode", "FULL"}}};
    json report = fvsim::runScenario(scenario, {});
    const json &boots = report["boots"];
    ASSERT_EQ(boots[0]["record"]["Fv"][1]["UsedSize"], dxe.usedSize);
    for (const json &boot : {boots[1], boots[2]}) {
      ExpectSound(boot);
      EXPECT_EQ(boot["savedPageCheck"]["check"], c.check);
      if (std::string(c.check) == "usable") {
        EXPECT_EQ(boot["digests"]["fvs"][c.fv]["page"], "differs");
      } else {
        EXPECT_EQ(boot["savedPageCheck"]["fv"], c.fv);
      }
    }
    EXPECT_EQ(boots[1]["course"], "s3-no-record");
    EXPECT_EQ(boots[2]["course"], "fresh");
  }
}

// Every failing FfsFindNextFile of a fresh boot but the end of an FV leaves
// that FV in flash (not listed, or listed and not copied); the boots after it
// reuse or rebuild soundly. An EFI_NOT_FOUND in mid-walk is the end of the FV
// to the FV list (the used part then ends at the last file seen), but a copy
// whose walk ends before the used part's last file stays in flash.
TEST(FileWalkFailure, OnlyNotFoundEndsAnFv) {
  const fvimage::Image image = Sample();
  std::map<uint32_t, uint32_t> usedSize; // by flash address, from the image builder
  unsigned calls = 0; // of a fresh boot: each FV listed, the file-by-file ones walked again
  for (const fvimage::VolumeInfo &v : image.volumes) {
    usedSize[image.base + v.offset] = v.usedSize;
    unsigned files = 0;
    for (const fvimage::FileInfo &f : v.files) {
      files += !f.pad;
    }
    calls += (files + 1) * (v.id == "dxe" ? 1 : 2);
  }
  for (const char *status : {"EFI_DEVICE_ERROR", "EFI_NOT_FOUND"}) {
    const bool endOfFv = std::string(status) == "EFI_NOT_FOUND";
    unsigned hits = 0, lastHit = 0;
    for (unsigned n = 1; n <= calls + 2; n++) {
      SCOPED_TRACE(std::string(status) + " from FfsFindNextFile call " + std::to_string(n));
      json scenario = SmallDemo();
      scenario["boots"] = {
          {{"mode", "FULL"},
           {"fail", {{{"service", "FfsFindNextFile"}, {"call", n}, {"status", status}}}}},
          {{"mode", "FULL"}},
          {{"mode", "S3"}}};
      json report = fvsim::runScenario(scenario, {});
      const json &boots = report["boots"];
      for (const json &boot : boots) {
        ExpectSound(boot);
      }
      const json &failed = boots[0];
      ASSERT_EQ(failed["course"], "fresh");
      bool copied = true;
      for (const json &fv : failed["record"]["Fv"]) {
        // Real in the report, as the image is built.
        const auto base = static_cast<uint32_t>(fvsim::addressValue(fv["FvBase"]));
        if (endOfFv) {
          EXPECT_LE(fv["UsedSize"], usedSize[base]) << "a listed FV ends at the last file seen";
        } else {
          EXPECT_EQ(fv["UsedSize"], usedSize[base]) << "a listed FV ends at its last file";
        }
        copied &= fv["Copied"] == 1;
      }
      if (!copied || failed["record"]["FvCount"] != 3) {
        hits++;
        lastHit = n;
      }
      // A boot that left a listed FV in flash saved nothing usable: the next
      // builds afresh. One that did not list an FV saved what it copied.
      EXPECT_EQ(boots[1]["course"], copied ? "reuse" : "fresh");
      EXPECT_EQ(boots[2]["course"], "s3");
    }
    EXPECT_GT(hits, endOfFv ? 5u : 10u) << "the failures hit the walks";
    // The fresh boot's last call ends the boot FV's copy: failing it leaves the
    // copy unfinished, while a NOT_FOUND there is the true end, so the last hit
    // of an early end is the call before, which returns the boot FV's last file.
    EXPECT_EQ(lastHit, endOfFv ? calls - 1 : calls);
  }
}

// A copy made while some PEIMs were dispatched holds only their headers: a
// later boot that has not dispatched them does not run from it.
TEST(DispatchState, CopyReducedPeimsAreNotUsedWhenStillToDispatch) {
  json scenario = SmallDemo();
  scenario["boots"] = {{{"mode", "FULL"}},
                       {{"mode", "FULL"}, {"dispatched", "none"}},
                       {{"mode", "FULL"}},
                       {{"mode", "S3"}, {"dispatched", "none"}}};
  json report = fvsim::runScenario(scenario, {});
  const json &boots = report["boots"];
  for (const json &boot : boots) {
    ExpectSound(boot);
  }
  EXPECT_EQ(boots[1]["course"], "fresh");
  EXPECT_EQ(boots[1]["savedPageCheck"]["check"], "peimReduced");
  EXPECT_EQ(boots[1]["savedPageCheck"]["fv"], 2) << "the boot FV";
  // Boot 2's copies hold every PEIM whole: they serve any later boot.
  EXPECT_EQ(boots[2]["course"], "reuse");
  EXPECT_EQ(boots[3]["course"], "s3");
  json again = SmallDemo();
  again["boots"] = {{{"mode", "FULL"}}, {{"mode", "S3"}, {"dispatched", "none"}}};
  const json s3 = fvsim::runScenario(again, {})["boots"][1];
  ExpectSound(s3);
  EXPECT_EQ(s3["course"], "s3-no-record");
  EXPECT_EQ(s3["savedPageCheck"]["check"], "peimReduced");
  // The text report names the FV and the check.
  std::string text = fvsim::reportText(report);
  EXPECT_NE(text.find("saved     refused, FV 2 at 0xFFF80000: a PEIM this boot has not "
                      "dispatched is only a header in the copy"),
            std::string::npos)
      << text;
}

// With the stop file in a file-by-file FV, the copy reads nothing from it on,
// and the core keeps naming those files in flash.
TEST(StopFile, FileByFileCopyEndsAtUsedSize) {
  const fvimage::Image image = Sample();
  const fvimage::VolumeInfo &main = *image.volume("main");
  std::vector<fvimage::FileInfo> files; // the three PEIMs, without the alignment pad
  for (const fvimage::FileInfo &f : main.files) {
    if (!f.pad) {
      files.push_back(f);
    }
  }
  ASSERT_EQ(files.size(), 3u);
  const fvimage::FileInfo &stop = files[1];
  const uint32_t mainBase = image.base + main.offset;
  auto run = [](std::optional<std::string> stopName) {
    json scenario = SmallDemo();
    if (stopName) {
      scenario["copyLimitFile"] = *stopName;
    }
    scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}};
    return fvsim::runScenario(scenario, {})["boots"];
  };
  json plain = run(std::nullopt);
  json stopped = run(fvimage::formatGuid(stop.name));
  for (const json &boot : stopped) {
    ExpectSound(boot);
  }
  ASSERT_EQ(fvsim::addressValue(stopped[0]["record"]["Fv"][0]["FvBase"]), mainBase)
      << "the report gives the real address";
  EXPECT_EQ(stopped[0]["record"]["Fv"][0]["UsedSize"],
            files[0].offset - main.offset + files[0].size)
      << "the used part ends with the file before the stop file";
  // The copy reads no more past the lower bound than without a stop file
  // (alignment gaps between files): nothing at or past UsedSize.
  auto excess = [](const json &boot) {
    return boot["flashBytesCopied"].get<int64_t>() - boot["flashBytesLowerBound"].get<int64_t>();
  };
  EXPECT_GE(excess(stopped[0]), 0);
  EXPECT_LE(excess(stopped[0]), excess(plain[0]));
  EXPECT_LT(stopped[0]["flashBytesLowerBound"], plain[0]["flashBytesLowerBound"]);
  // The core still names the stop file and the file after it in flash, on
  // the fresh boot and on the boots that reuse or resume from its copies.
  for (const json &boot : stopped) {
    SCOPED_TRACE("boot " + std::to_string(boot["boot"].get<unsigned>()));
    bool seen = false;
    for (const json &entry : boot["coreFvTable"]) {
      for (const json &text : entry["handles"]) {
        // Real addresses in the report, as the image is built.
        const uint64_t handle = fvsim::addressValue(text);
        if (handle == image.base + stop.offset || handle == image.base + files[2].offset) {
          seen = true;
        }
      }
    }
    EXPECT_TRUE(seen);
  }
}

} // namespace

namespace {

// A stop file that starts right where the file before it ends (a size that
// is a whole number of 8-byte units, no pad between): the FV is copied up to
// it, and the boots after reuse and resume from that copy.
TEST(StopFile, RightAtTheEndOfTheFileBefore) {
  std::ifstream in(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  json description = json::parse(in);
  json *files = nullptr;
  for (json &v : description["volumes"]) {
    if (v["id"] == "main") {
      files = &v["files"];
    }
  }
  ASSERT_NE(files, nullptr);
  (*files)[0]["bodySize"] = "0x1804"; // with its section header, 0x1820 bytes
  (*files)[1].erase("dataAlignment");
  testsupport::TempDir dir;
  std::ofstream(dir / "image.json") << description.dump();
  const fvimage::Image image = fvimage::build(description);
  const fvimage::VolumeInfo &main = *image.volume("main");
  ASSERT_GE(main.files.size(), 2u);
  const fvimage::FileInfo &before = main.files[0], &stop = main.files[1];
  ASSERT_FALSE(before.pad || stop.pad);
  ASSERT_EQ(before.size % 8, 0u);
  ASSERT_EQ(stop.offset, before.offset + before.size);

  json scenario = SmallDemo();
  scenario["image"] = (dir / "image.json").string();
  scenario["copyLimitFile"] = fvimage::formatGuid(stop.name);
  scenario["boots"] = {{{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}};
  json boots = fvsim::runScenario(scenario, {})["boots"];
  for (const json &boot : boots) {
    ExpectSound(boot);
  }
  const json &fv = boots[0]["record"]["Fv"][0];
  EXPECT_EQ(fv["UsedSize"], stop.offset - main.offset);
  EXPECT_EQ(fv["Copied"], 1) << "copied up to the stop file";
  EXPECT_EQ(boots[1]["course"], "reuse") << boots[1]["why"];
  EXPECT_EQ(boots[2]["course"], "s3");
}

// A stop file that is also on the refresh list keeps its file entry, but lies
// past the used part: the reuse refreshes nothing there, so the copy's free
// space stays erased and every later boot may use it.
TEST(StopFile, ARefreshFileAsTheStopFileStaysOutOfTheCopy) {
  json scenario = SmallDemo();
  scenario["copyLimitFile"] = "3FD1D3A2-99F7-420B-BC69-8BB1D492A332";
  scenario["boots"] = {
      {{"mode", "FULL"}}, {{"mode", "FULL"}}, {{"mode", "S3"}}, {{"mode", "FULL"}}};
  json boots = fvsim::runScenario(scenario, {})["boots"];
  for (const json &boot : boots) {
    ExpectSound(boot);
  }
  ASSERT_GT(boots[0]["record"]["FileCount"], 0) << "the stop file keeps its entry";
  EXPECT_EQ(boots[1]["course"], "reuse") << boots[1]["why"];
  EXPECT_EQ(boots[2]["course"], "s3") << boots[2]["why"];
  EXPECT_EQ(boots[3]["course"], "reuse") << boots[3]["why"];
}

// A saved UsedSize raised over the stop file would move the core's handles of
// the files past it onto the erased part of the copy: refused, since flash
// then no longer gives the FV's fingerprint.
TEST(StopFile, RaisedUsedSizeIsRefused) {
  const fvimage::Image image = Sample();
  const fvimage::VolumeInfo &main = *image.volume("main");
  const fvimage::FileInfo *stop = nullptr;
  for (const fvimage::FileInfo &f : main.files) {
    if (!f.pad && f.offset != main.files.front().offset && stop == nullptr) {
      stop = &f;
    }
  }
  ASSERT_NE(stop, nullptr);
  for (const char *mode : {"FULL", "S3"}) {
    json scenario = SmallDemo();
    scenario["copyLimitFile"] = fvimage::formatGuid(stop->name);
    scenario["boots"] = {{{"mode", "FULL"}, {"tamper", Tamper(FvField(0, 8), main.length, 4)}},
                         {{"mode", mode}}};
    json boot = fvsim::runScenario(scenario, {})["boots"][1];
    ExpectSound(boot);
    EXPECT_EQ(boot["savedPageCheck"]["check"], "flashChanged") << mode;
    EXPECT_EQ(boot["savedPageCheck"]["fv"], 0) << mode;
  }
}

} // namespace
