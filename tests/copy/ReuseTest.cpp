// Reuse of a saved record: LoadSavedRecord and RefreshSavedFiles, alone and
// in the order the memory-discovered callback runs them.
#include "copy/CopyRig.h"
#include "module/digest/CopyDigest.h"
#include "module/record/RecordLookup.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"

#include <cstring>
#include <memory>

namespace copytest {
namespace {

// A saved page as a complete fresh boot leaves it, with every array in use
// and distinct values in every field.
std::unique_ptr<HOB_ROM_IMAGE> SavedPage() {
  auto S = std::make_unique<HOB_ROM_IMAGE>();
  std::memset(S.get(), 0xC3, sizeof *S);
  S->Reuse = 0;
  S->Reserved1C = 0x1C1C1C1C;
  S->SaveAddress = 0x7FFFF000u;
  S->FvCount = 3;
  for (unsigned I = 0; I < testsupport::kMaxFvs; I++) {
    S->Fv[I] = {0xFF000000u + I * 0x10000u, 0x10000u, 0x8000u + I,   0x70000000u + I * 0x10000u,
                (UINT16)(16 + I),           1,        (UINT8)(I & 1)};
  }
  S->FileCount = 2;
  for (unsigned I = 0; I < testsupport::kMaxFiles; I++) {
    S->File[I].FileAddress = 0xFF000100u + I * 0x100u;
    SetRomImageFileSize(&S->File[I], 0x30 + I);
    S->File[I].FvIndex = (UINT8)(I % 3);
  }
  S->Fv2ListFixed = 1;
  S->Fv2Count = 2;
  for (unsigned I = 0; I < testsupport::kMaxFv2s; I++) {
    S->Fv2[I] = {0xAB000000u + I, 0x2000u + I, 0xFE000000u + I * 0x2000u};
  }
  return S;
}

// A new record HOB as the memory-discovered callback leaves it for the load.
std::unique_ptr<HOB_ROM_IMAGE> NewRecord() {
  auto R = std::make_unique<HOB_ROM_IMAGE>();
  std::memset(R.get(), 0xEE, sizeof *R);
  R->Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  R->Header.Header.HobLength = sizeof(HOB_ROM_IMAGE);
  R->Header.Name = testsupport::kHobRomImage;
  R->Reuse = 1;
  R->SaveAddress = 0x7FFFF000u;
  return R;
}

const uint8_t *Bytes(const HOB_ROM_IMAGE *R) { return reinterpret_cast<const uint8_t *>(R); }

TEST(LoadSavedRecord, CopiesFieldByFieldUpToTheSavedCounts) {
  auto Saved = SavedPage();
  auto Record = NewRecord();
  HOB_ROM_IMAGE Expected = *Record;
  LoadSavedRecord(Saved.get(), Record.get(), nullptr);

  Expected.FvCount = 3;
  Expected.SaveAddress = Saved->SaveAddress;
  Expected.Reserved1C = Saved->Reserved1C;
  for (unsigned I = 0; I < 3; I++) {
    Expected.Fv[I] = Saved->Fv[I];
    Expected.Fv[I].Copied = 0;
  }
  Expected.Fv2Count = 2;
  Expected.Fv2ListFixed = 1;
  for (unsigned I = 0; I < 2; I++) {
    Expected.Fv2[I] = Saved->Fv2[I]; // Fv2Reserved included
  }
  Expected.FileCount = 2;
  for (unsigned I = 0; I < 2; I++) {
    Expected.File[I] = Saved->File[I];
  }
  // Header, Name, Reuse, padding and entries past the counts keep the HOB's.
  for (size_t I = 0; I < sizeof(HOB_ROM_IMAGE); I++) {
    ASSERT_EQ(Bytes(Record.get())[I], Bytes(&Expected)[I]) << "offset " << I;
  }
  EXPECT_EQ(Record->Reuse, 1);
}

// A saved page that claims more than the arrays hold: the load stops at the
// capacities. Both records are exact heap blocks, so ASan sees any overrun.
TEST(LoadSavedRecord, CountsPastTheArraysAreCut) {
  auto Saved = SavedPage();
  Saved->FvCount = 200;
  Saved->FileCount = 17;
  Saved->Fv2Count = 255;
  auto Record = NewRecord();
  LoadSavedRecord(Saved.get(), Record.get(), nullptr);
  EXPECT_EQ(Record->FvCount, testsupport::kMaxFvs);
  EXPECT_EQ(Record->FileCount, testsupport::kMaxFiles);
  EXPECT_EQ(Record->Fv2Count, testsupport::kMaxFv2s);
  EXPECT_EQ(Record->Fv[7].FvBase, Saved->Fv[7].FvBase);
  EXPECT_EQ(Record->Fv[7].Copied, 0);
  EXPECT_EQ(Record->File[15].FileAddress, Saved->File[15].FileAddress);
  EXPECT_EQ(Record->Fv2[3].Fv2Base, Saved->Fv2[3].Fv2Base);
  for (UINT8 Byte : Record->Padding184) {
    EXPECT_EQ(Byte, 0xEE);
  }
}

// Two FVs with RAM copies made on a "previous boot", and files to refresh.
struct RefreshRig : Rig {
  RefreshRig()
      : Rig(Flash({Volume("a", 0x00000, 0x10000,
                          {File("RAW", 1, 0x101), File("PEIM", 2, 0x200), File("RAW", 3, 0x33)}),
                   Volume("b", 0x10000, 0x10000, {File("FREEFORM", 4, 0x155)})})) {
    Record->Reuse = 1;
    for (const char *Id : {"a", "b"}) {
      ROM_IMAGE_FV_ENTRY &Entry = AddFv(Id, 0);
      Entry.RamBase = AllocateFilled(Entry.FvSize);
    }
    AddFile(1, 0);
    AddFile(3, 0);
    AddFile(4, 1);
  }
  ROM_IMAGE_FILE_ENTRY &AddFile(unsigned Name, UINT8 FvIndex) {
    ROM_IMAGE_FILE_ENTRY &F = Record->File[Record->FileCount++];
    const fvimage::FileInfo *Info = Platform.image.file(fvimage::parseGuid(Guid(Name)));
    F.FileAddress = Platform.image.base + Info->offset;
    SetRomImageFileSize(&F, Info->size);
    F.FvIndex = FvIndex;
    return F;
  }
  // RAM bytes at the file's offset in its FV's copy.
  std::vector<uint8_t> RamOf(const ROM_IMAGE_FILE_ENTRY &F, uint32_t Length) {
    const ROM_IMAGE_FV_ENTRY &Fv = Record->Fv[F.FvIndex];
    return RamBytes(Fv.RamBase + (F.FileAddress - Fv.FvBase), Length);
  }
};

TEST(RefreshSavedFiles, CopiesExactlyEachFileSizeToItsOffset) {
  RefreshRig R;
  uint64_t Total = 0;
  for (unsigned I = 0; I < R.Record->FileCount; I++) {
    Total += RomImageFileSize(&R.Record->File[I]);
  }
  EXPECT_EQ(RefreshSavedFiles(R.Record, R.Services()), 0x3u) << "both copies changed";
  EXPECT_EQ(R.Boot->flashBytesCopied(), Total);
  for (unsigned I = 0; I < R.Record->FileCount; I++) {
    SCOPED_TRACE(I);
    const ROM_IMAGE_FILE_ENTRY &F = R.Record->File[I];
    uint32_t Size = RomImageFileSize(&F);
    ASSERT_NE(Size % 8, 0u) << "sizes that alignment would round";
    std::vector<uint8_t> Ram = R.RamOf(F, Size + 1);
    EXPECT_EQ(std::vector<uint8_t>(Ram.begin(), Ram.end() - 1), R.FlashBytes(F.FileAddress, Size));
    EXPECT_EQ(Ram.back(), kSentinel) << "not aligned up";
  }
  EXPECT_TRUE(
      AllBytesAre(R.RamBytes(R.Record->Fv[0].RamBase + R.FileOffset("a", 2), 0x100), kSentinel))
      << "an unlisted file is not refreshed";
}

// The answer names the FVs whose copy the refresh changed, the ones whose
// digest must be taken again: a copy that already holds every listed file
// as flash has it keeps its digest. Each file is copied in every case.
TEST(RefreshSavedFiles, OnlyAFileTheCopyDoesNotHoldAsFlashChangesItsFv) {
  struct Case {
    const char *What;
    unsigned File;   // entry whose copy differs from flash, or 3: none
    uint32_t Offset; // from the file's start; ~0u: its last byte
    uint32_t Expected;
  };
  const Case Cases[] = {
      {"every copy as flash", 3, 0, 0x0},
      {"first header byte of a file of FV a", 0, 0, 0x1},
      {"last byte of the other file of FV a", 1, ~0u, 0x1},
      {"a body byte of the file of FV b", 2, 0x30, 0x2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    RefreshRig R;
    uint64_t Total = 0;
    for (unsigned I = 0; I < R.Record->FileCount; I++) {
      const ROM_IMAGE_FILE_ENTRY &F = R.Record->File[I];
      const uint32_t Size = RomImageFileSize(&F);
      const ROM_IMAGE_FV_ENTRY &Fv = R.Record->Fv[F.FvIndex];
      const uint32_t Ram = Fv.RamBase + (F.FileAddress - Fv.FvBase);
      std::vector<uint8_t> Bytes = R.FlashBytes(F.FileAddress, Size);
      if (I == C.File) {
        Bytes[C.Offset == ~0u ? Size - 1 : C.Offset] ^= 0x01;
      }
      R.Mem().writeBytes(Ram, Bytes);
      Total += Size;
    }
    EXPECT_EQ(RefreshSavedFiles(R.Record, R.Services()), C.Expected);
    EXPECT_EQ(R.Boot->flashBytesCopied(), Total);
    for (unsigned I = 0; I < R.Record->FileCount; I++) {
      const ROM_IMAGE_FILE_ENTRY &F = R.Record->File[I];
      EXPECT_EQ(R.RamOf(F, RomImageFileSize(&F)),
                R.FlashBytes(F.FileAddress, RomImageFileSize(&F)));
    }
  }
}

TEST(RefreshSavedFiles, UsesTheRecordedSizeNotTheFlashHeader) {
  RefreshRig R;
  R.Record->FileCount = 1;
  SetRomImageFileSize(&R.Record->File[0], 0x40);
  (void)RefreshSavedFiles(R.Record, R.Services());
  EXPECT_EQ(R.Boot->flashBytesCopied(), 0x40u);
  EXPECT_EQ(R.RamOf(R.Record->File[0], 0x41).back(), kSentinel);
}

// Entries that would steer the write outside their FV's copy are skipped,
// also when no validation ran before; the good entry is still refreshed.
TEST(RefreshSavedFiles, InconsistentEntriesAreSkipped) {
  struct Case {
    const char *What;
    void (*Apply)(HOB_ROM_IMAGE &);
  };
  const Case Cases[] = {
      {"FvIndex equal to FvCount", [](HOB_ROM_IMAGE &H) { H.File[0].FvIndex = 2; }},
      {"FvIndex past the array", [](HOB_ROM_IMAGE &H) { H.File[0].FvIndex = 200; }},
      {"FileSize below a header", [](HOB_ROM_IMAGE &H) { SetRomImageFileSize(&H.File[0], 23); }},
      {"file running past its FV",
       [](HOB_ROM_IMAGE &H) { SetRomImageFileSize(&H.File[0], 0x10001); }},
      {"file in the other FV", [](HOB_ROM_IMAGE &H) { H.File[0].FvIndex = 1; }},
      // A stop file on the refresh list keeps its entry but lies past the used part.
      {"file starting at the end of the used part",
       [](HOB_ROM_IMAGE &H) { H.Fv[0].UsedSize = H.File[0].FileAddress - H.Fv[0].FvBase; }},
      {"file ending one byte past the used part",
       [](HOB_ROM_IMAGE &H) {
         H.Fv[0].UsedSize =
             H.File[0].FileAddress - H.Fv[0].FvBase + RomImageFileSize(&H.File[0]) - 1;
       }},
      {"FV without RamBase", [](HOB_ROM_IMAGE &H) { H.Fv[0].RamBase = 0; }},
      {"RAM copy past 4 GiB", [](HOB_ROM_IMAGE &H) { H.Fv[0].RamBase = 0xFFFF8000u; }},
      {"FvSize 0", [](HOB_ROM_IMAGE &H) { H.Fv[0].FvSize = 0; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    RefreshRig R;
    R.Record->FileCount = 1;
    R.AddFile(4, 1); // the good one
    const uint32_t RamA = R.Record->Fv[0].RamBase;
    C.Apply(*R.Record);
    EXPECT_EQ(RefreshSavedFiles(R.Record, R.Services()), 0x2u) << "only FV b's copy changed";
    EXPECT_EQ(R.Boot->flashBytesCopied(), RomImageFileSize(&R.Record->File[1]));
    EXPECT_TRUE(AllBytesAre(R.RamBytes(RamA, 0x10000), kSentinel)) << "FV a's copy untouched";
  }
  RefreshRig R;
  R.Record->FileCount = 17;
  R.Record->Reuse = 1;
  (void)RefreshSavedFiles(R.Record, R.Services()); // entries 3..15 are zero: skipped
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::CopyMem), 3u);
}

TEST(RefreshSavedFiles, FreshRecordIsNotRefreshed) {
  RefreshRig R;
  R.Record->Reuse = 0;
  EXPECT_EQ(RefreshSavedFiles(R.Record, R.Services()), 0u);
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::CopyMem), 0u);
}

// The memory-discovered order on two boots of one machine: a fresh boot makes
// and saves its copies; after the OS has run, a reusing boot loads the saved
// copy, confirms its buffers, refreshes the listed files and copies nothing
// else. A refreshed file changed in flash in between.
TEST(ReuseFlow, RefreshReadsExactlyTheListedFilesAfterTheBuffersAreConfirmed) {
  Rig R(Flash(
      {Volume("boot", 0x100000, 0x100000,
              {File("PEI_CORE", 1, 0x800), File("PEIM", 2, 0x3000), File("RAW", 3, 0x123)}),
       Volume("late", 0x00000, 0x20000, {File("DRIVER", 4, 0x5000), File("FREEFORM", 5, 0x77)})}));
  auto FreshBoot = [&R] {
    EFI_PHYSICAL_ADDRESS Page = 0;
    EXPECT_EQ((*R.Services())->AllocatePages(R.Services(), EfiRuntimeServicesData, 1, &Page),
              EFI_SUCCESS);
    return (uint32_t)Page;
  };
  const uint32_t Page = FreshBoot();
  R.Record->SaveAddress = Page;
  R.AddFv("boot", 1);
  R.AddFv("late", 0);
  const uint32_t Files[][2] = {{3, 0}, {5, 1}};
  for (const auto &[Name, FvIndex] : Files) {
    ROM_IMAGE_FILE_ENTRY &F = R.Record->File[R.Record->FileCount++];
    const fvimage::FileInfo *Info = R.Platform.image.file(fvimage::parseGuid(Guid(Name)));
    F.FileAddress = R.Platform.image.base + Info->offset;
    SetRomImageFileSize(&F, Info->size);
    F.FvIndex = (UINT8)FvIndex;
  }
  ASSERT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_SUCCESS);
  CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
  const HOB_ROM_IMAGE *Saved = &R.Mem().at<HOB_ROM_IMAGE>(Page);
  ASSERT_EQ(CheckSavedFields(Saved, Page).Check, SAVED_PAGE_USABLE);

  R.Platform.machine->osStep(); // scribbles over all but the runtime data
  const uint32_t Changed = Saved->File[0].FileAddress + 0x18;
  R.Mem().patchFlash(Changed, std::vector<uint8_t>(8, 0x42));

  R.StartBoot();
  ASSERT_EQ(FreshBoot(), Page) << "the new save page lands on the saved one";
  R.Record->Reuse = 1;
  LoadSavedRecord(Saved, R.Record, R.Services());
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::CopyMem), 0u) << "the load refreshes nothing";
  ASSERT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_SUCCESS);
  ROM_IMAGE_BOOK *Book = RomImageBookOf(R.Record);
  ASSERT_NE(Book, nullptr);
  const SHA256_DIGEST AtSave = Book->Fv[0].Digest;
  // The new digest of each FV whose files were rewritten replaces the old.
  TakeCopyDigests(R.Record, Book, RefreshSavedFiles(R.Record, R.Services()));
  SHA256_DIGEST Now;
  std::vector<uint8_t> Copy = R.RamBytes(R.Record->Fv[0].RamBase, R.Record->Fv[0].FvSize);
  ASSERT_TRUE(DigestFvBytes(Copy.data(), R.Record->Fv[0].FvSize, R.Record->Fv[0].UsedSize, &Now));
  EXPECT_TRUE(Sha256Equal(&Book->Fv[0].Digest, &Now));
  EXPECT_FALSE(Sha256Equal(&AtSave, &Now)) << "the refreshed file changed the copy";
  CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);

  uint64_t Listed = 0;
  for (unsigned I = 0; I < R.Record->FileCount; I++) {
    Listed += RomImageFileSize(&R.Record->File[I]);
  }
  EXPECT_EQ(R.Boot->flashBytesCopied(), Listed);
  EXPECT_EQ(R.Record->Fv[0].Copied, 1);
  EXPECT_EQ(R.Record->Fv[1].Copied, 1);
  const ROM_IMAGE_FV_ENTRY &Boot = R.Record->Fv[0];
  EXPECT_EQ(R.RamBytes(Boot.RamBase + (Changed - Boot.FvBase), 8), std::vector<uint8_t>(8, 0x42));
}

} // namespace
} // namespace copytest
