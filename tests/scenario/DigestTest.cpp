// The digests of the RAM copies across the OS: a copy, a digest in the saved
// page or the platform's locked variable changed between boots makes the next
// reuse build afresh and the next S3 resume run from flash; with nothing
// changed the boots read from flash what they read without digests.
#include "ForgedDigest.h"
#include "Scenario.h"

#include "fvimage/FvImage.h"
#include "module/digest/FvDigest.h"
#include "module/record/RomImageBook.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// The demo on 8 MiB of permanent memory, its platform locking the digest
// variable, with one fresh boot followed by the given boots.
json Chain(const json &first, const std::vector<json> &then, bool variable = true) {
  json scenario = fvsim::demoScenario();
  scenario["memory"] = {{"base", "0x80000000"}, {"size", "0x800000"}};
  scenario["digestVariable"] = variable;
  json boots = json::array({first});
  for (const json &b : then) {
    boots.push_back(b);
  }
  scenario["boots"] = boots;
  return scenario;
}

json RunChain(const json &scenario) { return fvsim::runScenario(scenario, {}); }

// After a first boot that leaves `after` for the next: a reuse builds afresh,
// an S3 resume re-points nothing; the S3 boot's OS keeps memory as it is, so
// the reuse after it meets the same change.
// A byte of an FV header or of the free space past UsedSize is seen by the
// saved-page checks before any digest (bySavedChecks): they refuse it for
// their own reason.
void ExpectRefused(json first, const std::string &what, const std::string &why,
                   bool bySavedChecks = false, bool variable = true) {
  SCOPED_TRACE(what);
  first["mode"] = "FULL";
  json report =
      RunChain(Chain(first, {{{"mode", "S3"}, {"os", "preserve"}}, {{"mode", "FULL"}}}, variable));
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 3u);
  ASSERT_EQ(boots[0]["course"], "fresh");
  auto refusedFor = [&](const json &boot) {
    std::string said = boot["why"];
    return said == (bySavedChecks ? "saved record failed validation" : why);
  };
  EXPECT_EQ(boots[1]["course"], "s3-no-record") << boots[1]["why"];
  EXPECT_TRUE(refusedFor(boots[1])) << boots[1]["why"];
  EXPECT_EQ(boots[1]["flashBytesCopied"], 0);
  EXPECT_EQ(boots[2]["course"], "fresh") << boots[2]["why"];
  EXPECT_TRUE(refusedFor(boots[2])) << boots[2]["why"];
  for (const json &b : boots) {
    EXPECT_EQ(b["unownedWrites"], 0);
    EXPECT_TRUE(b["strayWrites"].empty());
  }
  // The fresh boot's copies are sound again.
  for (const json &copy : boots[2]["ramCopies"]) {
    EXPECT_TRUE(copy["valid"].get<bool>()) << copy.dump();
  }
}

const char *const kCopyChanged = "a RAM copy does not match its digest";
const char *const kPageChanged = "the saved page does not match \"HobRomImageDigest\"";

TEST(Digest, AChangedByteAnywhereInAnyCopyIsRefused) {
  json probe = RunChain(Chain({{"mode", "FULL"}}, {}));
  const json &fvs = probe["boots"][0]["record"]["Fv"];
  ASSERT_EQ(fvs.size(), 3u);
  for (unsigned fv = 0; fv < fvs.size(); fv++) {
    uint32_t size = fvs[fv]["FvSize"], used = fvs[fv]["UsedSize"];
    // First, middle and last byte, and the middle of the used part, where
    // only the digest can see a change.
    for (uint32_t offset : {0u, size / 2, size - 1, used / 2}) {
      json first = {{"corrupt", {{{"fv", fv}, {"offset", offset}, {"xor", 0x01}}}}};
      ExpectRefused(first, "FV " + std::to_string(fv) + " offset " + std::to_string(offset),
                    kCopyChanged, offset == 0 || offset >= used);
    }
  }
}

// Offsets in the save page: the book follows the 0x188-byte record; its FV
// entries start 0x28 into it, 0x148 bytes each, with the digest at +0x108.
uint32_t BookDigest(unsigned fv, unsigned byte) { return 0x188 + 0x28 + fv * 0x148 + 0x108 + byte; }

// Without the platform's variable the changed digest no longer matches its
// copy; with it, the page no longer matches the variable.
TEST(Digest, AChangedDigestInTheSavePageIsRefused) {
  for (bool variable : {false, true}) {
    for (unsigned fv = 0; fv < 3; fv++) {
      for (unsigned byte : {0u, 31u}) {
        json first = {{"tamper", {{{"offset", BookDigest(fv, byte)}, {"xor", 0xFF}}}}};
        ExpectRefused(first,
                      "book digest of FV " + std::to_string(fv) + " byte " + std::to_string(byte),
                      variable ? kPageChanged : kCopyChanged, false, variable);
      }
    }
  }
}

// The variable "HobRomImageDigest" as the platform leaves it, or as a later
// write changes it: 0x28 bytes, SaveAddress at 0, the page digest at 8. Each
// patch clears a byte that is not 0 on the demo (the page at 0x8xxxxxxx).
TEST(Digest, AChangedOrMissingLockedVariableIsRefused) {
  struct Case {
    const char *what;
    json first;
    const char *why;
  };
  auto patch = [](json bytes) {
    return json{{"variables", {{"HobRomImageDigest", {{"bytes", bytes}}}}}};
  };
  const char *unusable = "\"HobRomImageDigest\" does not describe the saved page";
  const Case cases[] = {
      {"left out",
       {{"digestVariable", "omit"}},
       "\"HobRomImageDigest\" missing though the platform locks it"},
      {"stored corrupt", {{"digestVariable", "corrupt"}}, kPageChanged},
      {"last digest byte", patch({{"0x27", 0}}), kPageChanged},
      {"SaveAddress", patch({{"3", 0}}), unusable},
      {"one byte longer", patch({{"0x28", 0}}), unusable},
  };
  for (const Case &c : cases) {
    json first = c.first;
    if (first.contains("variables")) {
      // Changed after the platform wrote it: before the second boot.
      json second = {{"mode", "S3"}, {"os", "preserve"}, {"variables", first["variables"]}};
      SCOPED_TRACE(c.what);
      json report = RunChain(Chain({{"mode", "FULL"}}, {second, {{"mode", "FULL"}}}));
      EXPECT_EQ(report["boots"][1]["course"], "s3-no-record");
      EXPECT_EQ(report["boots"][1]["why"], c.why);
      EXPECT_EQ(report["boots"][2]["course"], "fresh");
      EXPECT_EQ(report["boots"][2]["why"], c.why);
      continue;
    }
    ExpectRefused(first, c.what, c.why);
  }
}

TEST(Digest, VariableShorterThanItsLayoutIsRefused) {
  json second = {{"mode", "FULL"}, {"variables", {{"HobRomImageDigest", {{"size", 0x27}}}}}};
  json report = RunChain(Chain({{"mode", "FULL"}}, {second}));
  EXPECT_EQ(report["boots"][1]["course"], "fresh");
  EXPECT_EQ(report["boots"][1]["why"], "\"HobRomImageDigest\" does not describe the saved page");
}

// A platform that does not lock the variable: the saved page's digests alone
// decide, and they still catch a changed copy.
TEST(Digest, WithoutThePlatformsVariableThePageDecides) {
  json report = RunChain(Chain({{"mode", "FULL"}}, {{{"mode", "FULL"}}, {{"mode", "S3"}}}, false));
  for (unsigned i : {1u, 2u}) {
    const json &b = report["boots"][i];
    EXPECT_EQ(b["course"], i == 1 ? "reuse" : "s3") << b["why"];
    EXPECT_EQ(b["digests"]["against"], "the saved page");
    EXPECT_EQ(b["digests"]["variable"], "absent");
  }
  json first = {{"mode", "FULL"}, {"corrupt", {{{"fv", 2}, {"offset", 0x100}, {"xor", 0x80}}}}};
  report = RunChain(Chain(first, {{{"mode", "FULL"}}}, false));
  EXPECT_EQ(report["boots"][1]["course"], "fresh");
  EXPECT_EQ(report["boots"][1]["why"], kCopyChanged);
}

// Nothing changed: reuse reads exactly the refresh files from flash, S3
// nothing, and every boot reports its copies checked against both sources.
TEST(Digest, NothingChangedKeepsTheFigures) {
  json report = RunChain(Chain({{"mode", "FULL"}}, {{{"mode", "FULL"}}, {{"mode", "S3"}}}));
  const json &boots = report["boots"];
  ASSERT_EQ(boots[1]["course"], "reuse") << boots[1]["why"];
  ASSERT_EQ(boots[2]["course"], "s3") << boots[2]["why"];
  uint64_t refresh = 0;
  for (const json &f : boots[1]["record"]["File"]) {
    refresh += f["FileSize"].get<uint64_t>();
  }
  EXPECT_GT(refresh, 0u);
  EXPECT_EQ(boots[1]["flashBytesCopied"], refresh);
  EXPECT_EQ(boots[2]["flashBytesCopied"], boots[2]["flashBytesLowerBound"]);
  EXPECT_TRUE(boots[0]["digests"].is_null()) << "a fresh build checks nothing";
  for (unsigned i : {1u, 2u}) {
    const json &d = boots[i]["digests"];
    EXPECT_TRUE(d["match"].get<bool>());
    EXPECT_EQ(d["against"], "the saved page and \"HobRomImageDigest\"");
    EXPECT_EQ(d["pageDigest"], "match");
    ASSERT_EQ(d["fvs"].size(), 3u);
    for (const json &f : d["fvs"]) {
      EXPECT_EQ(f["page"], "match");
    }
  }
}

// A reuse whose refresh rewrites a copy takes that FV's digest again, so the
// S3 resume after it and the next reuse run from the refreshed copy. The copy
// is made to differ from flash in a refresh file as a flash update of the
// file would leave it: on a platform without the locked variable, the OS
// changes a byte of the file in the copy and gives the book the digest of the
// changed copy, which the checks then accept.
TEST(Digest, ARefreshThatRewritesACopyTakesItsDigestAgain) {
  const fvimage::Image image =
      fvimage::buildFile(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  const fvimage::VolumeInfo &dxe = *image.volume("dxe"); // entry 1, copied whole
  // On the build's refresh list.
  const fvimage::FileInfo *file =
      image.file(fvimage::parseGuid("3FD1D3A2-99F7-420B-BC69-8BB1D492A332"));
  ASSERT_NE(file, nullptr);
  const uint32_t offset = file->offset - dxe.offset + 0x20; // in its body
  ASSERT_LT(offset, file->offset - dxe.offset + file->size);
  const json forged = testsupport::ForgedBookDigest(image, dxe, 1, offset);
  json first = {{"mode", "FULL"},
                {"corrupt", {{{"fv", 1}, {"offset", offset}, {"xor", 0x01}}}},
                {"tamper", forged}};
  json report =
      RunChain(Chain(first, {{{"mode", "FULL"}}, {{"mode", "S3"}}, {{"mode", "FULL"}}}, false));
  const json &boots = report["boots"];
  ASSERT_EQ(boots[0]["record"]["Fv"][1]["UsedSize"], dxe.usedSize);
  EXPECT_EQ(boots[1]["course"], "reuse") << boots[1]["why"];
  for (const json &copy : boots[1]["ramCopies"]) {
    EXPECT_TRUE(copy["valid"].get<bool>()) << "the refresh put the file right: " << copy.dump();
  }
  EXPECT_EQ(boots[2]["course"], "s3") << boots[2]["why"];
  EXPECT_EQ(boots[3]["course"], "reuse") << boots[3]["why"];
}

} // namespace
