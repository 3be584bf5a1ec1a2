// File-by-file copies of real firmware volumes: OVMF's IA32 PEI FV (an
// extension header inside a pad file, 15 PEIMs, 16 pad files) and its SEC FV
// (the SEC core, a large pad, the reset-vector file at the top). Each is
// placed at the top of a simulated flash and copied through the copy pass.
#include "copy/CopyRig.h"
#include "support/OvmfVolumes.h"

#include <algorithm>
#include <cstring>

namespace copytest {
namespace {

constexpr uint32_t kHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kFlashTop = 0xF0000000u;

uint32_t Align8(uint32_t V) { return (V + 7) & ~7u; }

struct OvmfRig {
  std::vector<uint8_t> Fv;
  std::unique_ptr<sim::Machine> Machine;
  sim::Boot *Boot = nullptr;
  HOB_ROM_IMAGE *Record = nullptr;
  fvimage::VolumeInfo Flash;

  OvmfRig(std::vector<uint8_t> Volume, unsigned DispatchedPeims) : Fv(std::move(Volume)) {
    std::vector<fvimage::VolumeInfo> Found = fvimage::scan(Fv);
    EXPECT_EQ(Found.size(), 1u);
    Flash = Found.at(0);
    EXPECT_TRUE(Flash.problems.empty());
    sim::MachineConfig Config;
    Config.flashBase = kFlashTop - (uint32_t)Fv.size();
    Config.flash = Fv;
    Machine = std::make_unique<sim::Machine>(Config);
    sim::BootOptions Options;
    for (const fvimage::FileInfo &F : Flash.files) {
      if (F.type == EFI_FV_FILETYPE_PEIM && Options.dispatchedPeims.size() < DispatchedPeims) {
        Options.dispatchedPeims.push_back(F.name);
      }
    }
    Boot = &Machine->startBoot(Options);
    Record = &Boot->memory().at<HOB_ROM_IMAGE>(Boot->allocateTemp(sizeof(HOB_ROM_IMAGE)));
    Record->FvCount = 1;
    Record->Fv[0] = {Base(), (UINT32)Fv.size(), Flash.usedSize, 0, 0, 0, 1};
  }
  uint32_t Base() const { return kFlashTop - (uint32_t)Fv.size(); }
  const ROM_IMAGE_FV_ENTRY &Entry() const { return Record->Fv[0]; }
  std::vector<uint8_t> Ram(uint32_t Offset, uint32_t Length) {
    return Boot->memory().readBytes(Entry().RamBase + Offset, Length);
  }
  std::vector<uint8_t> Rom(uint32_t Offset, uint32_t Length) const {
    return {Fv.begin() + Offset, Fv.begin() + Offset + Length};
  }
  void CopyFirstPass() {
    ASSERT_EQ(AllocateFvBuffers(Record, Boot->services()), EFI_SUCCESS);
    Boot->memory().fill(Entry().RamBase, Entry().FvSize, kSentinel);
    CopyFvs(Boot->services(), Record, COPY_PASS_FILE_BY_FILE);
    ASSERT_EQ(Entry().Copied, 1);
    ::testing::Test::RecordProperty("FvSize", (int)Entry().FvSize);
    ::testing::Test::RecordProperty("FlashBytesCopied", (int)Boot->flashBytesCopied());
    ::testing::Test::RecordProperty("CopyMemCalls", (int)Boot->serviceCalls(sim::Service::CopyMem));
    EXPECT_EQ(Boot->flashBytesCopied(), FileByFileFlashBytes());
  }
  // What a file-by-file copy takes from flash, from the image alone: the
  // header span, what lies between its aligned end and the first file, then
  // per file its occupied span (up to the end of the used part, past which
  // nothing is read) when copied whole, else its header; a pad gives its
  // header.
  uint64_t FileByFileFlashBytes() const {
    uint32_t Span = Flash.headerLength;
    if (Flash.extHeaderOffset != 0) {
      uint32_t ExtSize;
      std::memcpy(&ExtSize, Fv.data() + Flash.extHeaderOffset + 16, 4);
      Span = Flash.extHeaderOffset + ExtSize;
    }
    uint64_t Bytes = Span + (Flash.files.at(0).offset - Align8(Span));
    const auto &Dispatched = Boot->options().dispatchedPeims;
    for (const fvimage::FileInfo &F : Flash.files) {
      bool Whole = F.type == EFI_FV_FILETYPE_RAW || F.type == EFI_FV_FILETYPE_FREEFORM ||
                   F.type == EFI_FV_FILETYPE_PEI_CORE ||
                   (F.type == EFI_FV_FILETYPE_PEIM &&
                    std::none_of(Dispatched.begin(), Dispatched.end(),
                                 [&F](const EFI_GUID &G) { return fvimage::sameGuid(G, F.name); }));
      Bytes += Whole && !F.pad ? std::min<uint32_t>(Align8(F.size), Entry().UsedSize - F.offset)
                               : kHeader;
    }
    return Bytes;
  }
  // Every file of the flash FV, pads included, has its header at its flash
  // offset in RAM, and an FFS walk of the RAM copy meets the same files.
  void ExpectSameLayout() {
    std::vector<fvimage::VolumeInfo> InRam = fvimage::scan(Ram(0, Entry().FvSize));
    ASSERT_EQ(InRam.size(), 1u);
    EXPECT_TRUE(InRam[0].problems.empty());
    ASSERT_EQ(InRam[0].files.size(), Flash.files.size());
    for (size_t I = 0; I < Flash.files.size(); I++) {
      const fvimage::FileInfo &F = Flash.files[I];
      SCOPED_TRACE(fvimage::fileTypeName(F.type) + " at " + Hex(F.offset));
      EXPECT_EQ(InRam[0].files[I].offset, F.offset);
      EXPECT_EQ(InRam[0].files[I].size, F.size);
      EXPECT_EQ(InRam[0].files[I].type, F.type);
      EXPECT_TRUE(sameGuid(InRam[0].files[I].name, F.name));
      ASSERT_EQ(F.attributes & FFS_ATTRIB_CHECKSUM, 0) << "no fix-up expected in these FVs";
      EXPECT_EQ(Ram(F.offset, kHeader), Rom(F.offset, kHeader)) << "intact header";
    }
  }
  static bool sameGuid(const EFI_GUID &A, const EFI_GUID &B) { return fvimage::sameGuid(A, B); }
};

TEST(OvmfPeiFv, FileByFileCopyKeepsEveryFileAtItsFlashOffset) {
  OVMF_OR_SKIP();
  OvmfRig R(ovmf::load().pei, 3);
  const auto &Files = R.Flash.files;
  auto Count = [&Files](uint8_t Type) {
    return std::count_if(Files.begin(), Files.end(),
                         [Type](const fvimage::FileInfo &F) { return F.type == Type; });
  };
  // The walk starts after the extension header; the pad that holds it sits
  // at HeaderLength, the sixteenth pad file.
  ASSERT_EQ(Count(EFI_FV_FILETYPE_PEIM), 15);
  ASSERT_EQ(Count(EFI_FV_FILETYPE_FFS_PAD), 15);
  EFI_FFS_FILE_HEADER ExtPad;
  std::memcpy(&ExtPad, R.Fv.data() + R.Flash.headerLength, sizeof ExtPad);
  ASSERT_EQ(ExtPad.Type, EFI_FV_FILETYPE_FFS_PAD);
  ASSERT_EQ(R.Flash.extHeaderOffset, R.Flash.headerLength + kHeader);
  ASSERT_LE(R.Flash.extHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER),
            R.Flash.headerLength + PiSize24(ExtPad.Size));
  ASSERT_EQ(Files[0].offset, Align8(R.Flash.headerLength + PiSize24(ExtPad.Size)));

  R.CopyFirstPass();
  R.ExpectSameLayout();
  EXPECT_EQ(R.Ram(0, Files[0].offset), R.Rom(0, Files[0].offset))
      << "FV header, the pad around the extension header, the extension header";
  unsigned HeaderOnly = 0;
  for (const fvimage::FileInfo &F : Files) {
    SCOPED_TRACE(Hex(F.offset));
    bool Dispatched = std::any_of(R.Boot->options().dispatchedPeims.begin(),
                                  R.Boot->options().dispatchedPeims.end(),
                                  [&F](const EFI_GUID &G) { return fvimage::sameGuid(G, F.name); });
    uint32_t Rest = Align8(F.size) - kHeader;
    if (F.pad || Dispatched) {
      HeaderOnly += Dispatched;
      EXPECT_TRUE(AllBytesAre(R.Ram(F.offset + kHeader, Rest), 0xFF)) << "body erased";
    } else {
      EXPECT_EQ(R.Ram(F.offset + kHeader, Rest), R.Rom(F.offset + kHeader, Rest)) << "whole";
    }
  }
  EXPECT_EQ(HeaderOnly, 3u);
  EXPECT_TRUE(AllBytesAre(R.Ram(R.Entry().UsedSize, R.Entry().FvSize - R.Entry().UsedSize), 0xFF));
}

// A plain cursor walk would put the reset-vector file right after the SEC
// core, 0x30B50 bytes below its place.
TEST(OvmfSecFv, ResetVectorFileStaysAtTheTop) {
  OVMF_OR_SKIP();
  OvmfRig R(ovmf::load().sec, 0);
  const auto &Files = R.Flash.files;
  auto Sec = std::find_if(Files.begin(), Files.end(), [](const fvimage::FileInfo &F) {
    return F.type == EFI_FV_FILETYPE_SECURITY_CORE;
  });
  ASSERT_NE(Sec, Files.end());
  ASSERT_TRUE((Sec + 1)->pad);
  const fvimage::FileInfo &Top = Files.back();
  ASSERT_EQ(Top.type, EFI_FV_FILETYPE_RAW);
  ASSERT_EQ(Align8((Sec + 1)->size), 0x30B50u);
  ASSERT_EQ(Top.offset, Sec->offset + Align8(Sec->size) + 0x30B50u);

  R.CopyFirstPass();
  R.ExpectSameLayout();
  EXPECT_EQ(R.Ram(Top.offset, Align8(Top.size)), R.Rom(Top.offset, Align8(Top.size)));
  EXPECT_EQ(R.Ram(R.Entry().FvSize - 16, 16), R.Rom(R.Entry().FvSize - 16, 16))
      << "the reset vector, last 16 bytes below the top";
  EXPECT_TRUE(AllBytesAre(R.Ram(Sec->offset + kHeader, Align8(Sec->size) - kHeader), 0xFF))
      << "SEC core: header only, its body erased";
}

// Copied whole, an FV costs its used size in flash reads and not a byte more:
// the rest of the buffer is filled, not read.
TEST(OvmfVolumes, WholeCopyReadsTheUsedSizeFromFlash) {
  OVMF_OR_SKIP();
  for (bool Sec : {false, true}) {
    SCOPED_TRACE(Sec ? "SEC FV" : "PEI FV");
    OvmfRig R(Sec ? ovmf::load().sec : ovmf::load().pei, 0);
    R.Record->Fv[0].CopyMode = 0;
    R.Record->Fv[0].UsedSize = R.Flash.usedSize;
    ASSERT_EQ(R.Flash.usedSize < R.Fv.size(), !Sec) << "the PEI FV ends in free space";
    ASSERT_EQ(AllocateFvBuffers(R.Record, R.Boot->services()), EFI_SUCCESS);
    CopyFvs(R.Boot->services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
    EXPECT_EQ(R.Boot->flashBytesCopied(), R.Flash.usedSize);
    EXPECT_EQ(R.Ram(0, R.Flash.usedSize), R.Rom(0, R.Flash.usedSize));
    EXPECT_TRUE(
        AllBytesAre(R.Ram(R.Flash.usedSize, (uint32_t)R.Fv.size() - R.Flash.usedSize), 0xFF));
  }
}

} // namespace
} // namespace copytest
