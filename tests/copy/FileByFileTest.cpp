// CopyFvFileByFile: what each file type gets, the checksum fix-up, pad
// headers, files the enumeration passes over, and the bounds of the buffer.
#include "copy/CopyRig.h"
#include "module/record/RomImageBook.h"

#include <cstring>

namespace copytest {
namespace {

constexpr uint32_t kHeader = sizeof(EFI_FFS_FILE_HEADER);

uint32_t Align8(uint32_t V) { return (V + 7) & ~7u; }

// One FV "fv" at the start of flash, its RAM buffer filled with the sentinel
// and one page of sentinel right after it.
struct FbfRig : Rig {
  uint32_t Ram = 0;
  explicit FbfRig(json Files, const sim::BootOptions &Options = {}, json Extra = json::object(),
                  uint32_t Length = 0x10000)
      : Rig(Flash({Merge(Volume("fv", 0x0, Length, std::move(Files)), Extra)}), Options) {
    Ram = AllocateFilled(Length + EFI_PAGE_SIZE);
    ROM_IMAGE_FV_ENTRY &Entry = AddFv("fv", 1);
    Entry.RamBase = Ram;
    Entry.Copied = 1; // as the copy pass leaves it
  }
  static json Merge(json V, const json &Extra) {
    V.update(Extra);
    return V;
  }
  bool Copy() { return CopyFvFileByFile(0, Record, Services()) != FALSE; }
  const ROM_IMAGE_FV_ENTRY &Entry() const { return Record->Fv[0]; }
  std::vector<uint8_t> RamAt(uint32_t Offset, uint32_t Length) {
    return RamBytes(Ram + Offset, Length);
  }
  std::vector<uint8_t> FlashAt(uint32_t Offset, uint32_t Length) const {
    return FlashBytes(Entry().FvBase + Offset, Length);
  }
  EFI_FFS_FILE_HEADER RamHeader(uint32_t Offset) {
    return Mem().read<EFI_FFS_FILE_HEADER>(Ram + Offset);
  }
  EFI_FFS_FILE_HEADER FlashHeader(uint32_t Offset) const {
    EFI_FFS_FILE_HEADER H;
    std::memcpy(&H, Platform.image.bytes.data() + (Entry().FvBase - Platform.image.base) + Offset,
                sizeof H);
    return H;
  }
  const fvimage::FileInfo &Info(unsigned Name) const {
    return *Platform.image.file(fvimage::parseGuid(Guid(Name)));
  }
  uint32_t Offset(unsigned Name) const { return Info(Name).offset - Vol("fv").offset; }
  uint32_t Occupied(unsigned Name) const { return Align8(Info(Name).size); }
  // The file's whole span as in flash.
  bool CopiedWhole(unsigned Name) {
    return RamAt(Offset(Name), Occupied(Name)) == FlashAt(Offset(Name), Occupied(Name));
  }
  // Its header as in flash, the rest of its span erased.
  bool CopiedHeaderOnly(unsigned Name) {
    return RamAt(Offset(Name), kHeader) == FlashAt(Offset(Name), kHeader) &&
           AllBytesAre(RamAt(Offset(Name) + kHeader, Occupied(Name) - kHeader), 0xFF);
  }
  bool BufferEndUntouched() { return AllBytesAre(RamAt(Entry().FvSize, EFI_PAGE_SIZE), kSentinel); }
};

json Named(const std::string &Type, unsigned Name, uint32_t BodySize, json Extra) {
  json F = File(Type, Name, BodySize);
  F.update(Extra);
  return F;
}

sim::BootOptions Dispatched(std::initializer_list<unsigned> Names) {
  sim::BootOptions Options;
  for (unsigned N : Names) {
    Options.dispatchedPeims.push_back(fvimage::parseGuid(Guid(N)));
  }
  return Options;
}

// Only the SEC core and the PEIMs the core lists as dispatched become their
// header: every file a later phase may load again is copied whole, the
// combined PEIM/driver even when the core lists it as dispatched.
TEST(CopyFvFileByFile, BytesCopiedPerFileType) {
  struct Case {
    const char *Type;
    bool Dispatched;
    bool Whole;
  };
  const Case Cases[] = {
      {"RAW", false, true},
      {"FREEFORM", false, true},
      {"SEC_CORE", false, false},
      {"PEI_CORE", false, true},
      {"DXE_CORE", false, true},
      {"PEIM", false, true},
      {"PEIM", true, false},
      {"DRIVER", false, true},
      {"COMBINED_PEIM_DRIVER", false, true},
      {"COMBINED_PEIM_DRIVER", true, true},
      {"APPLICATION", false, true},
      {"MM", false, true},
      {"FV_IMAGE", false, true},
      {"COMBINED_MM_DXE", false, true},
      {"MM_CORE", false, true},
      {"MM_STANDALONE", false, true},
      {"MM_CORE_STANDALONE", false, true},
      {"0xC0", false, true}, // OEM
      {"0xE0", false, true}, // debug
      {"0x10", false, true}, // a type PI does not define
  };
  json Files = json::array();
  std::vector<unsigned> Dispatched;
  unsigned Name = 1;
  for (const Case &C : Cases) {
    // Size 4 short of a multiple of 8, with the file checksum: the gap
    // bytes come from flash and only a header copy is fixed up.
    Files.push_back(Named(C.Type, Name, 0x104, {{"checksum", true}}));
    if (C.Dispatched) {
      Dispatched.push_back(Name);
    }
    Name++;
  }
  Files.push_back(File("RAW", 99, 0x40)); // the last file's tail is the copy pass's
  sim::BootOptions Options;
  for (unsigned N : Dispatched) {
    Options.dispatchedPeims.push_back(fvimage::parseGuid(Guid(N)));
  }
  FbfRig R(Files, Options);
  ASSERT_EQ(R.Info(1).size % 8, 4u);
  EXPECT_TRUE(R.Copy());
  Name = 1;
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Type) + (C.Dispatched ? ", dispatched" : ""));
    if (C.Whole) {
      EXPECT_TRUE(R.CopiedWhole(Name)) << "occupied span, gap bytes from flash included";
    } else {
      EXPECT_EQ(R.RamHeader(R.Offset(Name)).IntegrityCheck.Checksum.File, FFS_FIXED_CHECKSUM);
      EXPECT_TRUE(AllBytesAre(R.RamAt(R.Offset(Name) + kHeader, R.Occupied(Name) - kHeader), 0xFF));
    }
    Name++;
  }
  EXPECT_TRUE(R.BufferEndUntouched());
}

// Dispatched PEIMs and the SEC core shrink to a header that stays valid: with
// FFS_ATTRIB_CHECKSUM it is rewritten, without it is copied as it is.
TEST(CopyFvFileByFile, HeaderOnlyChecksumFixUp) {
  FbfRig R(json::array({Named("SEC_CORE", 1, 0x200, {{"checksum", true}}),
                        Named("PEIM", 2, 0x300, {{"checksum", true}}), File("PEIM", 3, 0x300),
                        Named("PEIM", 4, 0x300, {{"checksum", true}})}),
           Dispatched({2, 3}));
  EXPECT_TRUE(R.Copy());
  for (unsigned Name : {1u, 2u}) {
    SCOPED_TRACE(Name);
    EFI_FFS_FILE_HEADER Flash = R.FlashHeader(R.Offset(Name));
    EFI_FFS_FILE_HEADER Ram = R.RamHeader(R.Offset(Name));
    ASSERT_NE(Flash.Attributes & FFS_ATTRIB_CHECKSUM, 0);
    EXPECT_EQ(Ram.Attributes, Flash.Attributes & ~FFS_ATTRIB_CHECKSUM);
    EXPECT_EQ(Ram.IntegrityCheck.Checksum.Header,
              (UINT8)(Flash.IntegrityCheck.Checksum.Header + 0x40));
    EXPECT_EQ(Ram.IntegrityCheck.Checksum.File, FFS_FIXED_CHECKSUM);
    EXPECT_TRUE(fvimage::ffsHeaderChecksumValid(Ram)) << "header sum still 0";
    Ram.Attributes = Flash.Attributes;
    Ram.IntegrityCheck = Flash.IntegrityCheck;
    EXPECT_EQ(std::memcmp(&Ram, &Flash, kHeader), 0) << "nothing else changes";
    EXPECT_TRUE(AllBytesAre(R.RamAt(R.Offset(Name) + kHeader, R.Occupied(Name) - kHeader), 0xFF))
        << "the body is erased, whatever the buffer held";
  }
  EXPECT_TRUE(R.CopiedHeaderOnly(3)) << "dispatched, no checksum attribute: as in flash";
  // The last file: whole up to UsedSize, its alignment tail past it not read.
  EXPECT_EQ(R.RamAt(R.Offset(4), R.Info(4).size), R.FlashAt(R.Offset(4), R.Info(4).size))
      << "not dispatched: whole and unchanged";
}

// With a save page, the copy lists in the page's book the PEIMs it reduced to
// their header, by offset in flash order: not the SEC core, not the other
// types, not a PEIM copied whole. A fault of the walk leaves the FV in flash.
TEST(CopyFvFileByFile, ReducedPeimsGoIntoTheBook) {
  FbfRig R(json::array({File("SEC_CORE", 1, 0x200), File("PEIM", 2, 0x300), File("PEIM", 3, 0x300),
                        File("DRIVER", 4, 0x100), File("PEIM", 5, 0x300), File("PEIM", 6, 0x80)}),
           Dispatched({2, 5, 6}));
  const uint32_t Page = R.AllocateFilled(EFI_PAGE_SIZE, 0xA5);
  R.Record->SaveAddress = Page;
  EXPECT_TRUE(R.Copy());
  const auto Book = R.Mem().read<ROM_IMAGE_BOOK>(Page + ROM_IMAGE_BOOK_OFFSET);
  const ROM_IMAGE_BOOK_FV_ENTRY &Entry = Book.Fv[0];
  EXPECT_EQ(Entry.FvBase, R.Entry().FvBase);
  ASSERT_EQ(Entry.ReducedCount, 3);
  EXPECT_EQ(Entry.Reduced[0], R.Offset(2));
  EXPECT_EQ(Entry.Reduced[1], R.Offset(5));
  EXPECT_EQ(Entry.Reduced[2], R.Offset(6));
  EXPECT_EQ(Entry.Reduced[3], 0u);
  EXPECT_EQ(Entry.Flags, 0);
  EXPECT_EQ(Book.Signature, 0xA5A5A5A5u) << "the header is the save's, with the record";
  EXPECT_TRUE(AllBytesAre(R.RamBytes(Page, sizeof(HOB_ROM_IMAGE)), 0xA5));

  // A device error in mid-walk: the FV stays in flash, whatever was written.
  for (unsigned Call : {1u, 3u}) {
    SCOPED_TRACE(Call);
    sim::BootOptions Options = Dispatched({2, 5, 6});
    Options.faults = {{sim::Service::FfsFindNextFile, Call, EFI_DEVICE_ERROR}};
    R.StartBoot(Options);
    ROM_IMAGE_FV_ENTRY &Fresh = R.AddFv("fv", 1);
    Fresh.RamBase = R.Ram;
    Fresh.Copied = 1;
    EXPECT_FALSE(R.Copy()) << "left in flash";
  }
}

// 0xFF follows the header span; a first file at the span's end overwrites
// it, one at the next multiple of 8 leaves the 4 bytes in between erased.
TEST(CopyFvFileByFile, HeaderSpanAndTheFillAfterIt) {
  {
    FbfRig R(json::array({File("RAW", 1, 0x40)}));
    ASSERT_EQ(R.Vol("fv").extHeaderOffset, 0u);
    ASSERT_EQ(R.Offset(1), R.Vol("fv").headerLength);
    EXPECT_TRUE(R.Copy());
    EXPECT_EQ(R.RamAt(0, R.Vol("fv").headerLength), R.FlashAt(0, R.Vol("fv").headerLength));
    EXPECT_TRUE(R.CopiedWhole(1));
  }
  {
    FbfRig R(json::array({File("RAW", 1, 0x40)}), {}, {{"extHeader", {{"fvName", Guid(0x77)}}}});
    const uint32_t Span = R.Vol("fv").extHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
    ASSERT_EQ(Span % 8, 4u);
    ASSERT_EQ(R.Offset(1), Span + 4);
    EXPECT_TRUE(R.Copy());
    EXPECT_EQ(R.RamAt(0, Span), R.FlashAt(0, Span));
    EXPECT_TRUE(AllBytesAre(R.RamAt(Span, 4), 0xFF));
    EXPECT_TRUE(R.CopiedWhole(1));
  }
}

// The used part of an FV without files is its header aligned to 8: the
// header, then 0xFF up to UsedSize; the free space is the copy pass's.
TEST(CopyFvFileByFile, EmptyFvGetsHeaderAndFillOnly) {
  FbfRig R(json::array(), {}, {{"extHeader", {{"fvName", Guid(0x77)}}}});
  const uint32_t Span = R.Vol("fv").extHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  R.Record->Fv[0].UsedSize = Align8(Span);
  ASSERT_NE(Span % 8, 0u);
  EXPECT_TRUE(R.Copy()) << "the end of an empty FV";
  EXPECT_EQ(R.RamAt(0, Span), R.FlashAt(0, Span));
  EXPECT_TRUE(AllBytesAre(R.RamAt(Span, Align8(Span) - Span), 0xFF));
  EXPECT_TRUE(AllBytesAre(R.RamAt(Align8(Span), R.Entry().FvSize - Align8(Span)), kSentinel));
}

// A pad directly after a copied file: its header, its body erased, and the
// next file at its flash offset. The same after a header-only file, and after
// a pad of an odd size, whose alignment tail is erased with its body.
TEST(CopyFvFileByFile, PadAfterAFileKeepsTheNextOffset) {
  FbfRig R(json::array({File("RAW", 1, 0x100),
                        {{"type", "PAD"}, {"bodySize", 0x1F8}},
                        File("PEIM", 2, 0x100),
                        {{"type", "PAD"}, {"bodySize", 0x40}},
                        File("RAW", 3, 0x80),
                        {{"type", "PAD"}, {"bodySize", 0x43}},
                        File("RAW", 4, 0x80)}),
           Dispatched({2}));
  EXPECT_TRUE(R.Copy());
  const auto &Files = R.Vol("fv").files;
  ASSERT_EQ(Files.size(), 7u);
  ASSERT_EQ(Files[5].size % 8, 3u);
  for (const fvimage::FileInfo &Pad : {Files[1], Files[3], Files[5]}) {
    ASSERT_TRUE(Pad.pad);
    uint32_t At = Pad.offset - R.Vol("fv").offset;
    EXPECT_EQ(R.RamAt(At, kHeader), R.FlashAt(At, kHeader));
    EXPECT_TRUE(AllBytesAre(R.RamAt(At + kHeader, Align8(Pad.size) - kHeader), 0xFF));
  }
  EXPECT_TRUE(R.CopiedWhole(1));
  EXPECT_TRUE(R.CopiedHeaderOnly(2));
  EXPECT_TRUE(R.CopiedWhole(3));
  EXPECT_TRUE(R.CopiedWhole(4));
}

// Layouts a plain cursor walk gets wrong: a pad first, a pad after a pad, a
// deleted file, the pad after the SEC core. Every file and every header still
// lands at its flash offset; bodies of files passed over are erased.
TEST(CopyFvFileByFile, FilesThePassesOverKeepTheirOffsets) {
  FbfRig R(json::array({{{"type", "PAD"}, {"bodySize", 0x88}},
                        File("SEC_CORE", 1, 0x300),
                        {{"type", "PAD"}, {"bodySize", 0x1000}},
                        File("PEIM", 2, 0x200),
                        {{"type", "PAD"}, {"bodySize", 0x30}},
                        {{"type", "PAD"}, {"bodySize", 0x48}},
                        File("RAW", 3, 0x40),
                        Named("FREEFORM", 4, 0x140, {{"state", "deleted"}}),
                        {{"type", "PAD"}, {"bodySize", 0x18}},
                        File("RAW", 5, 0x20)}));
  EXPECT_TRUE(R.Copy());
  for (const fvimage::FileInfo &F : R.Vol("fv").files) {
    SCOPED_TRACE(F.offset);
    uint32_t At = F.offset - R.Vol("fv").offset;
    EXPECT_EQ(R.RamAt(At, kHeader), R.FlashAt(At, kHeader)) << "header at its flash offset";
    bool Whole = F.type == EFI_FV_FILETYPE_RAW || F.type == EFI_FV_FILETYPE_PEIM;
    std::vector<uint8_t> Body = R.RamAt(At + kHeader, Align8(F.size) - kHeader);
    if (Whole) {
      EXPECT_EQ(Body, R.FlashAt(At + kHeader, Align8(F.size) - kHeader));
    } else {
      EXPECT_TRUE(AllBytesAre(Body, 0xFF)) << "body erased";
    }
  }
}

// A gap whose first header cannot be followed (here a file under
// construction, Size 0, that the foundation steps over by its header) is
// copied as it stands up to the next returned file.
TEST(CopyFvFileByFile, UnusableHeaderInAGapCopiesTheGapAsItStands) {
  FbfRig R(json::array({File("RAW", 1, 0x40),
                        Named("RAW", 2, 0, {{"state", "construction"}, {"size", 0}}),
                        Named("FREEFORM", 3, 0x80, {{"state", "deleted"}}), File("RAW", 4, 0x40)}));
  ASSERT_EQ(R.Offset(3), R.Offset(2) + kHeader);
  EXPECT_TRUE(R.Copy());
  EXPECT_TRUE(R.CopiedWhole(1));
  EXPECT_TRUE(R.CopiedWhole(4));
  const uint32_t From = R.Offset(2), To = R.Offset(4);
  EXPECT_EQ(R.RamAt(From, To - From), R.FlashAt(From, To - From));
}

// An FV full to its end: the look-ahead after the last file would read and
// write past FvSize. Nothing past the buffer is written.
TEST(CopyFvFileByFile, LookAheadStaysInsideAFullFv) {
  // An FV of 0x1000 bytes whose RAW file ends at its very end, followed in
  // flash by a pad header just past FvLength.
  FbfRig R(json::array(
               {File("RAW", 1, 0x1000 - 0x48 - kHeader), {{"type", "PAD"}, {"bodySize", 0x100}}}),
           {}, {{"fvLength", "0x1000"}}, 0x2000);
  R.Record->Fv[0].FvSize = 0x1000; // the area ends where the FV does
  R.Record->Fv[0].UsedSize = 0x1000;
  ASSERT_EQ(R.Offset(1) + R.Info(1).size, 0x1000u);
  ASSERT_EQ(R.FlashHeader(0x1000).Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(R.Copy());
  EXPECT_TRUE(R.CopiedWhole(1));
  EXPECT_TRUE(R.BufferEndUntouched());
}

// Bad input: nothing is written outside the buffer, and the FV is left in
// flash (Copied 0) whenever its files cannot all be laid at their offsets.
TEST(CopyFvFileByFile, InconsistentEntriesLeaveTheFvInFlash) {
  struct Case {
    const char *What;
    void (*Apply)(ROM_IMAGE_FV_ENTRY &);
  };
  const Case Cases[] = {
      // The FV header says 0x10000 bytes; the record gives only 0x8000, so the
      // files past 0x8000 have no place in the buffer.
      {"area smaller than the FV", [](ROM_IMAGE_FV_ENTRY &E) { E.FvSize = 0x8000; }},
      {"FvSize below an FV header", [](ROM_IMAGE_FV_ENTRY &E) { E.FvSize = 0x30; }},
      {"RAM span past 4 GiB", [](ROM_IMAGE_FV_ENTRY &E) { E.RamBase = 0xFFFFF000u; }},
      {"RamBase 0", [](ROM_IMAGE_FV_ENTRY &E) { E.RamBase = 0; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    FbfRig R(json::array({File("RAW", 1, 0x7000), File("RAW", 2, 0x2000)}));
    C.Apply(R.Record->Fv[0]);
    EXPECT_FALSE(R.Copy()) << "left in flash";
    EXPECT_TRUE(AllBytesAre(R.RamBytes(R.Ram, 0x10000 + EFI_PAGE_SIZE), kSentinel));
  }
  FbfRig R(json::array({File("RAW", 1, 0x70)}));
  EXPECT_FALSE(CopyFvFileByFile(1, R.Record, R.Services())) << "Index >= FvCount";
  EXPECT_TRUE(AllBytesAre(R.RamBytes(R.Ram, 0x10000 + EFI_PAGE_SIZE), kSentinel));
}

// Through the copy pass: such an FV is neither filled nor marked copied.
TEST(CopyFvFileByFile, CopyPassKeepsAnFvItCouldNotLayOutInFlash) {
  FbfRig R(json::array({File("RAW", 1, 0x7000), File("RAW", 2, 0x2000)}));
  R.Record->Fv[0].Copied = 0;
  R.Record->Fv[0].FvSize = 0x8000;
  R.Record->Fv[0].UsedSize = 0x4000;
  CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
  EXPECT_EQ(R.Entry().Copied, 0);
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::SetMem), 0u);
}

} // namespace
} // namespace copytest

namespace copytest {
namespace {

// A foundation whose file enumeration serves a script of file indexes (into
// the FV's files in flash order); past the script it keeps serving its last
// two entries, as a faulty walk would, until a cap ends it.
struct ScriptedWalk {
  static inline std::vector<uint32_t> Files;
  static inline std::vector<unsigned> Script;
  static inline unsigned Calls = 0;
  static constexpr unsigned kCap = 200;

  static EFI_STATUS EFIAPI FindNextFile(CONST EFI_PEI_SERVICES **, EFI_FV_FILETYPE,
                                        CONST EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *FileHandle) {
    unsigned Call = Calls++;
    if (Call >= kCap) {
      return EFI_NOT_FOUND;
    }
    unsigned Step = Call < Script.size() ? Call : Script.size() - 2 + (Call - Script.size()) % 2;
    *FileHandle =
        reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<uintptr_t>(Files[Script[Step]]));
    return EFI_SUCCESS;
  }
};

// An enumeration that returns a file again, or one before the last, cannot
// be laid out by flash order: the copy ends there, leaves the FV in flash,
// and does not follow the walk round.
TEST(CopyFvFileByFile, EnumerationOutOfFlashOrderEndsTheCopy) {
  struct Case {
    const char *What;
    std::vector<unsigned> Script;
  };
  const Case Cases[] = {
      {"the second file again", {0, 1, 1, 2}},
      {"back to the first file", {0, 1, 2, 0, 1}},
      {"the first file twice", {0, 0}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    FbfRig R(json::array({File("RAW", 1, 0x100), File("RAW", 2, 0x100), File("RAW", 3, 0x100)}));
    ScriptedWalk::Files.clear();
    for (unsigned Name : {1u, 2u, 3u}) {
      ScriptedWalk::Files.push_back(R.Entry().FvBase + R.Offset(Name));
    }
    ScriptedWalk::Script = C.Script;
    ScriptedWalk::Calls = 0;
    auto *Services = const_cast<EFI_PEI_SERVICES *>(*R.Services());
    EFI_PEI_FFS_FIND_NEXT_FILE2 Real = Services->FfsFindNextFile;
    Services->FfsFindNextFile = ScriptedWalk::FindNextFile;
    bool Copied = R.Copy();
    Services->FfsFindNextFile = Real;
    EXPECT_FALSE(Copied) << "left in flash";
    EXPECT_LE(ScriptedWalk::Calls, C.Script.size()) << "the walk was followed past the fault";
    EXPECT_TRUE(R.BufferEndUntouched());
  }
}

// A last file whose Size ends 4 bytes short of a multiple of 8, at the very
// end of an FV whose size is not one: the copy takes the file up to FvSize,
// not its alignment tail, and writes nothing past it.
TEST(CopyFvFileByFile, LastFileAlignmentTailPastFvSizeIsCutAtFvSize) {
  constexpr uint32_t kFvSize = 0xFFC;
  FbfRig R(json::array({File("RAW", 1, kFvSize - 0x48 - kHeader)}), {}, {{"fvLength", "0xFFC"}},
           0x1000);
  R.Record->Fv[0].FvSize = kFvSize;
  R.Record->Fv[0].UsedSize = kFvSize;
  ASSERT_EQ(R.Offset(1) + R.Info(1).size, kFvSize);
  ASSERT_GT(R.Offset(1) + R.Occupied(1), kFvSize);
  EXPECT_TRUE(R.Copy());
  EXPECT_EQ(R.RamAt(R.Offset(1), kFvSize - R.Offset(1)),
            R.FlashAt(R.Offset(1), kFvSize - R.Offset(1)));
  EXPECT_TRUE(R.BufferEndUntouched());
  EXPECT_EQ(R.Boot->flashBytesCopied(), kFvSize) << "the header span and the file, no more";
}

} // namespace
} // namespace copytest
