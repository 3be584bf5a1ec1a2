// The module's FFS PEIM file: layout, checksums, rebase inside the file, and
// an independent parser (UEFIExtract) reading it inside a firmware volume.
#include "te/PeimFile.h"
#include "TeFixtures.h"
#include "support/KnownGuids.h"
#include "support/UefiExtract.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tetest;

namespace {

constexpr size_t kTeInFile = 24 + 8 + 4; // file header, depex section + pad, TE section header

EFI_FFS_FILE_HEADER fileHeader(const std::vector<uint8_t> &ffs) {
  EFI_FFS_FILE_HEADER header;
  std::memcpy(&header, ffs.data(), sizeof(header));
  return header;
}

uint8_t byteSum(const uint8_t *data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; i++) {
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  return sum;
}

// Both checksums as a PEI core checks them.
void expectValidChecksums(const std::vector<uint8_t> &ffs) {
  EFI_FFS_FILE_HEADER header = fileHeader(ffs);
  header.State = 0;
  header.IntegrityCheck.Checksum.File = 0;
  EXPECT_EQ(byteSum(reinterpret_cast<const uint8_t *>(&header), sizeof(header)), 0);
  EXPECT_EQ(static_cast<uint8_t>(byteSum(ffs.data() + 24, ffs.size() - 24) +
                                 fileHeader(ffs).IntegrityCheck.Checksum.File),
            0);
}

std::vector<uint8_t> sampleTe() { return te::convertPeToTe(samplePe().bytes()); }

// An FFS file header with valid checksums; the file checksum is the fixed
// 0xAA (no FFS_ATTRIB_CHECKSUM).
EFI_FFS_FILE_HEADER plainFileHeader(const EFI_GUID &name, uint8_t type, uint32_t size) {
  EFI_FFS_FILE_HEADER header{};
  header.Name = name;
  header.Type = type;
  header.Size[0] = static_cast<UINT8>(size);
  header.Size[1] = static_cast<UINT8>(size >> 8);
  header.Size[2] = static_cast<UINT8>(size >> 16);
  header.IntegrityCheck.Checksum.Header = te::ffsHeaderChecksum(header);
  header.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
  header.State = 0xF8;
  return header;
}

// A boot FV of `length` bytes at the top of 4 GiB, erase polarity 1:
// `ffs` right after the header, a pad file, and a 32-byte volume top file
// ending the FV (the parser places the image by it).
std::vector<uint8_t> bootVolumeAround(const std::vector<uint8_t> &ffs, uint32_t length) {
  std::vector<uint8_t> fv(length, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = testsupport::kFirmwareFileSystem2;
  header.FvLength = length;
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = 0x0004FEFF; // read/write/lock caps and status, memory mapped, polarity 1
  header.HeaderLength = 0x48;
  header.Revision = EFI_FVH_REVISION;
  header.BlockMap[0] = {length / 0x1000, 0x1000};
  std::memcpy(fv.data(), &header, sizeof(header));
  std::memset(fv.data() + sizeof(header), 0, 8); // the {0, 0} block map terminator
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) {
    sum = static_cast<uint16_t>(sum + (fv[i] | fv[i + 1] << 8));
  }
  uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(fv.data() + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, 2);
  std::memcpy(fv.data() + 0x48, ffs.data(), ffs.size());

  const EFI_GUID kVolumeTopFile = {
      0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};
  const EFI_GUID kPadName = {
      0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  uint32_t padAt = (0x48 + static_cast<uint32_t>(ffs.size()) + 7) & ~7u;
  uint32_t topAt = length - 32;
  EFI_FFS_FILE_HEADER pad = plainFileHeader(kPadName, EFI_FV_FILETYPE_FFS_PAD, topAt - padAt);
  std::memcpy(fv.data() + padAt, &pad, sizeof(pad));
  EFI_FFS_FILE_HEADER top = plainFileHeader(kVolumeTopFile, EFI_FV_FILETYPE_RAW, 32);
  std::memcpy(fv.data() + topAt, &top, sizeof(top));
  std::memset(fv.data() + topAt + sizeof(top), 0x90, 8);
  return fv;
}

} // namespace

TEST(PeimFile, LayoutAndChecksums) {
  std::vector<uint8_t> te = sampleTe();
  std::vector<uint8_t> ffs = te::buildPeimFile(te);

  EFI_FFS_FILE_HEADER header = fileHeader(ffs);
  EXPECT_EQ(te::formatGuid(header.Name), "903B621E-A564-4911-A57C-B344BED30AA6");
  EXPECT_EQ(header.Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(header.Attributes, FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(PiSize24(header.Size), ffs.size());
  EXPECT_EQ(header.State, 0xF8) << "header and data valid, stored inverted for polarity 1";
  expectValidChecksums(ffs);

  // PEI dependency section TRUE END, padded to 4, then the TE section.
  const uint8_t depex[] = {6, 0, 0, EFI_SECTION_PEI_DEPEX, EFI_DEP_TRUE, EFI_DEP_END, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(depex), std::end(depex), ffs.begin() + 24));
  EXPECT_EQ(PiSize24(ffs.data() + 32), te.size() + 4);
  EXPECT_EQ(ffs[35], EFI_SECTION_TE);
  EXPECT_EQ(te::findTeInPeimFile(ffs), kTeInFile);
  EXPECT_TRUE(std::equal(te.begin(), te.end(), ffs.begin() + kTeInFile));
  EXPECT_EQ(ffs.size(), kTeInFile + te.size());

  te::PeimFileOptions options;
  options.erasePolarity = false;
  options.name = te::parseGuid("{0dca793a-ea96-42d8-bd7b-dc7f684e38c1}");
  std::vector<uint8_t> other = te::buildPeimFile(te, options);
  EXPECT_EQ(fileHeader(other).State, 0x07);
  EXPECT_EQ(te::formatGuid(fileHeader(other).Name), "0DCA793A-EA96-42D8-BD7B-DC7F684E38C1");
  expectValidChecksums(other);
}

TEST(PeimFile, RebaseInsideTheFileMatchesTheImageRebaseAndKeepsChecksums) {
  std::vector<uint8_t> te = sampleTe();
  std::vector<uint8_t> ffs = te::buildPeimFile(te);
  const uint32_t fileAddress = 0xFFF80048;
  te::rebasePeimFile(ffs, fileAddress);

  std::vector<uint8_t> expected = te;
  te::rebaseTe(expected, fileAddress + kTeInFile);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ffs.begin() + kTeInFile));
  expectValidChecksums(ffs);
}

TEST(PeimFile, RefusesFilesItCannotRead) {
  std::vector<uint8_t> good = te::buildPeimFile(sampleTe());
  struct Case {
    const char *what;
    size_t length;
    std::function<void(std::vector<uint8_t> &)> bend;
  };
  const Case cases[] = {
      {"shorter than a file header", 20, {}},
      {"file size beyond the bytes given", good.size() - 1, {}},
      {"large file", good.size(),
       [](std::vector<uint8_t> &f) { f[0x13] |= FFS_ATTRIB_LARGE_FILE; }},
      {"section runs past the file", good.size(),
       [](std::vector<uint8_t> &f) { f[32] = 0xF0, f[33] = 0xFF, f[34] = 0x00; }},
      {"section of size 0", good.size(),
       [](std::vector<uint8_t> &f) { f[24] = f[25] = f[26] = 0; }},
      {"no TE section", good.size(), [](std::vector<uint8_t> &f) { f[35] = EFI_SECTION_RAW; }},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> ffs(good.begin(), good.begin() + c.length);
    if (c.bend) {
      c.bend(ffs);
    }
    std::vector<uint8_t> before = ffs;
    try {
      te::rebasePeimFile(ffs, 0xFFF00000);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const te::Error &error) {
      EXPECT_EQ(error.fault(), te::Fault::NotPeim) << c.what << ": " << error.what();
    }
    EXPECT_EQ(ffs, before) << c.what;
  }
  EXPECT_THROW((void)te::buildPeimFile(std::vector<uint8_t>(64, 0)), te::Error);
  EXPECT_THROW((void)te::parseGuid("903B621E-A564-4911-A57C-B344BED30AA"), std::runtime_error);
  EXPECT_THROW((void)te::parseGuid("903B621E-A564-4911-A57CXB344BED30AA6"), std::runtime_error);
}

// The compiled fixture, converted, packaged and rebased for its place in an
// FV at the top of 4 GiB, read back by UEFIExtract: the PEIM with its
// dependency and TE sections, no parser messages, and the TE section's body
// byte for byte the rebased image. UEFIExtract also checks each TE image base
// against where the image lies; the same file rebased for another address
// draws its complaint.
TEST(PeimFile, UefiExtractParsesTheFileInsideAVolume) {
  ASSERT_TRUE(std::filesystem::exists(testsupport::kUefiExtract))
      << "UEFIExtract (package uefitool-cli) is needed";

  const uint32_t kFvLength = 0x10000;
  const uint32_t kFvBase = static_cast<uint32_t>(0x100000000ull - kFvLength);
  std::vector<uint8_t> pe = te::readFile(fixturePath("Tiny.efi"));
  std::vector<uint8_t> ffs = te::buildPeimFile(te::convertPeToTe(pe));
  te::rebasePeimFile(ffs, kFvBase + 0x48);
  std::vector<uint8_t> fv = bootVolumeAround(ffs, kFvLength);

  testsupport::TempDir dir;
  testsupport::Extracted extracted = testsupport::RunUefiExtract(dir, fv, "all");
  EXPECT_EQ(extracted.messages, "") << "UEFIExtract reported problems";
  const std::string &text = extracted.report;
  size_t file = text.find("PEI module");
  ASSERT_NE(file, std::string::npos) << text;
  EXPECT_NE(text.find("903B621E-A564-4911-A57C-B344BED30AA6", file), std::string::npos) << text;
  size_t depex = text.find("PEI dependency", file);
  size_t teSection = text.find("TE image", file);
  EXPECT_NE(depex, std::string::npos) << text;
  EXPECT_NE(teSection, std::string::npos) << text;
  EXPECT_LT(depex, teSection);

  bool foundBody = false;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(extracted.dump)) {
    if (entry.path().filename() == "body.bin" &&
        entry.path().parent_path().filename().string().find("TE image") != std::string::npos) {
      EXPECT_EQ(te::readFile(entry.path()),
                std::vector<uint8_t>(ffs.begin() + kTeInFile, ffs.end()));
      foundBody = true;
    }
  }
  EXPECT_TRUE(foundBody) << "no dumped TE section body";

  std::vector<uint8_t> misplaced = te::buildPeimFile(te::convertPeToTe(pe));
  te::rebasePeimFile(misplaced, kFvBase + 0x48 + 0x20);
  testsupport::TempDir otherDir;
  testsupport::Extracted other =
      testsupport::RunUefiExtract(otherDir, bootVolumeAround(misplaced, kFvLength), "report");
  EXPECT_NE(other.messages.find("TE image base"), std::string::npos) << other.messages;
}
