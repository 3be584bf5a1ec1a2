// Cross-checks with an independent FV parser (UEFIExtract from Debian's
// uefitool-cli) and runs of the fvimage CLI.
#include "support/UefiExtract.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace fvtest;

namespace {

using testsupport::Complaints;
using testsupport::Extracted;
using testsupport::kUefiExtract;
using testsupport::ReadText;
using testsupport::ReportRows;
using testsupport::RunShell;
using testsupport::RunUefiExtract;
using Row = testsupport::ReportRow;

// The parser finds no fault and sees the volumes and files the builder made,
// at the same offsets and sizes.
void ExpectParsedCleanly(const fvimage::Image &image) {
  // A failed ASSERT returns from this helper only, not from the calling test, so callers should do
  // nothing afterwards that relies on it having passed.
  ASSERT_TRUE(std::filesystem::exists(kUefiExtract))
      << kUefiExtract << " missing: install the Debian package uefitool-cli";
  TempDir dir;
  const Extracted x = RunUefiExtract(dir, image.bytes, "report");
  // An empty report would hold no complaints and pass the checks below, so it has to fail here.
  ASSERT_FALSE(x.report.empty()) << x.messages;
  EXPECT_TRUE(Complaints(x.messages).empty()) << x.messages;
  EXPECT_TRUE(Complaints(x.report).empty()) << x.report;

  const auto volumes = ReportRows(x.report, "Volume");
  // Equal counts, plus a row found for each built volume further down, leave no room for a volume
  // that only the parser sees.
  ASSERT_EQ(volumes.size(), image.volumes.size()) << x.report;
  std::vector<Row> files = ReportRows(x.report, "File");
  // The report goes by address, the image by description order.
  std::vector<fvimage::VolumeInfo> byAddress = image.volumes;
  // Volumes may not overlap, so their offsets differ and the order is unambiguous.
  std::sort(byAddress.begin(), byAddress.end(),
            [](const auto &a, const auto &b) { return a.offset < b.offset; });
  // The file rows form one flat list over all volumes, so this index keeps running from one volume
  // to the next. Pads take a row too: a pad that only one side knows shifts every later
  // comparison.
  size_t k = 0;
  for (const auto &v : byAddress) {
    // Row bases are compared with offsets from the image start, not with flash addresses.
    const auto vr = std::find_if(volumes.begin(), volumes.end(),
                                 [&](const Row &r) { return r.base == v.offset; });
    ASSERT_NE(vr, volumes.end()) << "volume " << v.id;
    EXPECT_EQ(vr->size, v.length);
    for (const auto &f : v.files) {
      // Must stop here, since the next lines index files[k].
      ASSERT_LT(k, files.size()) << x.report;
      EXPECT_EQ(files[k].base, f.offset) << x.report;
      EXPECT_EQ(files[k].size, f.size) << "file at " << f.offset;
      if (!f.pad) {
        // GUID text is 36 characters (32 digits and 4 dashes); anything after it in the row name
        // is ignored.
        EXPECT_EQ(files[k].name.substr(0, 36), fvimage::formatGuid(f.name));
      }
      ++k;
    }
  }
  // Rows left over are files the parser found but the builder did not list.
  EXPECT_EQ(k, files.size()) << x.report;
}

TEST(UefiExtract, SampleImageParsesCleanly) {
  ExpectParsedCleanly(fvimage::buildFile(SampleDescription()));
}

TEST(UefiExtract, EveryFileKindParsesCleanly) {
  TempDir dir;
  // Relative paths resolve against the directory of kinds.json, which is why the fixture puts
  // prebuilt.ffs beside it.
  ExpectParsedCleanly(fvimage::buildFile(WriteKindsFixture(dir)));
}

// The check is not vacuous: a header fault is reported and caught.
TEST(UefiExtract, ComplaintsAreDetected) {
  ASSERT_TRUE(std::filesystem::exists(kUefiExtract));
  struct Case {
    const char *volumeKeys;
    const char *fileKeys;
  };
  // The fragments are spliced into the JSON below, so volume keys end with a comma and file keys
  // start with one. The last case also sets "checksum", because without it the file checksum is
  // just the fixed 0xAA.
  const Case cases[] = {{R"("headerChecksum": "0x1234",)", ""},
                        {"", R"(, "headerChecksum": 1)"},
                        {"", R"(, "checksum": true, "fileChecksum": 1)"}};
  for (const auto &c : cases) {
    const fvimage::Image image = Build(
        std::string(R"({ "size": "0x2000", "volumes": [ { "offset": 0, "length": "0x2000", )") +
        c.volumeKeys + R"( "files": [
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 40 )" +
        c.fileKeys + R"( },
        { "type": "RAW", "name": "1BA0062E-C779-4582-8566-336AE8F78F09", "bodySize": 40, "atEnd": true } ] } ] })");
    TempDir dir;
    const Extracted x = RunUefiExtract(dir, image.bytes, "report");
    // Messages and report are joined, so a complaint in either one is enough.
    EXPECT_FALSE(Complaints(x.messages + x.report).empty()) << c.volumeKeys << c.fileKeys;
  }
}

// The dump of the sample image holds the bodies the builder generated.
TEST(UefiExtract, DumpHoldsTheGeneratedBodies) {
  ASSERT_TRUE(std::filesystem::exists(kUefiExtract));
  const fvimage::Image image = fvimage::buildFile(SampleDescription());
  TempDir dir;
  const Extracted x = RunUefiExtract(dir, image.bytes, "all");
  EXPECT_TRUE(Complaints(x.messages).empty()) << x.messages;
  const EFI_GUID refresh = fvimage::parseGuid("0DCA793A-EA96-42D8-BD7B-DC7F684E38C1");
  // Points into image.volumes, so image must outlive it.
  const fvimage::FileInfo *f = image.file(refresh);
  ASSERT_NE(f, nullptr);
  std::filesystem::path body;
  for (const auto &e : std::filesystem::recursive_directory_iterator(x.dump)) {
    const std::string name = e.path().filename().string();
    // The size test comes first: for a shorter name, size() - 36 would wrap around and substr
    // would throw.
    if (e.is_directory() && name.size() >= 36 &&
        name.substr(name.size() - 36) == fvimage::formatGuid(refresh)) {
      body = e.path() / "body.bin";
    }
  }
  ASSERT_FALSE(body.empty()) << "no dump directory for the refresh file";
  // The header's Size includes the 24-byte file header, so the remainder is the body length. This
  // fits a body stored bare; a section header would take up 4 of those bytes.
  EXPECT_EQ(fvimage::readBinary(body), fvimage::generatedBody(refresh, f->size - 24));
}

// ---- the CLI ----

std::filesystem::path Cli() { return BinaryDir() / "tools/fvimage/fvimage"; }

TEST(Cli, BuildWritesWhatTheLibraryBuildsAndListPrintsIt) {
  ASSERT_TRUE(std::filesystem::exists(Cli())) << Cli();
  TempDir dir;
  const auto desc = WriteKindsFixture(dir);
  // The single quotes keep paths with spaces in one piece for the shell.
  ASSERT_EQ(RunShell("'" + Cli().string() + "' build '" + desc.string() + "' -o '" +
                         (dir / "out.fd").string() + "' --quiet",
                     dir / "build.out"),
            0)
      << ReadText(dir / "build.out");
  const fvimage::Image image = fvimage::buildFile(desc);
  EXPECT_EQ(fvimage::readBinary(dir / "out.fd"), image.bytes);

  ASSERT_EQ(RunShell("'" + Cli().string() + "' list '" + (dir / "out.fd").string() +
                         "' --base 0xEFE00000",
                     dir / "list.out"),
            0);
  // The overload taking bytes is used because the CLI has only the .fd file, without the
  // description's volume ids.
  EXPECT_EQ(ReadText(dir / "list.out"), fvimage::list(image.bytes, 0xEFE00000));

  ASSERT_EQ(RunShell("'" + Cli().string() + "' list '" + (dir / "out.fd").string() + "' --json",
                     dir / "list.json"),
            0);
  const auto j = nlohmann::json::parse(ReadText(dir / "list.json"));
  ASSERT_EQ(j.size(), image.volumes.size());
  // Scan order is by address: the "plain" volume comes first.
  const fvimage::VolumeInfo *plain = image.volume("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(j[0]["files"].size(), plain->files.size());
  // Without --base the image ends at 4 GiB.
  EXPECT_EQ(j[0]["address"].get<uint64_t>(), 0x100000000ull - image.bytes.size() + plain->offset);
}

TEST(Cli, BadDescriptionFailsWithItsMessage) {
  ASSERT_TRUE(std::filesystem::exists(Cli())) << Cli();
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // CLI reads it. The length 0x1800 is 6 KiB, and also exceeds the 0x1000 image, yet the message
  // expected below is the one about granularity.
  std::ofstream(dir / "bad.json")
      << R"({ "size": "0x1000", "volumes": [ { "offset": 0, "length": "0x1800" } ] })";
  const int rc = RunShell("'" + Cli().string() + "' build '" + (dir / "bad.json").string() +
                              "' -o '" + (dir / "x.fd").string() + "'",
                          dir / "err.out");
  EXPECT_NE(rc, 0);
  EXPECT_NE(ReadText(dir / "err.out").find("multiple of 4 KiB"), std::string::npos)
      << ReadText(dir / "err.out");
  // A refused description must leave no output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.fd"));
}

// The image built at build time is the one the sample description gives.
TEST(Cli, SampleImageTargetIsCurrent) {
  const auto path = BinaryDir() / "tools/fvimage/sample.fd";
  ASSERT_TRUE(std::filesystem::exists(path)) << "build the sample_image target";
  // Compares a file on disk with a fresh build, so a stale sample.fd fails until its target is
  // rebuilt.
  EXPECT_EQ(fvimage::readBinary(path), fvimage::buildFile(SampleDescription()).bytes);
}

} // namespace
