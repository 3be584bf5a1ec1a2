// The image builder: FV and file headers, placement and alignment, bodies,
// the ROM layout block, blobs, overrides and description errors.
#include "ToolsTestSupport.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

using namespace fvtest;
using fvimage::FileInfo;
using fvimage::Image;
using fvimage::VolumeInfo;

namespace {

// These two GUIDs repeat the literals ending in 5501 and 5502 in the JSON descriptions below, so a
// test can find a built file with image.file(). Changing one side without the other makes those
// lookups return null.
const EFI_GUID kName1 = fvimage::parseGuid("11111111-2222-4333-8444-555555555501");
const EFI_GUID kName2 = fvimage::parseGuid("11111111-2222-4333-8444-555555555502");

// Every built FV carries a header that a PI FV parser accepts.
void ExpectValidFvHeader(const Image &image, const VolumeInfo &v, bool ext) {
  // The helper runs in a loop over volumes, so the trace adds the volume id to each failure raised
  // below.
  SCOPED_TRACE("volume " + v.id);
  const auto h = FvHeader(image, v);
  const uint8_t zero[16] = {};
  EXPECT_EQ(0, std::memcmp(h.ZeroVector, zero, sizeof zero));
  EXPECT_TRUE(fvimage::sameGuid(h.FileSystemGuid, testsupport::kFirmwareFileSystem2));
  EXPECT_EQ(h.FvLength, v.length);
  EXPECT_EQ(h.Signature, EFI_FVH_SIGNATURE);
  // 0x48 is the 0x38 bytes of fixed fields plus two 8-byte block map entries, one for the blocks
  // and one as terminator.
  EXPECT_EQ(h.HeaderLength, 0x48);
  EXPECT_EQ(h.Revision, 2);
  EXPECT_TRUE(fvimage::fvHeaderChecksumValid(image.bytes.data() + v.offset, h.HeaderLength));
  // The mask includes the erase polarity bit, so this helper only suits volumes built with erase
  // polarity one.
  constexpr uint32_t kCaps = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                             EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_MEMORY_MAPPED |
                             EFI_FVB2_ERASE_POLARITY;
  EXPECT_EQ(h.Attributes & kCaps, kCaps);
  // The block map describes 4 KiB blocks: a volume of length 0x3000 must report 3 blocks of 0x1000
  // bytes.
  EXPECT_EQ(h.BlockMap[0].NumBlocks, v.length / 0x1000);
  EXPECT_EQ(h.BlockMap[0].Length, 0x1000u);
  // The header struct declares a single block map entry, which ends at 0x40. The all-zero
  // terminator follows it and has to be read separately.
  const auto end = At<EFI_FV_BLOCK_MAP_ENTRY>(image, v.offset + 0x40);
  EXPECT_EQ(end.NumBlocks, 0u);
  EXPECT_EQ(end.Length, 0u);
  if (ext) {
    EXPECT_EQ(h.ExtHeaderOffset, 0x48);
    const auto x = At<EFI_FIRMWARE_VOLUME_EXT_HEADER>(image, v.offset + 0x48);
    // 20 bytes is the bare extension header, a 16-byte GUID and a 4-byte size, with no extension
    // entries after it.
    EXPECT_EQ(x.ExtHeaderSize, 20u);
  } else {
    EXPECT_EQ(h.ExtHeaderOffset, 0);
  }
}

// Every file header built from a regular entry is valid and 8-aligned.
void ExpectValidFiles(const Image &image, const VolumeInfo &v) {
  // Lowest offset the first file may have. The extension header ends at 0x48 + 20 = 0x5C, which
  // rounds up to 0x60 for 8-byte alignment; without it, 0x48 is already aligned.
  uint32_t next = v.offset + (v.extHeaderOffset != 0 ? 0x60 : 0x48);
  for (const auto &f : v.files) {
    SCOPED_TRACE("file at " + std::to_string(f.offset));
    // Alignment counts from the start of the volume, not from the start of the image.
    EXPECT_EQ((f.offset - v.offset) % 8, 0u);
    EXPECT_GE(f.offset, next);
    // Carrying the end of this file forward makes the next check reject overlaps and files listed
    // out of offset order, while still allowing gaps.
    next = f.offset + f.size;
    const auto h = FileHeader(image, f);
    EXPECT_TRUE(fvimage::ffsHeaderChecksumValid(h));
    EXPECT_EQ(PiSize24(h.Size), f.size);
    // With the checksum attribute set, the bytes after the 24-byte header plus the stored checksum
    // must add up to 0 modulo 256. Without it, the field must hold the fixed value 0xAA.
    if ((h.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      uint8_t sum = 0;
      for (uint32_t i = f.offset + 24; i < f.offset + f.size; ++i) {
        sum = static_cast<uint8_t>(sum + image.bytes[i]);
      }
      EXPECT_EQ(static_cast<uint8_t>(sum + h.IntegrityCheck.Checksum.File), 0);
    } else {
      EXPECT_EQ(h.IntegrityCheck.Checksum.File, 0xAA);
    }
  }
  // After the loop, next is the end of the last file, or the first usable offset when there are no
  // files; both must lie inside the volume.
  EXPECT_LE(next, v.offset + v.length);
}

TEST(BuildSample, VolumesFilesAndLayoutAreWellFormed) {
  const Image image = fvimage::buildFile(SampleDescription());
  EXPECT_EQ(image.base, 0xFFE00000u) << "the sample lives at its real base, ending at 4 GiB";
  ASSERT_EQ(image.bytes.size(), 0x200000u);
  ASSERT_EQ(image.volumes.size(), 3u);
  for (const auto &v : image.volumes) {
    ExpectValidFvHeader(image, v, true);
    ExpectValidFiles(image, v);
    EXPECT_EQ(v.length % 0x1000, 0u);
    for (const auto &f : v.files) {
      EXPECT_EQ(f.state, 0xF8);
    }
  }
  // The boot FV ends at the top of flash, its last file at the top of the FV.
  const VolumeInfo *boot = image.volume("boot");
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->offset + boot->length, image.bytes.size());
  EXPECT_EQ(boot->files.back().offset + boot->files.back().size, image.bytes.size());
  // The file-by-file FV sits at the module's list address.
  ASSERT_NE(image.volume("main"), nullptr);
  EXPECT_EQ(image.base + image.volume("main")->offset, 0xFFE80000u);
  // The DXE FV is 64 KiB aligned in its attributes and in flash.
  const VolumeInfo *dxe = image.volume("dxe");
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ((FvHeader(image, *dxe).Attributes & EFI_FVB2_ALIGNMENT) >> 16, 16u);
  EXPECT_EQ(dxe->offset % 0x10000, 0u);

  // The refresh files: a RAW one in the boot FV, a FREEFORM one in the DXE FV.
  const FileInfo *raw = image.file(fvimage::parseGuid("0DCA793A-EA96-42D8-BD7B-DC7F684E38C1"));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->type, EFI_FV_FILETYPE_RAW);
  EXPECT_GE(raw->offset, boot->offset);
  const FileInfo *ff = image.file(fvimage::parseGuid("3FD1D3A2-99F7-420B-BC69-8BB1D492A332"));
  ASSERT_NE(ff, nullptr);
  EXPECT_EQ(ff->type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_GE(ff->offset, dxe->offset);
  EXPECT_LT(ff->offset, dxe->offset + dxe->length);

  // Pad files for data alignment, and SEC core plus one PEIM with checksums.
  EXPECT_TRUE(
      std::any_of(boot->files.begin(), boot->files.end(), [](const FileInfo &f) { return f.pad; }));
  int checksummedPeims = 0;
  bool secChecksummed = false;
  for (const auto &f : boot->files) {
    const bool sum = (f.attributes & FFS_ATTRIB_CHECKSUM) != 0;
    checksummedPeims += f.type == EFI_FV_FILETYPE_PEIM && sum;
    secChecksummed = secChecksummed || (f.type == EFI_FV_FILETYPE_SECURITY_CORE && sum);
  }
  EXPECT_GE(checksummedPeims, 1);
  EXPECT_TRUE(secChecksummed);

  // The ROM layout lists NVRAM with a non-qualifying type and the FVs with
  // type 0, attributes 0x02.
  const FileInfo *rl = image.file(testsupport::kRomLayoutFile);
  ASSERT_NE(rl, nullptr);
  const auto block = At<ROM_LAYOUT_BLOCK>(image, rl->offset + testsupport::kRomLayoutBlockOffset);
  ASSERT_EQ(block.Signature, testsupport::kRomLayoutSignature);
  ASSERT_EQ(block.DescriptorSize, 40u);
  int fvAreas = 0;
  bool nvram = false;
  for (uint32_t k = 0; k < block.AreaCount; ++k) {
    const auto a =
        At<ROM_LAYOUT_AREA>(image, rl->offset + testsupport::kRomLayoutBlockOffset + 16 + 40 * k);
    for (const auto &v : image.volumes) {
      if (a.Address == image.base + v.offset) {
        EXPECT_EQ(a.Size, v.length);
        EXPECT_EQ(a.Type, 0u);
        EXPECT_EQ(a.Attributes, 0x02u);
        ++fvAreas;
      }
    }
    nvram = nvram || (a.Address == image.base && a.Type != 0);
  }
  EXPECT_EQ(fvAreas, 3);
  EXPECT_TRUE(nvram);

  // What the builder says it built is what a scan finds, with no complaint.
  const auto scanned = fvimage::scan(image.bytes);
  ASSERT_EQ(scanned.size(), image.volumes.size());
  for (size_t i = 0; i < scanned.size(); ++i) {
    EXPECT_TRUE(scanned[i].problems.empty()) << scanned[i].problems.front();
    ASSERT_EQ(scanned[i].files.size(), image.volumes[i].files.size());
    EXPECT_EQ(scanned[i].usedSize, image.volumes[i].usedSize);
    for (size_t k = 0; k < scanned[i].files.size(); ++k) {
      EXPECT_EQ(scanned[i].files[k].offset, image.volumes[i].files[k].offset);
      EXPECT_EQ(scanned[i].files[k].size, image.volumes[i].files[k].size);
      EXPECT_EQ(scanned[i].files[k].id, image.volumes[i].files[k].id);
      EXPECT_EQ(scanned[i].files[k].dataOffset, image.volumes[i].files[k].dataOffset);
    }
  }
}

TEST(BuildVolume, HeaderWithoutExtensionAndErasedSurroundings) {
  // There is no extHeader key here, so the first file follows the 0x48-byte header directly, at
  // 0x4000 + 0x48 = 0x4048.
  const Image image = Build(R"({ "base": "0xEFE00000", "size": "0x10000",
    "volumes": [ { "id": "v", "offset": "0x4000", "length": "0x3000", "alignment": 12,
      "files": [ { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 10 } ] } ] })");
  const VolumeInfo &v = image.volumes.at(0);
  ExpectValidFvHeader(image, v, false);
  EXPECT_EQ((FvHeader(image, v).Attributes & EFI_FVB2_ALIGNMENT) >> 16, 12u);
  EXPECT_EQ(v.files.at(0).offset, 0x4048u);
  // Before and after the FV, and its free space: all erased.
  for (uint32_t i = 0; i < image.bytes.size(); ++i) {
    // usedSize counts from the start of the volume, so free space inside the volume is held to the
    // same erased value as the bytes outside it.
    const bool inFv = i >= v.offset && i < v.offset + v.usedSize;
    if (!inFv) {
      // ASSERT stops at the first wrong byte; EXPECT could report tens of thousands of failures
      // for one misplaced write.
      ASSERT_EQ(image.bytes[i], 0xFF) << "offset " << i;
    }
  }
  // Volume header, file header, RAW section header and body: 72 + 24 + 4 + 10 = 110. The used size
  // ends at the last body byte and is not rounded up to 8.
  EXPECT_EQ(v.usedSize, 0x48u + 24 + 4 + 10);
}

TEST(BuildVolume, ErasePolarityZero) {
  // Covers what depends on the erase value: the fill of gaps, pad bodies and free space, and the
  // form in which file states are stored.
  const Image image = Build(R"({ "size": "0x2000",
    "volumes": [ { "offset": "0", "length": "0x2000", "erasePolarity": 0,
      "files": [ { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 11 },
                 { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 8, "dataAlignment": 128 },
                 { "type": "RAW", "name": "11111111-2222-4333-8444-555555555503", "bodySize": 3, "state": "deleted" } ] } ] })");
  const VolumeInfo &v = image.volumes.at(0);
  EXPECT_EQ(FvHeader(image, v).Attributes & EFI_FVB2_ERASE_POLARITY, 0u);
  // The first file ends at 0x48 + 35 = 0x6B, so the next could start at 0x70, putting its content
  // at 0x88. For 128-byte alignment the content moves to 0x100 and the file to 0xE8, leaving a
  // 120-byte pad.
  ASSERT_EQ(v.files.size(), 4u); // a pad precedes the aligned PEIM
  EXPECT_TRUE(v.files[1].pad);
  EXPECT_EQ(v.files[0].state,
            EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID);
  // With polarity zero the bits are stored as they are: 0x07 for a valid file plus 0x10 for
  // deleted gives 0x17.
  EXPECT_EQ(v.files[3].state, 0x17);
  // The gap after the 11-byte RAW file, the pad body and the free space hold 0x00.
  EXPECT_EQ(image.bytes[v.files[0].offset + 35], 0x00);
  EXPECT_EQ(image.bytes[v.files[1].offset + 24], 0x00);
  EXPECT_EQ(image.bytes.back(), 0x00);
  const auto scanned = fvimage::scan(image.bytes);
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_TRUE(scanned[0].problems.empty()) << scanned[0].problems.front();
  EXPECT_EQ(scanned[0].files.size(), 4u);
}

TEST(BuildFile, StatesAreStoredInvertedUnderErasePolarityOne) {
  struct Case {
    const char *state;
    uint8_t stored;
  };
  // Named states are cumulative bit sets stored inverted: deleted is 0x17, stored as 0xE8, and
  // markedForUpdate is 0x0F, stored as 0xF0. A numeric state such as 0x5A is taken as the stored
  // byte and is not inverted.
  const Case cases[] = {{"valid", 0xF8},       {"deleted", 0xE8}, {"construction", 0xFE},
                        {"headerValid", 0xFC}, {"invalid", 0xD8}, {"markedForUpdate", 0xF0},
                        {"0x5A", 0x5A}};
  for (const auto &c : cases) {
    const Image image =
        Build(std::string(R"({ "size": "0x1000", "volumes": [ { "offset": 0, "length": "0x1000",
      "files": [ { "type": "FREEFORM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 4, "state": ")") +
              c.state + R"(" } ] } ] })");
    // Both views are checked: the state the builder reports and the byte that is actually in the
    // image.
    EXPECT_EQ(image.volumes[0].files.at(0).state, c.stored) << c.state;
    EXPECT_EQ(FileHeader(image, image.volumes[0].files[0]).State, c.stored) << c.state;
    // The header checksum leaves State out, so it holds for every state.
    EXPECT_TRUE(fvimage::ffsHeaderChecksumValid(FileHeader(image, image.volumes[0].files[0])));
  }
}

TEST(BuildFile, SectionFilesWrapTheBodyInARawSectionAndRawFilesDoNot) {
  // Four entries cover the default for a sectioned type, the default for RAW, and the "sections"
  // key overriding each of them. The last entry also gives its type as a number.
  const Image image =
      Build(R"({ "size": "0x2000", "volumes": [ { "offset": 0, "length": "0x2000", "files": [
      { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "body": "A1A2A3" },
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555502", "body": "B1B2B3" },
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555503", "body": "C1", "sections": true },
      { "type": 6, "name": "11111111-2222-4333-8444-555555555504", "body": "D1", "sections": false } ] } ] })");
  const auto &files = image.volumes[0].files;
  ASSERT_EQ(files.size(), 4u);
  const auto peim = files[0];
  EXPECT_EQ(peim.size, 24u + 4 + 3);
  const auto sec = At<EFI_COMMON_SECTION_HEADER>(image, peim.offset + 24);
  // The section size includes its own 4-byte header: 4 + 3 = 7.
  EXPECT_EQ(PiSize24(sec.Size), 7u);
  EXPECT_EQ(sec.Type, EFI_SECTION_RAW);
  // dataOffset skips both headers, 24 + 4 = 28 bytes, and so points at the first byte of the body
  // given in the description.
  EXPECT_EQ(peim.dataOffset, peim.offset + 28);
  EXPECT_EQ(image.bytes[peim.dataOffset], 0xA1);
  EXPECT_EQ(files[1].size, 24u + 3);
  EXPECT_EQ(image.bytes[files[1].offset + 24], 0xB1);
  EXPECT_EQ(files[2].size, 24u + 4 + 1);
  // The type is the fourth byte of a section header, after the 24-bit size.
  EXPECT_EQ(image.bytes[files[2].offset + 24 + 3], EFI_SECTION_RAW);
  EXPECT_EQ(files[3].type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(files[3].size, 24u + 1);
  EXPECT_EQ(image.bytes[files[3].offset + 24], 0xD1);
}

TEST(BuildFile, GeneratedBodiesDependOnTheNameOnly) {
  const char *desc =
      R"({ "size": "0x3000", "volumes": [ { "offset": 0, "length": "0x3000", "files": [
      %s
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 300 },
      { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 300 } ] } ] })";
  // The %s in the text is only a marker that this lambda replaces; no printf formatting takes
  // place. The lead text has to bring its own trailing comma to keep the JSON valid.
  auto make = [&](const std::string &lead) {
    std::string s = desc;
    s.replace(s.find("%s"), 2, lead);
    return Build(s);
  };
  const Image a = make("");
  const Image b = make(R"({ "type": "PAD", "bodySize": 1000 },)");
  // Copying from dataOffset drops the section header of the PEIM, so the result is the 300
  // generated bytes for both file types.
  auto body = [](const Image &im, const EFI_GUID &n) {
    const FileInfo *f = im.file(n);
    return std::vector<uint8_t>(im.bytes.begin() + f->dataOffset,
                                im.bytes.begin() + f->offset + f->size);
  };
  // This shows that the pad really moved the file. Without it, the equal bodies on the next line
  // would say nothing about independence from position.
  EXPECT_NE(a.file(kName1)->offset, b.file(kName1)->offset);
  EXPECT_EQ(body(a, kName1), body(b, kName1));
  EXPECT_EQ(body(a, kName1), fvimage::generatedBody(kName1, 300));
  EXPECT_EQ(body(a, kName2), fvimage::generatedBody(kName2, 300));
  EXPECT_NE(body(a, kName1), body(a, kName2));
  // A prefix of a longer body: the stream does not depend on the length.
  const auto longer = fvimage::generatedBody(kName1, 1000);
  EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 300, body(a, kName1).begin()));
  // Not a constant fill.
  const auto g = fvimage::generatedBody(kName1, 64);
  // More than 16 distinct values among 64 bytes rules out a constant or a very short repeating
  // pattern.
  EXPECT_GT(std::set<uint8_t>(g.begin(), g.end()).size(), 16u);
}

TEST(BuildFile, DataAlignmentLandsTheDataAfterTheHeaderOnTheBoundary) {
  // Lead-in body sizes move the aligned file to every residue class mod 8..64.
  const uint32_t alignments[] = {1, 8, 16, 128, 512, 1024, 4096, 32768, 65536};
  const uint32_t leads[] = {0, 1, 8, 17, 40, 41, 4072};
  for (uint32_t align : alignments) {
    for (uint32_t lead : leads) {
      SCOPED_TRACE("align " + std::to_string(align) + " lead " + std::to_string(lead));
      const Image image = Build(
          R"({ "size": "0x40000", "volumes": [ { "offset": 0, "length": "0x40000", "alignment": 16, "files": [
        { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": )" +
          std::to_string(lead) + R"( },
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 64, "dataAlignment": )" +
          std::to_string(align) + R"( } ] } ] })");
      const VolumeInfo &v = image.volumes[0];
      const FileInfo *f = image.file(kName2);
      ASSERT_NE(f, nullptr);
      // The aligned point is the end of the 24-byte file header, where the section header of this
      // PEIM sits, not the body that dataOffset points to.
      EXPECT_EQ((f->offset + 24 - v.offset) % align, 0u);
      // Alignments 1 and 8 share the attribute encoding 0, which decodes as 1.
      EXPECT_EQ(fvimage::ffsAttributeAlignment(f->attributes), align <= 8 ? 1 : align);
      // A pad appears exactly when the natural position is misaligned; it
      // is a valid pad file with an erased body, at least a header long.
      const uint32_t natural = (v.files[0].offset + v.files[0].size + 7) & ~7u;
      const bool padded = f->offset != natural;
      // Files sit on 8-byte boundaries anyway, so alignments below 8 act like 8 and never need a
      // pad. For align 16, lead 8 gives 104 + 24 = 128 and no pad, while lead 0 gives 96 + 24 =
      // 120 and needs one.
      EXPECT_EQ(padded, (natural + 24) % std::max(align, 8u) != 0);
      EXPECT_EQ(v.files.size(), padded ? 3u : 2u);
      if (padded) {
        const FileInfo &pad = v.files[1];
        EXPECT_TRUE(pad.pad);
        EXPECT_EQ(pad.offset, natural);
        EXPECT_GE(pad.size, 24u);
        // A gap too small for a pad header forces the file one alignment step further. For align
        // 16 and lead 0, the gap from 96 to 104 is only 8 bytes, so the file goes to 120 behind a
        // 24-byte pad.
        EXPECT_LE(pad.size, std::max(align, 8u) + 24);
        EXPECT_TRUE(std::all_of(image.bytes.begin() + pad.offset + 24,
                                image.bytes.begin() + pad.offset + pad.size,
                                [](uint8_t b) { return b == 0xFF; }));
      }
      EXPECT_TRUE(fvimage::scan(image.bytes)[0].problems.empty());
    }
  }
}

TEST(BuildFile, AlignmentAttributeEncoding) {
  struct Case {
    uint32_t bytes;
    uint8_t bits;
  };
  // Bits 3 to 5 hold a code from 0 to 7, and bit 0x02 selects the large range that starts at 128
  // KiB. For example, 2^20 is code 3 above 2^17, giving 0x18 | 0x02 = 0x1A.
  const Case cases[] = {{1, 0x00},     {8, 0x00},      {16, 0x08},       {128, 0x10},
                        {512, 0x18},   {1024, 0x20},   {4096, 0x28},     {32768, 0x30},
                        {65536, 0x38}, {131072, 0x02}, {1u << 20, 0x1A}, {1u << 24, 0x3A}};
  for (const auto &c : cases) {
    EXPECT_EQ(fvimage::ffsAlignmentAttributes(c.bytes), c.bits) << c.bytes;
  }
  // Being a power of two is not enough: 32, 64, 256, 2048 and 8192 have no code. The builder must
  // refuse them, not round, and 2^25 lies beyond the largest code.
  for (uint32_t bad : {0u, 3u, 32u, 64u, 256u, 2048u, 8192u, 1u << 25}) {
    EXPECT_THROW((void)fvimage::ffsAlignmentAttributes(bad), std::runtime_error) << bad;
  }
}

TEST(BuildFile, AtEndPlacesTheFileAgainstTheTopWithAPadBelow) {
  const Image image =
      Build(R"({ "size": "0x2000", "volumes": [ { "offset": 0, "length": "0x2000", "files": [
      { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 100 },
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 40, "atEnd": true } ] } ] })");
  // The last file is 24 + 40 = 64 bytes and starts at 0x1FC0. The PEIM ends at 72 + 128 = 200, so
  // the pad fills everything from 0xC8 up to 0x1FC0.
  const auto &files = image.volumes[0].files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[1].pad);
  EXPECT_EQ(files[1].offset + files[1].size, files[2].offset);
  EXPECT_EQ(files[2].offset + files[2].size, 0x2000u);
}

TEST(BuildFile, PrebuiltFfsIsCopiedVerbatimAndKeepsItsAlignment) {
  TempDir dir;
  // A prebuilt file taken out of another image: 4 KiB data alignment.
  const Image source = Build(
      R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x4000", "alignment": 12, "files": [
      { "type": "DRIVER", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 77, "checksum": true, "dataAlignment": 4096 } ] } ] })");
  const FileInfo *f = source.file(kName1);
  ASSERT_NE(f, nullptr);
  // The slice takes the whole file, header included, because the header's attributes carry the
  // alignment the second build has to honour.
  const std::vector<uint8_t> ffs(source.bytes.begin() + f->offset,
                                 source.bytes.begin() + f->offset + f->size);
  fvimage::writeBinary(dir / "driver.ffs", ffs);
  // The entry for the prebuilt file gives only a path, resolved against the directory passed as
  // second argument. Its 4 KiB alignment can come only from the file's own attributes.
  const Image image = Build(
      R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x4000", "alignment": 12, "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 5 },
      { "ffs": "driver.ffs" } ] } ] })",
      dir.path());
  const FileInfo *g = image.file(kName1);
  ASSERT_NE(g, nullptr);
  // The volume starts at image offset 0, so the image offset can stand in for the offset within
  // the volume.
  EXPECT_EQ((g->offset + 24) % 4096, 0u);
  EXPECT_TRUE(std::equal(ffs.begin(), ffs.end(), image.bytes.begin() + g->offset));
  EXPECT_TRUE(fvimage::scan(image.bytes)[0].problems.empty());
}

TEST(BuildFile, GapAndRawEntriesShapeFreeSpace) {
  const Image image =
      Build(R"({ "size": "0x1000", "volumes": [ { "offset": 0, "length": "0x1000", "files": [
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8 },
      { "gap": 64 },
      { "type": "RAW", "name": "11111111-2222-4333-8444-555555555502", "bodySize": 8 },
      { "raw": "DEADBEEF" } ] } ] })");
  // Four entries yield two files: gap and raw entries move the write position but are not reported
  // as files.
  const auto &files = image.volumes[0].files;
  ASSERT_EQ(files.size(), 2u);
  // The first file ends at 72 + 32 = 104, and 104 + 64 = 168 is already a multiple of 8, so no
  // extra rounding hides in this sum.
  EXPECT_EQ(files[1].offset, files[0].offset + files[0].size + 64);
  EXPECT_EQ(image.bytes[files[1].offset + files[1].size], 0xDE);
  // A scan stops at the erased gap, as a PI file walk would, and says so.
  const auto scanned = fvimage::scan(image.bytes);
  ASSERT_EQ(scanned[0].files.size(), 1u);
  ASSERT_FALSE(scanned[0].problems.empty());
  EXPECT_NE(scanned[0].problems[0].find("free space"), std::string::npos);
}

// ---- ROM layout ----

struct Area {
  // Kept as one 64-bit number here; the descriptor stores it as separate low and high words.
  uint64_t address;
  uint32_t size, type, attributes;
};

std::vector<uint8_t> RomLayoutBody(const Image &image) {
  const FileInfo *f = image.file(testsupport::kRomLayoutFile);
  // ASSERT macros need a function that returns void, so a missing file is recorded with EXPECT and
  // an empty body is returned.
  EXPECT_NE(f, nullptr);
  if (f == nullptr) {
    return {};
  }
  EXPECT_EQ(f->type, EFI_FV_FILETYPE_RAW);
  // Skips only the 24-byte file header. The body therefore starts with the 20 bytes before the
  // layout block, which is why later offsets begin with 20.
  return std::vector<uint8_t>(image.bytes.begin() + f->offset + 24,
                              image.bytes.begin() + f->offset + f->size);
}

TEST(BuildRomLayout, BlockBytesAreExact) {
  const Image image = Build(R"({ "base": "0xEFE00000", "size": "0x40000",
    "volumes": [ { "id": "a", "offset": "0x10000", "length": "0x10000", "files": [] },
                 { "id": "boot", "offset": "0x20000", "length": "0x20000", "files": [ { "type": "ROM_LAYOUT" } ] } ],
    "romLayout": { "headerWord": "0xA5A50001", "areas": [
      { "volume": "boot", "type": 0, "attributes": "0x02" },
      { "volume": "a", "type": 0, "attributes": "0x24", "size": "0x8000" },
      { "offset": "0x0", "size": "0x10000", "type": 1, "attributes": "0x0" },
      { "address": "0xEFE80000", "addressHigh": 1, "size": "0x1000", "type": 0, "attributes": 2 } ] } })");
  const auto body = RomLayoutBody(image);
  std::vector<uint8_t> want(20, 0);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  put32(0x4C4D4F52);
  put32(0xA5A50001);
  put32(40);
  put32(4);
  const Area areas[] = {{0xEFE20000, 0x20000, 0, 2},
                        {0xEFE10000, 0x8000, 0, 0x24},
                        {0xEFE00000, 0x10000, 1, 0},
                        {0x1EFE80000ull, 0x1000, 0, 2}};
  for (const auto &a : areas) {
    want.insert(want.end(), 16, 0);
    put32(static_cast<uint32_t>(a.address));
    put32(static_cast<uint32_t>(a.address >> 32));
    put32(0);
    put32(a.size);
    put32(a.type);
    put32(a.attributes);
  }
  EXPECT_EQ(body, want);
  // The block starts 0x2C bytes into the file, as the module reads it.
  const FileInfo *f = image.file(testsupport::kRomLayoutFile);
  EXPECT_EQ(At<UINT32>(image, f->offset + testsupport::kRomLayoutBlockOffset),
            testsupport::kRomLayoutSignature);
}

TEST(BuildRomLayout, DescriptorSizeAndCountOverrides) {
  // The extra text is spliced in front of "areas" and has to end with a comma.
  auto make = [](const std::string &extra) {
    return Build(R"({ "base": "0xEFE00000", "size": "0x10000",
      "volumes": [ { "id": "boot", "offset": "0", "length": "0x10000", "files": [] } ],
      "romLayout": { "volume": "boot", )" +
                 extra + R"( "areas": [ { "volume": "boot", "type": 0, "attributes": 2 },
                                        { "address": "0x1234", "size": "0x10", "type": 7, "attributes": 9 } ] } })");
  };
  {
    // "volume" appends the file; 24-byte descriptors keep only the first 24
    // bytes of each area (the address, not the size).
    const auto body = RomLayoutBody(make(R"("descriptorSize": 24,)"));
    ASSERT_EQ(body.size(), 20u + 16 + 2 * 24);
    EXPECT_EQ(Load32(body, 20 + 8), 24u);
    // This reads the second area: 20 leading bytes, the 16-byte block header, one 24-byte
    // descriptor, then the low address word at 16.
    EXPECT_EQ(Load32(body, 20 + 16 + 24 + 16), 0x1234u);
  }
  {
    // 48-byte descriptors: the 40-byte area, then zeros.
    const auto body = RomLayoutBody(make(R"("descriptorSize": 48,)"));
    ASSERT_EQ(body.size(), 20u + 16 + 2 * 48);
    // Offset 0x20 of the second descriptor is its type, 7, which shows that the stride really is
    // 48.
    EXPECT_EQ(Load32(body, 20 + 16 + 48 + 0x20), 7u);
    EXPECT_TRUE(std::all_of(body.begin() + 20 + 16 + 40, body.begin() + 20 + 16 + 48,
                            [](uint8_t b) { return b == 0; }));
  }
  {
    // A count that promises more than is there.
    const auto body = RomLayoutBody(make(R"("areaCount": 200,)"));
    // Only the count word changes. The body still holds two 40-byte descriptors, so a reader that
    // trusts the count would run past the file.
    EXPECT_EQ(Load32(body, 20 + 12), 200u);
    EXPECT_EQ(body.size(), 20u + 16 + 2 * 40);
  }
}

// ---- blobs ----

TEST(BuildBlob, PlacesBytesAndListsTheirVolumes) {
  TempDir dir;
  // The source volume sits at 0x1000 and not at 0, so that the blob's sourceOffset matters.
  const Image fvSource =
      Build(R"({ "size": "0x3000", "volumes": [ { "offset": "0x1000", "length": "0x2000",
      "extHeader": { "fvName": "11111111-2222-4333-8444-5555555555FF" },
      "files": [ { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 50 } ] } ] })");
  fvimage::writeBinary(dir / "src.bin", fvSource.bytes);
  const Image image = Build(R"({ "base": "0xEFE00000", "size": "0x8000",
      "volumes": [ { "id": "boot", "offset": "0", "length": "0x2000", "files": [ { "type": "ROM_LAYOUT" } ] } ],
      "blobs": [ { "id": "pei", "offset": "0x4000", "file": "src.bin", "sourceOffset": "0x1000", "length": "0x2000" } ],
      "romLayout": { "areas": [ { "volume": "pei", "type": 0, "attributes": 2 } ] } })",
                            dir.path());
  EXPECT_TRUE(std::equal(fvSource.bytes.begin() + 0x1000, fvSource.bytes.end(),
                         image.bytes.begin() + 0x4000));
  // Erased around it.
  EXPECT_EQ(image.bytes[0x3FFF], 0xFF);
  EXPECT_EQ(image.bytes[0x6000], 0xFF);
  // The volume found inside the blob goes by the blob's id, not by the GUID in its extension
  // header, so the ROM layout can refer to it as "pei".
  const VolumeInfo *pei = image.volume("pei");
  ASSERT_NE(pei, nullptr);
  EXPECT_EQ(pei->offset, 0x4000u);
  ASSERT_EQ(pei->files.size(), 1u);
  // The file offset is relative to the whole image. 0x60 is the end of the extension header, 0x5C,
  // rounded up to 8.
  EXPECT_EQ(pei->files[0].offset, 0x4000u + 0x60);
  const auto body = RomLayoutBody(image);
  // The area takes its address and size from the blob's volume: 0xEFE00000 + 0x4000 and 0x2000.
  EXPECT_EQ(Load32(body, 20 + 16 + 0x10), 0xEFE04000u);
  EXPECT_EQ(Load32(body, 20 + 16 + 0x1C), 0x2000u);
}

TEST(BuildBlob, ImageEndingAt4GiBByDefault) {
  const Image image =
      Build(R"({ "volumes": [ { "offset": "0", "length": "0x1000", "files": [] } ] })");
  // Without "size" the image is just large enough for its volume, and without "base" it ends at 4
  // GiB: 0x100000000 - 0x1000 = 0xFFFFF000.
  EXPECT_EQ(image.bytes.size(), 0x1000u);
  EXPECT_EQ(image.base, 0xFFFFF000u);
}

// ---- overrides for malformed volumes ----

TEST(BuildOverrides, RawHeaderValuesReachTheBytesAndTheScanSeesThem) {
  struct Case {
    // Volume keys are spliced in before "files" and end with a comma; file keys follow "bodySize"
    // and start with one.
    const char *volumeKeys;
    const char *fileKeys;
    const char *problem; // substring of a scan problem; "" for none expected
  };
  // Each case breaks one rule. The two fvLength values differ on purpose: 0x9000 passes the 0x8000
  // image, while 0x2000 fits but disagrees with a block map for 0x4000. Attributes 0x10 claim
  // 128-byte alignment, yet the content starts at 0x48 + 24 = 0x60.
  const Case cases[] = {
      {R"("fvLength": "0x9000",)", "", "runs past the image end"},
      {R"("fvLength": "0x2000",)", "", "block map covers"},
      {R"("headerChecksum": "0x1234",)", "", "bad header checksum"},
      {R"("headerLength": "0x30",)", "", "implausible header"},
      {R"("extHeader": { "fvName": "11111111-2222-4333-8444-5555555555FF" }, "extHeaderSize": "0x7FFFFF",)",
       "", "extension header size"},
      {"", R"(, "size": "0x100000")", "runs past the FV end"},
      {"", R"(, "size": 4)", "less than its header"},
      {"", R"(, "headerChecksum": 1)", "bad header checksum"},
      {"", R"(, "checksum": true, "fileChecksum": 1)", "bad file checksum"},
      {"", R"(, "fileChecksum": 0)", "not 0xAA"},
      {"", R"(, "attributes": "0x10")", "not aligned"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.volumeKeys) + c.fileKeys);
    const Image image = Build(
        std::string(R"({ "size": "0x8000", "volumes": [ { "offset": 0, "length": "0x4000", )") +
        c.volumeKeys + R"( "files": [
        { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 40 )" +
        c.fileKeys + R"( } ] } ] })");
    const auto scanned = fvimage::scan(image.bytes);
    ASSERT_FALSE(scanned.empty());
    // One override can cause several complaints, so they are joined and the expected text may
    // appear in any of them.
    std::string all;
    for (const auto &p : scanned[0].problems) {
      all += p + "\n";
    }
    EXPECT_NE(all.find(c.problem), std::string::npos) << all;
  }
}

TEST(BuildOverrides, HeaderChecksumCoversAClaimedHeaderReachingIntoTheFiles) {
  // The claimed header runs from 0 to 0x100 and so takes in the start of the file at 0x48. Its
  // checksum can only be right if it is computed after the files are written.
  const Image image = Build(R"({ "size": "0x2000", "volumes": [ { "offset": 0, "length": "0x2000",
      "headerLength": "0x100", "files": [
        { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 500 } ] } ] })");
  EXPECT_EQ(FvHeader(image, image.volumes[0]).HeaderLength, 0x100);
  EXPECT_TRUE(fvimage::fvHeaderChecksumValid(image.bytes.data(), 0x100));
}

TEST(BuildVolume, EmptyVolumesAgreeWithTheScan) {
  const Image image = Build(R"({ "size": "0x2000", "volumes": [
      { "offset": 0, "length": "0x1000" },
      { "offset": "0x1000", "length": "0x1000", "extHeader": { "fvName": "11111111-2222-4333-8444-5555555555FF" } } ] })");
  // The volumes have no "files" key at all, which must behave like an empty list.
  const auto scanned = fvimage::scan(image.bytes);
  ASSERT_EQ(scanned.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(scanned[i].problems.empty());
    EXPECT_TRUE(scanned[i].files.empty());
    EXPECT_EQ(scanned[i].usedSize, image.volumes[i].usedSize);
  }
  EXPECT_EQ(image.volumes[0].usedSize, 0x48u);
  // The used size ends with the extension header, at 0x5C, and is not rounded up to where a first
  // file would start.
  EXPECT_EQ(image.volumes[1].usedSize, 0x48u + 20);
  // A scan sees no description ids, so it names the volume by the GUID in its extension header.
  EXPECT_EQ(scanned[1].id, "11111111-2222-4333-8444-5555555555FF");
}

TEST(BuildOverrides, SignatureAndSizeAreStoredAsGiven) {
  const Image image = Build(
      R"({ "size": "0x2000", "volumes": [ { "offset": 0, "length": "0x2000", "signature": "_FVX",
      "files": [ { "type": "RAW", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 8, "size": "0x123456" } ] } ] })");
  // The signature lies at 0x28, after the 16-byte zero vector, the 16-byte GUID and the 8-byte
  // length.
  EXPECT_EQ(std::memcmp(image.bytes.data() + 0x28, "_FVX", 4), 0);
  EXPECT_TRUE(fvimage::fvHeaderChecksumValid(image.bytes.data(), 0x48));
  const auto h = At<EFI_FFS_FILE_HEADER>(image, 0x48);
  // The file really takes up 24 + 8 = 32 bytes; the override only changes the 24-bit size field,
  // and the header checksum is computed over the changed value.
  EXPECT_EQ(PiSize24(h.Size), 0x123456u);
  EXPECT_TRUE(fvimage::ffsHeaderChecksumValid(h)); // only the size is off
  EXPECT_TRUE(fvimage::scan(image.bytes).empty()); // no "_FVH": no volume
}

// ---- description errors ----

TEST(BuildErrors, BadDescriptionsNameTheOffendingKey) {
  struct Case {
    const char *json;
    const char *message;
  };
  // Each case is one file entry placed between this prefix and the closing text, so messages speak
  // of files[0] in the volume with id v.
  const std::string vol =
      R"({ "size": "0x4000", "volumes": [ { "id": "v", "offset": 0, "length": "0x2000", "files": [ )";
  const std::string end = " ] } ] }";
  // The sizes are chosen against the volume length 0x2000, or 8192: a body of 9000 bytes and a gap
  // of 0x5000 both overrun it. The "bodysize" case shows that keys are case-sensitive and that
  // unknown ones are refused.
  const Case cases[] = {
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": 9000 })",
       "does not fit volume 'v'"},
      {R"({ "type": "PEIMX", "name": "11111111-2222-4333-8444-555555555501" })",
       "unknown file type 'PEIMX'"},
      {R"({ "type": "PEIM", "name": "1111-2222" })", "files[0].name: '1111-2222' is not a GUID"},
      {R"({ "type": "PEIM", "bodySize": 4 })", "'name' is required"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": "12x" })",
       "files[0].bodySize: '12x' is not a number"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodySize": -1 })",
       "must not be negative"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "bodysize": 4 })",
       "unknown key 'bodysize'"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "dataAlignment": 48 })",
       "dataAlignment: data alignment 48 is not a power of two"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "state": "gone" })",
       "'gone' is not one of"},
      {R"({ "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "body": "ABC" })",
       "odd number of digits"},
      {R"({ "type": "ROM_LAYOUT" })", "needs a top-level 'romLayout'"},
      {R"({ "ffs": "no/such/file.ffs" })", "cannot open"},
      {R"({ "name": "11111111-2222-4333-8444-555555555501" })",
       "needs 'type', 'ffs', 'gap' or 'raw'"},
      {R"({ "gap": "0x5000" })", "runs past the end of volume 'v'"},
  };
  for (const auto &c : cases) {
    try {
      (void)Build(vol + c.json + end);
      // EXPECT_THROW would check only the type. The explicit try block lets the message be
      // examined, and this line reports a description that was wrongly accepted.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.json << " gave: " << e.what();
      // Besides the cause, the message must locate the error by volume index and id.
      EXPECT_NE(std::string(e.what()).find("volumes[0] 'v'"), std::string::npos) << e.what();
    }
  }
}

TEST(BuildErrors, BadLayoutsAreRefused) {
  struct Case {
    const char *json;
    const char *message;
  };
  const Case cases[] = {
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1800" } ] })",
       "not a non-zero multiple of 4 KiB"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": "0x3000", "length": "0x2000" } ] })",
       "outside the image"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x2000" }, { "offset": "0x1000", "length": "0x1000" } ] })",
       "overlaps volumes[0]"},
      {R"({ "size": "0x4000", "volumes": [ { "id": "x", "offset": 0, "length": "0x1000" }, { "id": "x", "offset": "0x1000", "length": "0x1000" } ] })",
       "duplicate id 'x'"},
      {R"({ "size": "0x20000", "volumes": [ { "offset": "0x1000", "length": "0x1000", "alignment": 16 } ] })",
       "not aligned to the volume alignment 2^16"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1000", "alignment": 4, "files": [
          { "type": "PEIM", "name": "11111111-2222-4333-8444-555555555501", "dataAlignment": 128 } ] } ] })",
       "exceeds the alignment 0x10 of volume"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1000" } ], "romLayout": { "areas": [ { "volume": "nope" } ] } })",
       "no volume or blob FV with id 'nope'"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1000" } ], "romLayout": { "areas": [ { "type": 0 } ] } })",
       "needs 'volume', or 'address' or 'offset' with 'size'"},
      {R"({ "size": "0x4000", "volumes": [ { "id": "v", "offset": 0, "length": "0x1000" } ], "romLayout": { "areas": [ { "volume": "v", "offset": 0 } ] } })",
       "give one of 'volume', 'address' and 'offset'"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1000" } ], "romLayout": { "areas": [ { "offset": "0x1000" } ] } })",
       "'offset' needs 'size'"},
      {R"({ "base": "0xFFFFF000", "size": "0x2000" })", "runs past 4 GiB"},
      {R"({ "size": "0x4000", "blobs": [ { "offset": 0, "file": "missing.bin" } ] })",
       "blobs[0].file: cannot open"},
      {R"({ "size": "0x4000", "volume": [] })", "unknown key 'volume'"},
      {R"({ "size": "0x4000", "volumes": { } })", "volumes: must be an array"},
      {R"({ "size": "0x4000", "volumes": [ { "offset": 0, "length": "0x1000", "erasePolarity": 2 } ] })",
       "erasePolarity: 0x2 exceeds 0x1"},
  };
  for (const auto &c : cases) {
    try {
      (void)Build(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.json << " gave: " << e.what();
    }
  }
}

TEST(BuildErrors, BuildFileNamesTheDescription) {
  TempDir dir;
  { std::ofstream(dir / "bad.json") << "{ \"size\": "; }
  // A JSON syntax error must arrive as std::runtime_error with the file's name in its text; an
  // exception of an unrelated type would escape the handler and fail the test.
  try {
    (void)fvimage::buildFile(dir / "bad.json");
    ADD_FAILURE() << "accepted truncated JSON";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
  }
}

} // namespace
