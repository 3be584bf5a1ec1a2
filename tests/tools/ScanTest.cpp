// The scanner and the small public helpers: GUID text, checksums against real
// firmware, and robustness of the FV walk on malformed images.
#include "ToolsTestSupport.h"
#include "support/KnownGuids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace fvtest;

namespace {

const char *const kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";

TEST(Guid, TextRoundTrip) {
  const EFI_GUID g = fvimage::parseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_TRUE(fvimage::sameGuid(g, testsupport::kFirmwareFileSystem2));
  EXPECT_EQ(fvimage::formatGuid(g), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_TRUE(fvimage::sameGuid(fvimage::parseGuid("{8c8ce578-8a3d-4f1c-9935-896185c32dd3}"), g));
  // Byte order in memory is that of EFI_GUID: Data1..3 little-endian.
  const auto *b = reinterpret_cast<const uint8_t *>(&g);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x8C);
  EXPECT_EQ(b[8], 0x99);
  EXPECT_EQ(b[15], 0xD3);
}

TEST(Guid, MalformedTextIsRefused) {
  for (const char *bad :
       {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578-8A3D-4F1C-9935-896185C32DD3A",
        "8C8CE5788A3D-4F1C-9935-896185C32DD3-", "8C8CE578-8A3D-4F1C-9935_896185C32DD3",
        "GC8CE578-8A3D-4F1C-9935-896185C32DD3", "{8C8CE578-8A3D-4F1C-9935-896185C32DD3",
        "+C8CE578-8A3D-4F1C-9935-896185C32DD3"}) {
    EXPECT_THROW((void)fvimage::parseGuid(bad), std::runtime_error) << bad;
  }
}

// Checksums computed here agree with those of a firmware image built by
// other tools.
TEST(Checksums, AgreeWithARealFirmwareImage) {
  if (!std::filesystem::exists(kOvmf)) {
    GTEST_SKIP() << kOvmf << " missing (Debian package ovmf-ia32)";
  }
  const auto bytes = fvimage::readBinary(kOvmf);
  const auto volumes = fvimage::scan(bytes);
  ASSERT_GE(volumes.size(), 2u);
  size_t files = 0;
  for (const auto &v : volumes) {
    EXPECT_TRUE(v.problems.empty()) << v.problems.front();
    const uint8_t *h = bytes.data() + v.offset;
    EXPECT_TRUE(fvimage::fvHeaderChecksumValid(h, v.headerLength));
    EXPECT_EQ(fvimage::fvHeaderChecksum(h, v.headerLength),
              At<EFI_FIRMWARE_VOLUME_HEADER>(fvimage::Image{0, bytes, {}}, v.offset).Checksum);
    for (const auto &f : v.files) {
      EFI_FFS_FILE_HEADER fh;
      std::memcpy(&fh, bytes.data() + f.offset, sizeof fh);
      EXPECT_EQ(fvimage::ffsHeaderChecksum(fh), fh.IntegrityCheck.Checksum.Header);
      ++files;
    }
  }
  EXPECT_GE(files, 3u);
}

TEST(Checksums, FileChecksumMakesTheDataSumZero) {
  const std::vector<uint8_t> data = {0x01, 0xFF, 0x80, 0x7F, 0x00, 0x33};
  uint8_t sum = fvimage::ffsFileChecksum(data.data(), data.size());
  for (uint8_t b : data) {
    sum = static_cast<uint8_t>(sum + b);
  }
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(fvimage::ffsFileChecksum(nullptr, 0), 0);
}

TEST(Scan, DegenerateInputsGiveNoVolumes) {
  EXPECT_TRUE(fvimage::scan({}).empty());
  EXPECT_TRUE(fvimage::scan(std::vector<uint8_t>(0x2C, 0xFF)).empty());
  EXPECT_TRUE(fvimage::scan(std::vector<uint8_t>(0x10000, 0xFF)).empty());
  EXPECT_TRUE(fvimage::scan(std::vector<uint8_t>(0x10000, 0x00)).empty());
  // A signature with too little behind it for a header is not followed.
  std::vector<uint8_t> cut(0x3C, 0);
  std::memcpy(cut.data() + 0x28, "_FVH", 4);
  EXPECT_TRUE(fvimage::scan(cut).empty());
  EXPECT_EQ(fvimage::list(cut), "no firmware volume found\n");
}

// Truncating an image anywhere, or flipping any byte of its headers, never
// makes the scan read outside the bytes (ASan checks) or report a file
// outside the image.
TEST(Scan, SurvivesTruncationAndHeaderCorruption) {
  const fvimage::Image image = fvimage::buildFile(SampleDescription());
  // The boot FV alone, with its pads, ext header and checksummed files.
  const auto &boot = *image.volume("boot");
  const std::vector<uint8_t> fv(image.bytes.begin() + boot.offset,
                                image.bytes.begin() + boot.offset + boot.length);
  auto check = [](const std::vector<uint8_t> &bytes) {
    for (const auto &v : fvimage::scan(bytes)) {
      EXPECT_LE(v.offset + 0x40ull, bytes.size());
      for (const auto &f : v.files) {
        EXPECT_LE(uint64_t{f.offset} + 24, bytes.size());
        EXPECT_GE(f.offset, v.offset);
      }
    }
  };
  // Cuts through the FV header, the ext header and every file header.
  for (uint32_t cut = 0; cut < 0x100; cut += 4) {
    check(std::vector<uint8_t>(fv.begin(), fv.begin() + cut));
  }
  for (const auto &f : boot.files) {
    for (uint32_t d : {0u, 1u, 23u, 24u, 25u}) {
      check(std::vector<uint8_t>(fv.begin(), fv.begin() + (f.offset - boot.offset) + d));
    }
  }
  // Every byte of the FV header, ext header and first file header, set to
  // values that break lengths and offsets.
  for (uint32_t at = 0; at < 0x60 + 24; ++at) {
    for (uint8_t value : {0x00, 0x01, 0xFF}) {
      auto bytes = fv;
      bytes[at] = value;
      check(bytes);
    }
  }
  (void)fvimage::list(fv, 0xEFF80000);
}

TEST(Scan, FvEndingAtTheEndOfTheBufferAndLengthsPastIt) {
  // An FV ending exactly where the image (and 4 GiB) ends.
  const fvimage::Image image = Build(R"({ "volumes": [ { "offset": 0, "length": "0x2000", "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": "0x1FA0" } ] } ] })");
  ASSERT_EQ(image.base, 0xFFFFE000u);
  const auto v = fvimage::scan(image.bytes);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].problems.empty());
  ASSERT_EQ(v[0].files.size(), 1u);
  EXPECT_EQ(v[0].files[0].offset + v[0].files[0].size, 0x2000u);
  EXPECT_NE(fvimage::list(image).find("0xFFFFE048"), std::string::npos);

  // FvLength of 2^64 - 8 and a file Size past the FV: reported, not followed.
  auto bytes = image.bytes;
  const uint64_t huge = ~uint64_t{7};
  std::memcpy(bytes.data() + 0x20, &huge, 8);
  const auto w = fvimage::scan(bytes);
  ASSERT_EQ(w.size(), 1u);
  ASSERT_FALSE(w[0].problems.empty());
  EXPECT_NE(w[0].problems[0].find("runs past the image end"), std::string::npos)
      << w[0].problems[0];
  EXPECT_EQ(w[0].files.size(), 1u);
}

TEST(Scan, FvInsideAFileBodyIsNotListedAsAVolume) {
  const fvimage::Image inner =
      Build(R"({ "size": "0x1000", "volumes": [ { "offset": 0, "length": "0x1000", "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8 } ] } ] })");
  std::string hex;
  for (uint8_t b : inner.bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  // The body lands 8-aligned (header 24 bytes at +0x48), so its "_FVH"
  // falls on the 8-byte grid the scan searches.
  const fvimage::Image outer =
      Build(R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x4000", "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555502", "body": ")" +
            hex + R"(" } ] } ] })");
  const auto v = fvimage::scan(outer.bytes);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].problems.empty());
  EXPECT_EQ(v[0].files.size(), 1u);
}

TEST(Scan, NonFfsVolumeIsListedWithoutFiles) {
  const fvimage::Image image =
      Build(R"({ "size": "0x1000", "volumes": [ { "offset": 0, "length": "0x1000", "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8 } ] } ] })");
  auto bytes = image.bytes;
  const EFI_GUID other = fvimage::parseGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
  std::memcpy(bytes.data() + 0x10, &other, sizeof other);
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, bytes.data(), sizeof h);
  h.Checksum = 0;
  std::memcpy(bytes.data(), &h, sizeof h);
  const uint16_t c = fvimage::fvHeaderChecksum(bytes.data(), 0x48);
  std::memcpy(bytes.data() + 0x32, &c, 2);
  const auto v = fvimage::scan(bytes);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].problems.empty());
  EXPECT_TRUE(v[0].files.empty());
  EXPECT_NE(fvimage::list(bytes).find("(not FFS)"), std::string::npos);
}

TEST(List, ShowsVolumesFilesAndProblems) {
  const fvimage::Image image = Build(R"({ "base": "0xEFE00000", "size": "0x2000", "volumes": [
      { "id": "boot", "offset": 0, "length": "0x2000", "files": [
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8, "checksum": true },
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 8, "state": "deleted",
          "headerChecksum": 0 } ] } ] })");
  const std::string text = fvimage::list(image);
  EXPECT_NE(text.find("FV boot"), std::string::npos) << text;
  EXPECT_NE(text.find("0xEFE00048"), std::string::npos) << text;
  EXPECT_NE(text.find("PEIM"), std::string::npos) << text;
  EXPECT_NE(text.find("11111111-2222-4333-8444-555555555501"), std::string::npos) << text;
  EXPECT_NE(text.find("checksum"), std::string::npos) << text;
  EXPECT_NE(text.find("deleted"), std::string::npos) << text;
  EXPECT_NE(text.find("! PEIM file at +0x70: bad header checksum"), std::string::npos) << text;
}

// Listing lines are as long as their names: a long volume id is neither cut
// nor runs into the next line.
TEST(List, LongIdsAreShownWhole) {
  const std::string id(300, 'v');
  const fvimage::Image image = Build(R"({ "base": "0xEFE00000", "size": "0x2000", "volumes": [
      { "id": ")" + id + R"(", "offset": 0, "length": "0x2000", "files": [
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8 } ] } ] })");
  const std::string text = fvimage::list(image);
  const size_t at = text.find("FV " + id + " at 0xEFE00000 (+0x000000) length 0x002000");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('\n', at);
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_EQ(text.compare(end + 1, 13, "  0xEFE00048 "), 0) << text;
}

TEST(Hex, DigitsAndWidth) {
  const struct {
    uint64_t value;
    int width;
    const char *text;
  } kCases[] = {
      {0, 0, "0x0"},
      {0xAB, 0, "0xAB"},
      {0xAB, 8, "0x000000AB"},
      {0xFFFFFFFFFFFFFFFFull, 0, "0xFFFFFFFFFFFFFFFF"},
      {0xFFFFFFFFFFFFFFFFull, 4, "0xFFFFFFFFFFFFFFFF"},
      {0x1, 30, "0x000000000000000000000000000001"},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(fvimage::hex(c.value, c.width), c.text) << c.value << " width " << c.width;
  }
}

} // namespace
