// CheckSavedFields: records that legitimate boots save pass; each defect,
// one field at a time, is refused. Pure: the record is a host buffer.
#include "module/Guids.h"
#include "module/record/RecordLookup.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks which saved records are accepted by starting from a record that passes and changing it.
// BootRecord and FullRecord build the passing records through SetFv and SetFile. The table-driven
// tests then apply one Variation to a new record per case, so a refusal comes from that change and
// not from an earlier case. The address here plays both sides of a comparison: it is stored in the
// record and passed as the address the record is expected to have.
constexpr UINT64 kSaveAddress = 0x7EFFF000u;

bool IsSavedFieldsUsable(const HOB_ROM_IMAGE *Saved, UINT64 Variable) {
  return CheckSavedFields(Saved, Variable).Check == SAVED_PAGE_USABLE;
}

// Fills one FV entry that counts as copied, with half of it used. Pages is the size in 4 KiB
// units, so 0x100000 gives 0x100. FvCount is left to the caller, and an entry at or beyond it is
// not part of the record.
void SetFv(HOB_ROM_IMAGE &R, unsigned I, UINT32 FvBase, UINT32 FvSize, UINT32 RamBase,
           UINT8 CopyMode) {
  ROM_IMAGE_FV_ENTRY &Fv = R.Fv[I];
  Fv.FvBase = FvBase;
  Fv.FvSize = FvSize;
  Fv.UsedSize = FvSize / 2;
  Fv.RamBase = RamBase;
  Fv.Pages = (UINT16)(FvSize >> 12);
  Fv.Copied = 1;
  Fv.CopyMode = CopyMode;
}

// Does no range check, so the same helper builds valid files and files that stick out of their FV.
// FileCount is left to the caller.
void SetFile(HOB_ROM_IMAGE &R, unsigned I, UINT32 Address, UINT32 Size, UINT8 FvIndex) {
  R.File[I].FileAddress = Address;
  SetRomImageFileSize(&R.File[I], Size);
  R.File[I].FvIndex = FvIndex;
}

// What a complete fresh boot saves: a boot FV ending exactly at 4 GiB, copied
// file by file, and one FV copied whole; a refreshed file ends exactly at 4 GiB.
HOB_ROM_IMAGE BootRecord() {
  HOB_ROM_IMAGE R;
  std::memset(&R, 0xCC, sizeof R); // bytes no field covers hold anything
  R.Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  R.Header.Header.HobLength = sizeof(HOB_ROM_IMAGE);
  R.Header.Name = testsupport::kHobRomImage;
  R.Reuse = 0;
  R.Reserved1C = 0;
  R.SaveAddress = kSaveAddress;
  R.FvCount = 2;
  // The end is 0xFFF00000 + 0x100000, which is 0 in 32 bits. A check that compared a 32-bit end
  // with the base would refuse this valid FV.
  SetFv(R, 0, 0xFFF00000u, 0x00100000u, 0x7F000000u, 1);
  SetFv(R, 1, 0xFFE00000u, 0x00080000u, 0x7EF00000u, 0);
  R.FileCount = 2;
  SetFile(R, 0, 0xFFFFF000u, 0x1000, 0);
  // An odd size at an offset inside FV 1: the file ends at 0xFFE00223, well before the FV's end at
  // 0xFFE80000.
  SetFile(R, 1, 0xFFE00100u, 0x123, 1);
  R.Fv2ListFixed = 0;
  R.Fv2Count = 0;
  return R;
}

// A boot that filled every array: 8 FVs, 16 files, 4 FV2 ranges.
HOB_ROM_IMAGE FullRecord() {
  HOB_ROM_IMAGE R = BootRecord();
  R.FvCount = testsupport::kMaxFvs;
  for (unsigned I = 0; I < testsupport::kMaxFvs; I++) {
    // The FVs run downwards in flash without gaps, from 0xFFF00000 to 0xFF800000 for I = 7, while
    // their RAM copies run upwards from 0x78000000.
    SetFv(R, I, 0xFFF00000u - I * 0x100000u, 0x100000u, 0x78000000u + I * 0x100000u,
          (UINT8)(I == 0));
  }
  R.FileCount = testsupport::kMaxFiles;
  for (unsigned I = 0; I < testsupport::kMaxFiles; I++) {
    UINT8 FvIndex = (UINT8)(I % testsupport::kMaxFvs);
    // Files go round the FVs, two to each. File 9 gets FV 1 and the second slot, so it starts at
    // 0xFFE01000; file 15 lands in FV 7, the last one.
    SetFile(R, I, R.Fv[FvIndex].FvBase + 0x1000u * (I / testsupport::kMaxFvs), 0x800, FvIndex);
  }
  // Just the count is raised. The ranges keep their 0xCC filler, so a pass also shows that their
  // contents do not lead to a refusal.
  R.Fv2Count = testsupport::kMaxFv2s;
  return R;
}

TEST(CheckSavedFields, RecordsOfLegitimateBootsPass) {
  HOB_ROM_IMAGE Boot = BootRecord();
  EXPECT_TRUE(IsSavedFieldsUsable(&Boot, kSaveAddress));
  HOB_ROM_IMAGE Full = FullRecord();
  EXPECT_TRUE(IsSavedFieldsUsable(&Full, kSaveAddress));
}

struct Variation {
  std::string What;
  // Edits a complete, valid record in place; What is printed when the expectation fails.
  std::function<void(HOB_ROM_IMAGE &)> Apply;
};

// Values at the edge of each bound that a real record can hold.
TEST(CheckSavedFields, BoundaryValuesPass) {
  const std::vector<Variation> Cases = {
      {"HobType and HobLength are not looked at",
       [](HOB_ROM_IMAGE &R) {
         R.Header.Header.HobType = 0x1234;
         R.Header.Header.HobLength = 0;
       }},
      {"no files to refresh", [](HOB_ROM_IMAGE &R) { R.FileCount = 0; }},
      {"RAM copy ending exactly at 4 GiB", [](HOB_ROM_IMAGE &R) { R.Fv[1].RamBase = 0xFFF80000u; }},
      {"UsedSize equal to FvSize", [](HOB_ROM_IMAGE &R) { R.Fv[0].UsedSize = R.Fv[0].FvSize; }},
      {"UsedSize 0", [](HOB_ROM_IMAGE &R) { R.Fv[0].UsedSize = 0; }},
      {"file of exactly one header at the FV start",
       [](HOB_ROM_IMAGE &R) { SetFile(R, 1, 0xFFE00000u, 24, 1); }},
      {"file filling its whole FV",
       [](HOB_ROM_IMAGE &R) { SetFile(R, 1, 0xFFE00000u, 0x80000, 1); }},
      {"entries beyond the counts hold garbage",
       [](HOB_ROM_IMAGE &R) {
         R.Fv[2].FvSize = 0;
         R.Fv[2].Copied = 7;
         SetFile(R, 2, 0, 0, 200);
       }},
      {"Reuse, Reserved1C and Fv2ListFixed carry any value",
       [](HOB_ROM_IMAGE &R) {
         R.Reuse = 1;
         R.Reserved1C = 0xDEADBEEF;
         R.Fv2ListFixed = 1;
       }},
  };
  for (const Variation &Case : Cases) {
    HOB_ROM_IMAGE R = BootRecord();
    Case.Apply(R);
    EXPECT_TRUE(IsSavedFieldsUsable(&R, kSaveAddress)) << Case.What;
  }
}

// One defect per case, in the last listed FV and file where it matters, so a
// scan that stops one entry short is caught too.
TEST(CheckSavedFields, EachDefectIsRefused) {
  const std::vector<Variation> Cases = {
      {"SaveAddress low half differs",
       [](HOB_ROM_IMAGE &R) { R.SaveAddress = kSaveAddress + 0x1000; }},
      {"SaveAddress high half differs",
       [](HOB_ROM_IMAGE &R) { R.SaveAddress = kSaveAddress | (1ull << 32); }},
      {"FvCount 0", [](HOB_ROM_IMAGE &R) { R.FvCount = 0; }},
      {"FvCount 9", [](HOB_ROM_IMAGE &R) { R.FvCount = 9; }},
      {"FvCount 255", [](HOB_ROM_IMAGE &R) { R.FvCount = 255; }},
      {"FileCount 17", [](HOB_ROM_IMAGE &R) { R.FileCount = 17; }},
      {"Fv2Count 5", [](HOB_ROM_IMAGE &R) { R.Fv2Count = 5; }},
      {"FvSize 0", [](HOB_ROM_IMAGE &R) { R.Fv[1].FvSize = 0; }},
      {"flash span one byte past 4 GiB", [](HOB_ROM_IMAGE &R) { R.Fv[0].FvSize += 1; }},
      {"flash span wrapping to a small end",
       [](HOB_ROM_IMAGE &R) {
         R.Fv[1].FvBase = 0x00001000u;
         R.Fv[1].FvSize = 0xFFFFF800u; // 32-bit sum 0x800
         R.Fv[1].UsedSize = 0;
         R.FileCount = 1;
       }},
      {"RAM span one byte past 4 GiB", [](HOB_ROM_IMAGE &R) { R.Fv[1].RamBase = 0xFFF80001u; }},
      {"RAM span wrapping", [](HOB_ROM_IMAGE &R) { R.Fv[1].RamBase = 0xFFFFF000u; }},
      {"UsedSize past FvSize", [](HOB_ROM_IMAGE &R) { R.Fv[1].UsedSize = R.Fv[1].FvSize + 1; }},
      {"CopyMode 2", [](HOB_ROM_IMAGE &R) { R.Fv[1].CopyMode = 2; }},
      {"Copied 0", [](HOB_ROM_IMAGE &R) { R.Fv[1].Copied = 0; }},
      {"Copied 2", [](HOB_ROM_IMAGE &R) { R.Fv[1].Copied = 2; }},
      {"RamBase 0", [](HOB_ROM_IMAGE &R) { R.Fv[1].RamBase = 0; }},
      {"FvIndex equal to FvCount", [](HOB_ROM_IMAGE &R) { R.File[1].FvIndex = 2; }},
      {"FvIndex 255", [](HOB_ROM_IMAGE &R) { R.File[1].FvIndex = 255; }},
      {"FileSize 23", [](HOB_ROM_IMAGE &R) { SetRomImageFileSize(&R.File[1], 23); }},
      {"FileSize 0", [](HOB_ROM_IMAGE &R) { SetRomImageFileSize(&R.File[1], 0); }},
      {"file starting before its FV",
       [](HOB_ROM_IMAGE &R) { R.File[1].FileAddress = 0xFFDFFFF8u; }},
      {"file ending one byte past its FV",
       [](HOB_ROM_IMAGE &R) { SetFile(R, 1, 0xFFE7FF00u, 0x101, 1); }},
      {"file lying in another listed FV",
       [](HOB_ROM_IMAGE &R) { R.File[1].FileAddress = 0xFFF00000u; }},
      {"file wrapping past 4 GiB", [](HOB_ROM_IMAGE &R) { SetFile(R, 0, 0xFFFFFFF0u, 0x20, 0); }},
  };
  for (const Variation &Case : Cases) {
    HOB_ROM_IMAGE R = BootRecord();
    Case.Apply(R);
    EXPECT_FALSE(IsSavedFieldsUsable(&R, kSaveAddress)) << Case.What;
  }
}

TEST(CheckSavedFields, NameAndVariableMustMatch) {
  for (unsigned Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    HOB_ROM_IMAGE R = BootRecord();
    reinterpret_cast<UINT8 *>(&R.Header.Name)[Byte] ^= 0x01;
    EXPECT_FALSE(IsSavedFieldsUsable(&R, kSaveAddress)) << "Name byte " << Byte;
  }
  HOB_ROM_IMAGE R = BootRecord();
  EXPECT_FALSE(IsSavedFieldsUsable(&R, kSaveAddress + 8)) << "variable names another page";
  EXPECT_FALSE(IsSavedFieldsUsable(&R, kSaveAddress | (1ull << 32))) << "variable with a high half";
  R.SaveAddress = 0;
  EXPECT_FALSE(IsSavedFieldsUsable(&R, 0)) << "address 0 is no saved page";
  R.SaveAddress = kSaveAddress | (1ull << 32);
  EXPECT_FALSE(IsSavedFieldsUsable(&R, R.SaveAddress)) << "equal, but not a 32-bit address";
  EXPECT_FALSE(IsSavedFieldsUsable(nullptr, kSaveAddress));
}

TEST(CheckSavedFields, FullRecordDefectsInLastEntriesAreRefused) {
  const std::vector<Variation> Cases = {
      {"last FV without RamBase", [](HOB_ROM_IMAGE &R) { R.Fv[7].RamBase = 0; }},
      {"last FV not copied", [](HOB_ROM_IMAGE &R) { R.Fv[7].Copied = 0; }},
      {"last file outside its FV",
       [](HOB_ROM_IMAGE &R) { R.File[15].FileAddress = R.Fv[7].FvBase - 8; }},
      {"last file with FvIndex 8", [](HOB_ROM_IMAGE &R) { R.File[15].FvIndex = 8; }},
  };
  for (const Variation &Case : Cases) {
    HOB_ROM_IMAGE R = FullRecord();
    Case.Apply(R);
    EXPECT_FALSE(IsSavedFieldsUsable(&R, kSaveAddress)) << Case.What;
  }
}

} // namespace
