// fvimage insert-peim: a PEIM put into the LZMA-compressed PEI FV of an image.
// Small images built here show the apriori growth and every refusal; the
// OVMF IA32 image shows the round trip, checked by UEFIExtract's own decoder.
#include "ToolsTestSupport.h"

#include "fvimage/InsertPeim.h"
#include "pi/PiTe.h"
#include "support/KnownGuids.h"
#include "support/OvmfVolumes.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace fvtest;

namespace {

const EFI_GUID kPeiCore = fvimage::parseGuid("52C05B14-0B98-496C-BC3B-04B50211D680");
const EFI_GUID kOtherPeim = fvimage::parseGuid("11111111-2222-4333-8444-555555555501");
const EFI_GUID kModule = fvimage::parseGuid("903B621E-A564-4911-A57C-B344BED30AA6");
const EFI_GUID kApriori = fvimage::parseGuid("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const EFI_GUID kLzma = fvimage::parseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
constexpr uint32_t kFvAddress = 0x820000;

std::vector<uint8_t> ModuleFfs() {
  return fvimage::readBinary(BinaryDir() / "module-artifact/firmware/fvshadow.ffs");
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    out += fvimage::format("%02X", b);
  }
  return out;
}

std::vector<uint8_t> GuidBytes(const EFI_GUID &g) {
  std::vector<uint8_t> out(sizeof g);
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

void Append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Section(uint8_t type, const std::vector<uint8_t> &body) {
  const uint32_t size = static_cast<uint32_t>(4 + body.size());
  std::vector<uint8_t> s = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), type};
  Append(s, body);
  while (s.size() % 4 != 0) {
    s.push_back(0);
  }
  return s;
}

// A PEI FV of 64 KiB from its file entries (builder JSON).
std::vector<uint8_t> PeiFv(const std::string &files) {
  return Build(R"({"volumes": [{"id": "pei", "offset": 0, "length": "0x10000", "files": [)" +
               files + "]}]}")
      .bytes;
}

std::string AprioriEntry(const std::vector<EFI_GUID> &listed) {
  std::vector<uint8_t> body;
  for (const EFI_GUID &g : listed) {
    Append(body, GuidBytes(g));
  }
  return R"({"type": "FREEFORM", "name": ")" + fvimage::formatGuid(kApriori) + R"(", "body": ")" +
         Hex(body) + R"("})";
}

const std::string kCore = R"({"type": "PEI_CORE", "name": ")" + fvimage::formatGuid(kPeiCore) +
                          R"(", "bodySize": "0x100"})";

// The LZMA data of a GUID-defined section: the 13-byte header and the stream.
std::vector<uint8_t> Packed(const std::vector<uint8_t> &unpacked) {
  return fvimage::lzmaPack(unpacked, {}, 0);
}

// An image as OVMF lays it out: one FV of `outerLength` bytes holding an FV
// image file whose one section is LZMA data of the sections given (by
// default the PEI FV's FV image section and a raw section after it).
std::vector<uint8_t> Wrap(const std::vector<uint8_t> &lzmaData, uint32_t outerLength = 0x40000) {
  std::vector<uint8_t> guided(20);
  std::memcpy(guided.data() + 4, &kLzma, sizeof kLzma);
  guided.push_back(24); // DataOffset
  guided.push_back(0);
  guided.push_back(1); // EFI_GUIDED_SECTION_PROCESSING_REQUIRED
  guided.push_back(0);
  guided.resize(24);
  Append(guided, lzmaData);
  const uint32_t size = static_cast<uint32_t>(guided.size());
  guided[0] = static_cast<uint8_t>(size);
  guided[1] = static_cast<uint8_t>(size >> 8);
  guided[2] = static_cast<uint8_t>(size >> 16);
  guided[3] = EFI_SECTION_GUID_DEFINED;
  return Build(R"({"volumes": [{"id": "flash", "offset": 0, "length": ")" +
               fvimage::hex(outerLength) +
               R"(", "files": [{"type": "FV_IMAGE", "name": "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792",
                   "sections": false, "body": ")" +
               Hex(guided) + R"("}]}]})")
      .bytes;
}

std::vector<uint8_t> Unpacked(const std::vector<uint8_t> &peiFv) {
  std::vector<uint8_t> out = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, peiFv);
  Append(out, Section(EFI_SECTION_RAW, std::vector<uint8_t>(0x40, 0x5A)));
  return out;
}

std::vector<uint8_t> Image(const std::vector<uint8_t> &peiFv) {
  return Wrap(Packed(Unpacked(peiFv)));
}

fvimage::InsertOptions Options(bool apriori = false) {
  fvimage::InsertOptions o;
  o.peim = ModuleFfs();
  o.apriori = apriori;
  o.lzmaPreset = 0;
  return o;
}

const fvimage::FileInfo *FileNamed(const fvimage::VolumeInfo &v, const EFI_GUID &name) {
  for (const auto &f : v.files) {
    if (!f.pad && fvimage::sameGuid(f.name, name)) {
      return &f;
    }
  }
  return nullptr;
}

fvimage::VolumeInfo ScanFv(const std::vector<uint8_t> &fv) {
  const auto found = fvimage::scan(fv);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.at(0).problems.empty()) << found.at(0).problems.at(0);
  return found.at(0);
}

// The apriori file's GUIDs, read from its one RAW section.
std::vector<std::string> AprioriList(const std::vector<uint8_t> &fv) {
  const fvimage::VolumeInfo v = ScanFv(fv);
  const auto *a = FileNamed(v, kApriori);
  std::vector<std::string> out;
  for (uint32_t at = a->offset + 28; at + 16 <= a->offset + a->size; at += 16) {
    EFI_GUID g;
    std::memcpy(&g, fv.data() + at, sizeof g);
    out.push_back(fvimage::formatGuid(g));
  }
  return out;
}

// The TE image's ImageBase, and where the formula of execute in place puts it
// for the file at `fileAddress`: the TE header's address + 0x28 - StrippedSize.
void ExpectRebasedFor(const std::vector<uint8_t> &fv, const fvimage::FileInfo &f,
                      uint32_t fileAddress) {
  uint32_t at = f.offset + 24;
  while (at < f.offset + f.size && fv[at + 3] != EFI_SECTION_TE) {
    at += ((Load32(fv, at) & 0xFFFFFF) + 3) & ~3u;
  }
  ASSERT_LT(at, f.offset + f.size) << "no TE section";
  EFI_TE_IMAGE_HEADER te;
  std::memcpy(&te, fv.data() + at + 4, sizeof te);
  EXPECT_EQ(te.ImageBase, uint64_t{fileAddress} + (at + 4 - f.offset) + 0x28 - te.StrippedSize);
}

TEST(InsertPeim, LandsInTheFreeSpaceRebasedAndRoundTrips) {
  const std::vector<uint8_t> fv = PeiFv(AprioriEntry({kPeiCore}) + "," + kCore);
  const std::vector<uint8_t> image = Image(fv);
  const fvimage::InsertResult r = fvimage::insertPeim(image, Options());

  const auto before = ScanFv(fv);
  const auto after = ScanFv(r.peiFv);
  ASSERT_EQ(after.files.size(), before.files.size() + 1);
  EXPECT_EQ(r.peimOffset, (before.usedSize + 7) & ~7u);
  EXPECT_TRUE(std::equal(fv.begin(), fv.begin() + r.peimOffset, r.peiFv.begin()));
  const auto *m = FileNamed(after, kModule);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->offset, r.peimOffset);
  EXPECT_EQ(m->size, ModuleFfs().size());
  ExpectRebasedFor(r.peiFv, *m, kFvAddress + m->offset);
  EXPECT_EQ(r.aprioriCount, 0u);
  EXPECT_EQ(AprioriList(r.peiFv), AprioriList(fv));

  // The image holds the new FV, the other sections as they were; the outer
  // FV scans clean and its bytes past the file are erased.
  const fvimage::CompressedPeiFv again = fvimage::findCompressedPeiFv(r.image);
  std::vector<uint8_t> expected = Unpacked(r.peiFv);
  EXPECT_EQ(again.unpacked, expected);
  const auto outer = fvimage::scan(r.image);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_TRUE(outer[0].problems.empty());
  EXPECT_TRUE(std::all_of(r.image.begin() + outer[0].usedSize, r.image.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(r.image.size(), image.size());
}

TEST(InsertPeim, AddsTheRomLayoutFileAfterThePeim) {
  fvimage::InsertOptions o = Options();
  o.romLayout = nlohmann::json::parse(
      R"({"headerWord": 7, "areas": [{"volume": "pei", "attributes": 2},
                                     {"address": "0x900000", "size": "0xC00000", "attributes": 4}]})");
  const fvimage::InsertResult r =
      fvimage::insertPeim(Image(PeiFv(AprioriEntry({kPeiCore}) + "," + kCore)), o);
  const auto v = ScanFv(r.peiFv);
  const auto *layout = FileNamed(v, testsupport::kRomLayoutFile);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->offset, r.romLayoutOffset);
  EXPECT_EQ(layout->offset, (r.peimOffset + r.peimSize + 7) & ~7u);
  EXPECT_EQ(layout->type, EFI_FV_FILETYPE_RAW);
  // "ROML", header word, descriptor size 40, 2 areas at file + 0x2C.
  const uint32_t block = layout->offset + 0x2C;
  EXPECT_EQ(Load32(r.peiFv, block), 0x4C4D4F52u);
  EXPECT_EQ(Load32(r.peiFv, block + 4), 7u);
  EXPECT_EQ(Load32(r.peiFv, block + 8), 40u);
  EXPECT_EQ(Load32(r.peiFv, block + 12), 2u);
  const uint32_t area0 = block + 16;
  EXPECT_EQ(Load32(r.peiFv, area0 + 0x10), kFvAddress);
  EXPECT_EQ(Load32(r.peiFv, area0 + 0x14), 0u);
  EXPECT_EQ(Load32(r.peiFv, area0 + 0x1C), 0x10000u);
  EXPECT_EQ(Load32(r.peiFv, area0 + 0x24), 2u);
  EXPECT_EQ(Load32(r.peiFv, area0 + 40 + 0x10), 0x900000u);
  EXPECT_EQ(Load32(r.peiFv, area0 + 40 + 0x1C), 0xC00000u);
}

// The apriori file grows by one GUID in place; only the pad file behind it
// gives way, and nothing else moves.
TEST(InsertPeim, AprioriGrowsIntoThePadBehindIt) {
  const std::string pad40 = R"({"type": "PAD", "bodySize": "0x28"})";
  const std::vector<uint8_t> fv = PeiFv(AprioriEntry({kPeiCore}) + "," + pad40 + "," + kCore);
  const fvimage::InsertResult r = fvimage::insertPeim(Image(fv), Options(true));
  EXPECT_EQ(r.aprioriCount, 2u);
  EXPECT_EQ(AprioriList(r.peiFv), (std::vector<std::string>{fvimage::formatGuid(kPeiCore),
                                                            fvimage::formatGuid(kModule)}));
  const auto before = ScanFv(fv);
  const auto after = ScanFv(r.peiFv);
  ASSERT_EQ(after.files.size(), before.files.size() + 1);
  EXPECT_EQ(after.files[0].size, before.files[0].size + 16);
  EXPECT_TRUE(after.files[1].pad);
  EXPECT_EQ(after.files[1].offset, before.files[1].offset + 16);
  EXPECT_EQ(after.files[1].offset + after.files[1].size,
            before.files[1].offset + before.files[1].size);
  const auto *core = FileNamed(after, kPeiCore);
  EXPECT_EQ(core->offset, FileNamed(before, kPeiCore)->offset);
  EXPECT_TRUE(std::equal(fv.begin() + core->offset, fv.begin() + before.usedSize,
                         r.peiFv.begin() + core->offset));
}

TEST(InsertPeim, AprioriAsTheLastFileGrowsIntoTheFreeSpace) {
  const std::vector<uint8_t> fv = PeiFv(kCore + "," + AprioriEntry({kPeiCore, kOtherPeim}));
  const fvimage::InsertResult r = fvimage::insertPeim(Image(fv), Options(true));
  EXPECT_EQ(r.aprioriCount, 3u);
  EXPECT_EQ(AprioriList(r.peiFv).back(), fvimage::formatGuid(kModule));
  EXPECT_EQ(r.peimOffset, (ScanFv(fv).usedSize + 16 + 7) & ~7u);
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// Every refusal names what it refused; the caller gets nothing to write.
TEST(InsertPeim, RefusesWhatItCannotFollow) {
  const std::string pad40 = R"({"type": "PAD", "bodySize": "0x28"})";
  const std::vector<uint8_t> good = PeiFv(AprioriEntry({kPeiCore}) + "," + pad40 + "," + kCore);
  const std::vector<uint8_t> packed = Packed(Unpacked(good));
  std::vector<uint8_t> unknownSize = packed;
  std::fill(unknownSize.begin() + 5, unknownSize.begin() + 13, 0xFF);
  std::vector<uint8_t> truncated(packed.begin(), packed.end() - 64);
  std::vector<uint8_t> trailing = packed;
  Append(trailing, {0, 0, 0, 0});
  std::vector<uint8_t> badChecksumFv = WithByte(good, 0x32, good[0x32] ^ 1);
  std::vector<uint8_t> smallPad =
      PeiFv(AprioriEntry({kPeiCore}) + "," + R"({"type": "PAD", "bodySize": 0})" + "," + kCore);
  std::vector<uint8_t> noPad = PeiFv(AprioriEntry({kPeiCore}) + "," + kCore);
  std::vector<uint8_t> listed = PeiFv(AprioriEntry({kModule}) + "," + pad40 + "," + kCore);
  std::vector<uint8_t> noApriori = PeiFv(kCore);
  std::vector<uint8_t> twice = PeiFv(kCore + R"(, {"type": "PEIM", "name": ")" +
                                     fvimage::formatGuid(kModule) + R"(", "bodySize": 16})");
  std::vector<uint8_t> full =
      PeiFv(kCore + R"(, {"type": "RAW", "name": ")" + fvimage::formatGuid(kOtherPeim) +
            R"(", "bodySize": "0xF000"})");
  std::vector<uint8_t> notPeim = ModuleFfs();
  notPeim[0x12] = EFI_FV_FILETYPE_DRIVER;
  notPeim[0x10] = static_cast<uint8_t>(notPeim[0x10] - 1); // keep the header checksum
  std::vector<uint8_t> badHeader = WithByte(ModuleFfs(), 0x10, ModuleFfs()[0x10] ^ 1);

  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    std::vector<uint8_t> peim;
    bool apriori;
    const char *romLayout;
    uint32_t fvAddress;
    const char *message;
  };
  const std::vector<uint8_t> ffs = ModuleFfs();
  const Case cases[] = {
      {"no LZMA section", PeiFv(kCore), ffs, false, nullptr, kFvAddress,
       "holds no FV image file with an LZMA section"},
      {"size not in the header", Wrap(unknownSize), ffs, false, nullptr, kFvAddress,
       "does not state the uncompressed size"},
      {"stream cut short", Wrap(truncated), ffs, false, nullptr, kFvAddress, "does not decode"},
      {"bytes after the stream", Wrap(trailing), ffs, false, nullptr, kFvAddress,
       "follow the end of the LZMA data"},
      {"no FV image section", Wrap(Packed(Section(EFI_SECTION_RAW, good))), ffs, false, nullptr,
       kFvAddress, "holds no FV image section"},
      {"PEI FV header checksum", Image(badChecksumFv), ffs, false, nullptr, kFvAddress,
       "of the LZMA data is not"},
      {"PEI FV ends past 4 GiB", Image(good), ffs, false, nullptr, 0xFFFF8000u, "runs past 4 GiB"},
      {"module already there", Image(twice), ffs, false, nullptr, kFvAddress,
       "already holds a file 903B621E"},
      {"no room", Image(full), ffs, false, nullptr, kFvAddress, "does not fit the PEI FV"},
      {"not a PEIM", Image(good), notPeim, false, nullptr, kFvAddress, "is not one FFS PEIM file"},
      {"PEIM header checksum", Image(good), badHeader, false, nullptr, kFvAddress,
       "header checksum is wrong"},
      {"PEIM cut short", Image(good), std::vector<uint8_t>(ffs.begin(), ffs.end() - 8), false,
       nullptr, kFvAddress, "is not one FFS PEIM file"},
      {"no apriori file", Image(noApriori), ffs, true, nullptr, kFvAddress, "has no apriori file"},
      {"apriori already lists it", Image(listed), ffs, true, nullptr, kFvAddress,
       "already lists 903B621E"},
      {"a PEI core behind the apriori file", Image(noPad), ffs, true, nullptr, kFvAddress,
       "is not a pad file with room to give"},
      {"a pad too small to give 16 bytes", Image(smallPad), ffs, true, nullptr, kFvAddress,
       "is not a pad file with room to give"},
      {"layout names a volume to hold it", Image(good), ffs, false, R"({"volume": "pei"})",
       kFvAddress, "always goes into the PEI FV"},
      {"layout names an unknown volume", Image(good), ffs, false,
       R"({"areas": [{"volume": "dxe"}]})", kFvAddress, "no volume or blob FV with id 'dxe'"},
      {"layout key misspelt", Image(good), ffs, false, R"({"area": []})", kFvAddress,
       "unknown key 'area'"},
      {"packed file too large for its FV", Wrap(packed, 0x2000), ffs, false, nullptr, kFvAddress,
       "does not fit before"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fvimage::InsertOptions o = Options(c.apriori);
    o.peim = c.peim;
    o.fvAddress = c.fvAddress;
    if (c.romLayout != nullptr) {
      o.romLayout = nlohmann::json::parse(c.romLayout);
    }
    try {
      (void)fvimage::insertPeim(c.image, o);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---- the OVMF IA32 image ----

struct Extract {
  std::vector<uint8_t> peiFv; // UEFIExtract's body of the first volume image section under LZMA
  std::string complaints;
  std::string report;
};

// UEFIExtract decodes the LZMA section with its own decoder.
Extract Uefi(const TempDir &dir, const std::vector<uint8_t> &image) {
  const testsupport::Extracted x = testsupport::RunUefiExtract(dir, image, "all");
  Extract out;
  out.report = x.report;
  for (const auto &line : testsupport::Complaints(x.messages + x.report)) {
    out.complaints += line + "\n";
  }
  // Dump directories are named "INDEX Volume image section": the PEI FV is
  // the one of lowest index under the LZMA section.
  int lowest = -1;
  for (const auto &e : std::filesystem::recursive_directory_iterator(x.dump)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name.ends_with(" Volume image section") &&
        testsupport::ReadText(e.path().parent_path() / "info.txt")
                .find("Compression algorithm: LZMA") != std::string::npos) {
      const int index = std::stoi(name);
      if (lowest < 0 || index < lowest) {
        lowest = index;
        out.peiFv = fvimage::readBinary(e.path() / "body.bin");
      }
    }
  }
  return out;
}

TEST(InsertPeimOvmf, ParsesCleanlyAndUnpacksToThePatchedFv) {
  OVMF_OR_SKIP();
  const std::vector<uint8_t> image = fvimage::readBinary(ovmf::kImage);
  fvimage::InsertOptions o = Options(true);
  o.romLayout = nlohmann::json::parse(R"({"areas": [{"volume": "pei", "attributes": 2}]})");
  const fvimage::InsertResult r = fvimage::insertPeim(image, o);

  TempDir dir;
  const Extract x = Uefi(dir, r.image);
  EXPECT_EQ(x.complaints, "");
  ASSERT_FALSE(x.peiFv.empty()) << x.report;
  EXPECT_EQ(x.peiFv, r.peiFv);

  // Against the FV as shipped: the PEIM at the free space (0x27238), the
  // apriori file one GUID longer, the pad behind it shorter, every other
  // byte as it was.
  const std::vector<uint8_t> shipped = ovmf::load().pei;
  ASSERT_EQ(shipped.size(), r.peiFv.size());
  const auto before = ScanFv(shipped);
  const auto after = ScanFv(r.peiFv);
  EXPECT_EQ(r.peimOffset, 0x27238u);
  EXPECT_EQ(r.aprioriCount, 2u);
  EXPECT_EQ(AprioriList(r.peiFv).back(), fvimage::formatGuid(kModule));
  const auto *m = FileNamed(after, kModule);
  ASSERT_NE(m, nullptr);
  ExpectRebasedFor(r.peiFv, *m, kFvAddress + m->offset);
  EXPECT_NE(FileNamed(after, testsupport::kRomLayoutFile), nullptr);
  const uint32_t changedEnd = before.files.at(1).offset + before.files.at(1).size;
  ASSERT_TRUE(before.files.at(1).pad);
  EXPECT_TRUE(std::equal(shipped.begin() + changedEnd, shipped.begin() + before.usedSize,
                         r.peiFv.begin() + changedEnd));
  EXPECT_TRUE(
      std::equal(shipped.begin(), shipped.begin() + before.files[0].offset, r.peiFv.begin()));

  // Outside the FV image file the image is unchanged.
  const fvimage::CompressedPeiFv c = fvimage::findCompressedPeiFv(image);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + c.fileOffset, r.image.begin()));
  EXPECT_TRUE(std::equal(image.begin() + c.roomEnd, image.end(), r.image.begin() + c.roomEnd));
  const fvimage::CompressedPeiFv again = fvimage::findCompressedPeiFv(r.image);
  EXPECT_TRUE(std::equal(c.unpacked.begin() + c.peiOffset + c.peiLength, c.unpacked.end(),
                         again.unpacked.begin() + c.peiOffset + c.peiLength));
}

// The command line: the summary, and a refusal that leaves no output file.
TEST(InsertPeimOvmf, CommandLine) {
  OVMF_OR_SKIP();
  TempDir dir;
  const std::string tool = (BinaryDir() / "tools/fvimage/fvimage").string();
  const std::string ffs = (BinaryDir() / "module-artifact/firmware/fvshadow.ffs").string();
  const std::string out = (dir / "patched.fd").string();
  ASSERT_EQ(testsupport::RunShell(tool + " insert-peim " + ovmf::kImage + " --ffs " + ffs + " -o " +
                                      out + " --lzma-preset 0 --json",
                                  dir / "out.txt"),
            0)
      << testsupport::ReadText(dir / "out.txt");
  const auto j = nlohmann::json::parse(testsupport::ReadText(dir / "out.txt"));
  EXPECT_EQ(j.at("peimAddress").get<uint64_t>(), kFvAddress + 0x27238u);
  EXPECT_EQ(j.at("aprioriCount").get<uint64_t>(), 0u);
  EXPECT_TRUE(std::filesystem::exists(out));

  const std::string again = (dir / "again.fd").string();
  EXPECT_EQ(testsupport::RunShell(tool + " insert-peim " + out + " --ffs " + ffs + " -o " + again,
                                  dir / "err.txt"),
            3)
      << "an image that cannot take the file is unusable input";
  EXPECT_NE(testsupport::ReadText(dir / "err.txt").find("fvimage: the PEI FV already holds a file"),
            std::string::npos)
      << testsupport::ReadText(dir / "err.txt");
  EXPECT_FALSE(std::filesystem::exists(again));
}

} // namespace
