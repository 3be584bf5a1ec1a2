// Re-pointing over a hand-built PEI core: the core's private FV data, a HOB
// list and FV-info PPIs laid out in host memory, every array sized exactly so
// that the sanitizers catch a read or write past it.
#include "module/Guids.h"
#include "module/repoint/Repoint.h"

#include "module/foundation/PeiFoundation.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// The fixture lays out the documented core; the re-pointing of the other
// layouts is tested on the simulated core (RepointSimTest).
#if FVSHADOW_PEI_CORE_LAYOUT == PEI_CORE_LAYOUT_DOCUMENTED

namespace {

// The documented core's data, as this fixture builds it (IA32: 32-bit pointers).
typedef struct {
  UINT32 FvHeader;
  UINT32 CoreReserved04;
  UINT32 FvHandle;
  UINT8 *PeimState;
  UINT32 *FvFileHandles;
  UINT32 CoreReserved14[2];
} CORE_FV_ENTRY;
static_assert(sizeof(CORE_FV_ENTRY) == 28);
typedef struct {
  CONST EFI_PEI_SERVICES *Services;
  UINT32 CoreReserved04[6];
  UINT32 CoreFvCount;
  CORE_FV_ENTRY *CoreFvTable;
  UINT32 CoreReserved24[2];
  UINT32 *CoreCurrentFvFileHandles;
  UINT32 CoreReserved30;
  UINT32 CoreCurrentFvIndex;
} PEI_CORE_FV_DATA;
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount) == 0x1C);
static_assert(PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvIndex) == 0x34);

constexpr UINT32 kFlashA = 0xEFE80000u; // a copied FV
constexpr UINT32 kSizeA = 0x00040000u;
constexpr UINT32 kRamA = 0x7F000000u;   // below its flash: the delta wraps
constexpr UINT32 kFlashB = 0xEFF00000u; // another copied FV
constexpr UINT32 kSizeB = 0x00020000u;
constexpr UINT32 kRamB = 0x7E000000u;
constexpr UINT32 kFlashC = 0xEFC00000u; // listed, not copied yet
constexpr UINT32 kSizeC = 0x00080000u;
constexpr UINT32 kRamC = 0x7D000000u;

UINT32 Addr(const void *P) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(P)); }

struct Record {
  HOB_ROM_IMAGE R{};
  Record() { std::memcpy(&R.Header.Name, &testsupport::kHobRomImage, sizeof(EFI_GUID)); }
  Record &Add(UINT32 FvBase, UINT32 FvSize, UINT32 RamBase, UINT8 Copied) {
    ROM_IMAGE_FV_ENTRY &Fv = R.Fv[R.FvCount++];
    Fv.FvBase = FvBase;
    Fv.FvSize = FvSize;
    Fv.UsedSize = FvSize;
    Fv.RamBase = RamBase;
    Fv.Copied = Copied;
    return *this;
  }
  // The usual record: A and B copied, C waiting for its whole copy.
  static Record Usual() {
    Record Rec;
    Rec.Add(kFlashA, kSizeA, kRamA, 1)
        .Add(kFlashB, kSizeB, kRamB, 1)
        .Add(kFlashC, kSizeC, kRamC, 0);
    return Rec;
  }
};

class FakePei;

// What the services pointer points at: the core's private FV data, then the
// way back to the fixture for the service stubs.
struct CoreBlock {
  PEI_CORE_FV_DATA Core;
  FakePei *Owner;
};

class FakePei {
public:
  FakePei() {
    Services.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    Services.GetBootMode = &GetBootModeStub;
    Services.GetHobList = &GetHobListStub;
    Services.LocatePpi = &LocatePpiStub;
    Block.Core.Services = &Services;
    Block.Owner = this;
    Block.Core.CoreCurrentFvIndex = 0xFFFFFFFFu;
  }

  CONST EFI_PEI_SERVICES **Pei() { return reinterpret_cast<CONST EFI_PEI_SERVICES **>(&Block); }

  // Core table of Capacity entries (the allocation), CoreFvCount = Count.
  void SetTable(UINT32 Capacity, UINT32 Count) {
    Table = std::make_unique<CORE_FV_ENTRY[]>(Capacity);
    Block.Core.CoreFvTable = Table.get();
    Block.Core.CoreFvCount = Count;
  }
  // Gives entry J the header/handle address Flash and Handles file handles
  // (Flash + 0x78, + 0x100 ...), then a 0 unless the list is full.
  void SetEntry(UINT32 J, UINT32 Flash, UINT32 Handles) {
    CORE_FV_ENTRY &Entry = Table[J];
    Entry.FvHeader = Flash;
    Entry.FvHandle = Flash;
    Entry.CoreReserved04 = 0xA5A5A5A5u;
    auto &List =
        HandleLists.emplace_back(std::make_unique<UINT32[]>(testsupport::kCoreFvFileHandles));
    for (UINT32 K = 0; K < Handles && K < testsupport::kCoreFvFileHandles; K++) {
      List[K] = Flash + 0x78 + K * 0x100;
    }
    Entry.FvFileHandles = List.get();
    auto &State =
        StateLists.emplace_back(std::make_unique<UINT8[]>(testsupport::kCoreFvFileHandles));
    State[0] = 1;
    Entry.PeimState = State.get();
  }
  void SetCurrent(UINT32 Index, std::vector<UINT32> Handles) {
    Working = std::make_unique<UINT32[]>(testsupport::kCoreFvFileHandles);
    for (size_t K = 0; K < Handles.size(); K++) {
      Working[K] = Handles[K];
    }
    Block.Core.CoreCurrentFvFileHandles = Working.get();
    Block.Core.CoreCurrentFvIndex = Index;
  }

  // HOB list: a handoff HOB first, then what the test adds, then the end HOB.
  EFI_HOB_FIRMWARE_VOLUME *AddFvHob(UINT16 Type, UINT64 Base, UINT64 Length, UINT16 HobLength = 0) {
    UINT16 Size = Type == EFI_HOB_TYPE_FV2 ? sizeof(EFI_HOB_FIRMWARE_VOLUME2)
                                           : sizeof(EFI_HOB_FIRMWARE_VOLUME);
    auto *Hob =
        reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME *>(Append(Type, HobLength ? HobLength : Size));
    if ((HobLength ? HobLength : Size) >= sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      Hob->BaseAddress = Base;
      Hob->Length = Length;
    }
    return Hob;
  }
  UINT8 *Append(UINT16 Type, UINT16 Length) {
    if (HobUsed == 0) {
      auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(
          AppendRaw(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
      Phit->EfiMemoryBottom = PhitMemory[0];
      Phit->EfiMemoryTop = PhitMemory[1];
    }
    return AppendRaw(Type, Length);
  }
  // A resource descriptor HOB of system memory.
  void AddSystemMemory(UINT64 Start, UINT64 Length) {
    auto *Hob = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
        Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
    Hob->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Hob->PhysicalStart = Start;
    Hob->ResourceLength = Length;
  }
  // What the PHIT hands to PEI: by default all of 32-bit space, so that the
  // PPIs this fixture keeps in host memory lie in RAM the HOB list describes.
  UINT64 PhitMemory[2] = {0, FOUR_GIB};
  UINT8 *AppendRaw(UINT16 Type, UINT16 Length) {
    auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs + HobUsed);
    Hob->HobType = Type;
    Hob->HobLength = Length;
    HobUsed += Length;
    EndHob();
    return reinterpret_cast<UINT8 *>(Hob);
  }
  void EndHob() {
    auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs + HobUsed);
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  }

  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *AddInfoPpi(UINT32 FvInfo, UINT32 FvInfoSize) {
    auto &Ppi = OwnedPpis.emplace_back(std::make_unique<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>());
    Ppi->FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(FvInfo));
    Ppi->FvInfoSize = FvInfoSize;
    InfoPpis.push_back(Ppi.get());
    return Ppi.get();
  }

  EFI_STATUS BootModeStatus = EFI_SUCCESS;
  UINT32 BootModeCalls = 0;
  std::vector<UINTN> InfoInstancesAsked;
  std::vector<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *> InfoPpis; // NULL ends the instances
  CoreBlock Block{};

private:
  static FakePei &From(CONST EFI_PEI_SERVICES **P) {
    return *reinterpret_cast<CoreBlock *>(const_cast<EFI_PEI_SERVICES **>(P))->Owner;
  }
  static EFI_STATUS EFIAPI GetBootModeStub(CONST EFI_PEI_SERVICES **P, EFI_BOOT_MODE *Mode) {
    FakePei &F = From(P);
    F.BootModeCalls++;
    *Mode = BOOT_WITH_FULL_CONFIGURATION;
    return F.BootModeStatus;
  }
  static EFI_STATUS EFIAPI GetHobListStub(CONST EFI_PEI_SERVICES **P, VOID **List) {
    FakePei &F = From(P);
    if (F.HobUsed == 0) {
      F.Append(EFI_HOB_TYPE_UNUSED, 8);
    }
    *List = F.Hobs;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocatePpiStub(CONST EFI_PEI_SERVICES **P, CONST EFI_GUID *Guid,
                                         UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi) {
    FakePei &F = From(P);
    if (!GuidEqual(Guid, &testsupport::kFirmwareVolumeInfoPpi)) {
      return EFI_NOT_FOUND;
    }
    F.InfoInstancesAsked.push_back(Instance);
    if (Instance >= F.InfoPpis.size() || F.InfoPpis[Instance] == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Ppi = F.InfoPpis[Instance];
    return EFI_SUCCESS;
  }

  EFI_PEI_SERVICES Services{};
  std::unique_ptr<CORE_FV_ENTRY[]> Table;
  std::vector<std::unique_ptr<UINT32[]>> HandleLists;
  std::vector<std::unique_ptr<UINT8[]>> StateLists;
  std::unique_ptr<UINT32[]> Working;
  std::vector<std::unique_ptr<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>> OwnedPpis;
  alignas(8) UINT8 Hobs[1024]{};
  UINT32 HobUsed = 0;
};

// Both functions in the callers' order, as the callers run them.
void RepointAll(FakePei &F, const HOB_ROM_IMAGE &R) {
  RepointCoreFvTable(F.Pei(), &R);
  RepointFvHobsAndPpis(F.Pei(), &R, TRUE);
}

// ---------------------------------------------------------------- FindCopiedFv

TEST(FindCopiedFv, MatchesBaseSizeRamBaseAndCopied) {
  Record Rec;
  Rec.Add(kFlashA, kSizeA, 0, 1)               // 0: no RAM copy
      .Add(kFlashA, kSizeA, kRamA, 0)          // 1: not copied
      .Add(kFlashA, kSizeA + 0x1000, kRamA, 1) // 2: other size
      .Add(kFlashA, kSizeA, kRamA, 1)          // 3: the match
      .Add(kFlashA, kSizeA, kRamB, 1);         // 4: later duplicate
  struct Case {
    UINT32 Base, Size;
    UINT8 Expected;
  } Cases[] = {
      {kFlashA, kSizeA, 3},
      {kFlashA, kSizeA + 0x1000, 2},
      {kFlashA, kSizeA - 0x1000, 5},
      {kFlashA + 0x1000, kSizeA, 5},
      {kRamA, kSizeA, 5}, // a moved item never matches again
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FindCopiedFv(&Rec.R, C.Base, C.Size), C.Expected)
        << std::hex << C.Base << "/" << C.Size;
  }
  Record Empty;
  EXPECT_EQ(FindCopiedFv(&Empty.R, 0, 0), 0);
}

TEST(FindCopiedFv, CountBeyondTheArrayIsNotFollowed) {
  // The record sits in an allocation of exactly its size: a scan past Fv[7]
  // would read the file list (or past the end) and is caught by ASan when the
  // record is the last thing in it.
  Record Rec = Record::Usual();
  auto Exact = std::make_unique<UINT8[]>(PI_OFFSET_OF(HOB_ROM_IMAGE, FileCount));
  std::memcpy(Exact.get(), &Rec.R, PI_OFFSET_OF(HOB_ROM_IMAGE, FileCount));
  auto *R = reinterpret_cast<HOB_ROM_IMAGE *>(Exact.get());
  R->FvCount = 200;
  EXPECT_EQ(FindCopiedFv(R, kFlashB, kSizeB), 1);
  EXPECT_EQ(FindCopiedFv(R, 0x12345678u, 0x1000), 200) << "not found reports FvCount";
}

// ---------------------------------------------------------- RepointCoreFvTable

TEST(RepointCoreFvTable, MovesHeaderAndHandlesByTheWrappedDelta) {
  FakePei F;
  F.SetTable(4, 4);
  F.SetEntry(0, kFlashA, 3);
  F.SetEntry(1, kFlashB, 2);
  F.SetEntry(2, kFlashC, 2);     // not copied
  F.SetEntry(3, 0xEFA00000u, 1); // not in the record
  Record Rec = Record::Usual();
  RepointCoreFvTable(F.Pei(), &Rec.R);

  CORE_FV_ENTRY *T = F.Block.Core.CoreFvTable;
  EXPECT_EQ(T[0].FvHeader, kRamA);
  EXPECT_EQ(T[0].FvFileHandles[0], kRamA + 0x78);
  EXPECT_EQ(T[0].FvFileHandles[2], kRamA + 0x278);
  EXPECT_EQ(T[0].FvFileHandles[3], 0u);
  EXPECT_EQ(T[1].FvHeader, kRamB);
  EXPECT_EQ(T[1].FvFileHandles[1], kRamB + 0x178);
  // The core table moves no FvHandle, PeimState or other word.
  EXPECT_EQ(T[0].FvHandle, kFlashA);
  EXPECT_EQ(T[0].CoreReserved04, 0xA5A5A5A5u);
  EXPECT_EQ(T[0].PeimState[0], 1);
  for (UINT32 J : {2u, 3u}) {
    EXPECT_EQ(T[J].FvHeader, T[J].FvHandle) << J;
    EXPECT_EQ(T[J].FvFileHandles[0], T[J].FvHandle + 0x78) << J;
  }
}

TEST(RepointCoreFvTable, EveryMatchingEntryAndAFullHandleList) {
  FakePei F;
  F.SetTable(3, 3);
  F.SetEntry(0, kFlashA, testsupport::kCoreFvFileHandles); // 64 handles, no terminating 0
  F.SetEntry(1, kFlashB, 1);
  F.SetEntry(2, kFlashA, 5); // a second entry with the same header
  Record Rec = Record::Usual();
  RepointCoreFvTable(F.Pei(), &Rec.R);

  CORE_FV_ENTRY *T = F.Block.Core.CoreFvTable;
  for (UINT32 K = 0; K < testsupport::kCoreFvFileHandles; K++) {
    ASSERT_EQ(T[0].FvFileHandles[K], kRamA + 0x78 + K * 0x100) << K;
  }
  EXPECT_EQ(T[2].FvHeader, kRamA);
  EXPECT_EQ(T[2].FvFileHandles[4], kRamA + 0x478);
  EXPECT_EQ(T[2].FvFileHandles[5], 0u);
}

TEST(RepointCoreFvTable, WorkingHandlesOfTheDispatchedFvMoveBySameDelta) {
  FakePei F;
  F.SetTable(3, 3);
  F.SetEntry(0, kFlashC, 2);
  F.SetEntry(1, kFlashA, 3);
  F.SetEntry(2, kFlashB, 2);
  // The working array holds more non-zero words than the entry's list: only
  // as many as the entry's list has are moved.
  F.SetCurrent(1, {kFlashA + 0x78, kFlashA + 0x178, kFlashA + 0x278, 0xDEAD0000u});
  Record Rec = Record::Usual();
  RepointCoreFvTable(F.Pei(), &Rec.R);

  const UINT32 *W = F.Block.Core.CoreCurrentFvFileHandles;
  const UINT32 *Own = F.Block.Core.CoreFvTable[1].FvFileHandles;
  for (UINT32 K = 0; K < 3; K++) {
    EXPECT_EQ(W[K], Own[K]) << K;
    EXPECT_EQ(W[K], kRamA + 0x78 + K * 0x100) << K;
  }
  EXPECT_EQ(W[3], 0xDEAD0000u);
  // Entry 2 (B) moved too, but it is not being dispatched: W is untouched by it.
  EXPECT_EQ(F.Block.Core.CoreFvTable[2].FvHeader, kRamB);
}

TEST(RepointCoreFvTable, WorkingArraySharedWithTheEntryMovesOnce) {
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 2);
  F.Block.Core.CoreCurrentFvIndex = 0;
  F.Block.Core.CoreCurrentFvFileHandles = F.Block.Core.CoreFvTable[0].FvFileHandles;
  Record Rec = Record::Usual();
  RepointCoreFvTable(F.Pei(), &Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvFileHandles[1], kRamA + 0x178);
}

TEST(RepointCoreFvTable, ScanStopsAtTwelveEntries) {
  // CoreFvCount claims 40 entries; the table really has 12. A scan of the
  // 13th would read past the allocation.
  FakePei F;
  F.SetTable(testsupport::kCoreFvScanLimit, 40);
  for (UINT32 J = 0; J < testsupport::kCoreFvScanLimit; J++) {
    F.SetEntry(J, 0xE0000000u + J * 0x10000u, 1);
  }
  F.SetEntry(11, kFlashA, 1); // the last entry scanned still moves
  F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  Record Rec = Record::Usual();
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[11].FvHeader, kRamA);
  EXPECT_EQ(F.Block.Core.CoreFvTable[11].FvHandle, kRamA);
}

TEST(RepointCoreFvTable, NothingCopiedMovesNothing) {
  FakePei F;
  F.SetTable(2, 2);
  F.SetEntry(0, kFlashA, 2);
  F.SetEntry(1, kFlashB, 2);
  auto *Hob = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  auto *Ppi = F.AddInfoPpi(kFlashB, kSizeB);
  Record Rec;
  Rec.Add(kFlashA, kSizeA, kRamA, 0).Add(kFlashB, kSizeB, kRamB, 0);
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHeader, kFlashA);
  EXPECT_EQ(F.Block.Core.CoreFvTable[1].FvFileHandles[0], kFlashB + 0x78);
  EXPECT_EQ(Hob->BaseAddress, kFlashA);
  EXPECT_EQ(Addr(Ppi->FvInfo), kFlashB);
}

TEST(Repoint, CopiedAloneSelectsForTheCoreTableRamBaseAlsoForHobs) {
  // A copied entry without a RAM base: the core table follows Copied alone,
  // the HOB and PPI matches also need RamBase.
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 1);
  auto *Hob = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  auto *Ppi = F.AddInfoPpi(kFlashA, kSizeA);
  Record Rec;
  Rec.Add(kFlashA, kSizeA, 0, 1);
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHeader, 0u);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvFileHandles[0], 0x78u);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHandle, kFlashA);
  EXPECT_EQ(Hob->BaseAddress, UINT64{kFlashA});
  EXPECT_EQ(Addr(Ppi->FvInfo), kFlashA);
}

// -------------------------------------------------------- RepointFvHobsAndPpis

TEST(RepointFvHobsAndPpis, MovesMatchingFvHobsAndTheirCoreHandles) {
  FakePei F;
  F.SetTable(3, 3);
  F.SetEntry(0, kFlashA, 1);
  F.SetEntry(1, kFlashB, 1);
  F.SetEntry(2, kFlashC, 1);
  auto *HobA = F.AddFvHob(EFI_HOB_TYPE_FV, 0x500000000ull | kFlashA, kSizeA); // high half set
  auto *HobB = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashB, kSizeB + 0x1000);         // other length
  auto *Fv2 = F.AddFvHob(EFI_HOB_TYPE_FV2, kFlashA, kSizeA);
  auto *HobC = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashC, kSizeC);  // not copied
  auto *HobA2 = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA); // a second HOB for A
  Record Rec = Record::Usual();
  RepointFvHobsAndPpis(F.Pei(), &Rec.R, TRUE);

  CORE_FV_ENTRY *T = F.Block.Core.CoreFvTable;
  EXPECT_EQ(HobA->BaseAddress, UINT64{kRamA}) << "upper half becomes 0";
  EXPECT_EQ(HobA->Length, UINT64{kSizeA});
  EXPECT_EQ(HobA2->BaseAddress, UINT64{kRamA});
  EXPECT_EQ(T[0].FvHandle, kRamA);
  EXPECT_EQ(T[0].FvHeader, kFlashA) << "the header is the core-table pass's job";
  EXPECT_EQ(HobB->BaseAddress, UINT64{kFlashB});
  EXPECT_EQ(T[1].FvHandle, kFlashB);
  EXPECT_EQ(Fv2->BaseAddress, UINT64{kFlashA});
  EXPECT_EQ(HobC->BaseAddress, UINT64{kFlashC});
  EXPECT_EQ(T[2].FvHandle, kFlashC);
}

// Core data that failed its checks: the HOBs move, the core's words do not.
TEST(RepointFvHobsAndPpis, CoreDataNotUsableIsLeftAlone) {
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 1);
  auto *Hob = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  Record Rec = Record::Usual();
  RepointFvHobsAndPpis(F.Pei(), &Rec.R, FALSE);
  EXPECT_EQ(Hob->BaseAddress, UINT64{kRamA});
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHandle, kFlashA);
}

TEST(RepointFvHobsAndPpis, FirstHobAndShortHobsAreNotRead) {
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 1);
  // An FV HOB as the very first HOB of the list is never examined.
  auto *First = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME *>(
      F.AppendRaw(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  First->BaseAddress = kFlashA;
  First->Length = kSizeA;
  // An FV HOB too short for its Length field. It is followed by a 4-byte HOB
  // of type 0, which also ends the walk: read as Length, that HOB's header
  // gives low bits 0x00040000 = kSizeA, so a read past the short HOB would
  // match entry A and move it.
  auto *Short = F.AddFvHob(EFI_HOB_TYPE_FV, 0, 0, 16);
  std::memcpy(reinterpret_cast<UINT8 *>(Short) + 8, &kFlashA, 4);
  F.AppendRaw(0, 4);
  Record Rec = Record::Usual();
  RepointFvHobsAndPpis(F.Pei(), &Rec.R, TRUE);
  EXPECT_EQ(First->BaseAddress, UINT64{kFlashA});
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHandle, kFlashA);
  UINT32 ShortBase;
  std::memcpy(&ShortBase, reinterpret_cast<UINT8 *>(Short) + 8, 4);
  EXPECT_EQ(ShortBase, kFlashA);
}

TEST(RepointFvHobsAndPpis, MovesInfoPpisUpToTheFirstMissingInstance) {
  FakePei F;
  auto *P0 = F.AddInfoPpi(kFlashA, kSizeA);
  auto *P1 = F.AddInfoPpi(kFlashB, kSizeB - 1); // other size
  auto *P2 = F.AddInfoPpi(kFlashC, kSizeC);     // not copied
  auto *P3 = F.AddInfoPpi(kFlashB, kSizeB);
  F.InfoPpis.push_back(nullptr); // instance 4 fails
  auto *P5 = F.AddInfoPpi(kFlashA, kSizeA);
  Record Rec = Record::Usual();
  RepointFvHobsAndPpis(F.Pei(), &Rec.R, TRUE);

  EXPECT_EQ(Addr(P0->FvInfo), kRamA);
  EXPECT_EQ(P0->FvInfoSize, kSizeA);
  EXPECT_EQ(Addr(P1->FvInfo), kFlashB);
  EXPECT_EQ(Addr(P2->FvInfo), kFlashC);
  EXPECT_EQ(Addr(P3->FvInfo), kRamB);
  EXPECT_EQ(Addr(P5->FvInfo), kFlashA) << "the walk ends at the first failure";
  EXPECT_EQ(F.InfoInstancesAsked, (std::vector<UINTN>{0, 1, 2, 3, 4}));
}

TEST(RepointFvHobsAndPpis, BootModeFailureMovesNoHobOrPpi) {
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 1);
  auto *Hob = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  auto *Ppi = F.AddInfoPpi(kFlashA, kSizeA);
  F.BootModeStatus = EFI_DEVICE_ERROR;
  Record Rec = Record::Usual();
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.BootModeCalls, 1u);
  EXPECT_EQ(Hob->BaseAddress, UINT64{kFlashA});
  EXPECT_EQ(Addr(Ppi->FvInfo), kFlashA);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHandle, kFlashA);
  EXPECT_TRUE(F.InfoInstancesAsked.empty());
  // The core table is moved before the boot mode is asked.
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHeader, kRamA);
}

TEST(RepointFvHobsAndPpis, EmptyCoreTableStillMovesHobsAndPpis) {
  FakePei F;
  F.SetTable(1, 0);
  F.SetEntry(0, kFlashA, 1); // beyond CoreFvCount: never touched
  auto *Hob = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  auto *Ppi = F.AddInfoPpi(kFlashB, kSizeB);
  Record Rec = Record::Usual();
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHeader, kFlashA);
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHandle, kFlashA);
  EXPECT_EQ(Hob->BaseAddress, UINT64{kRamA});
  EXPECT_EQ(Addr(Ppi->FvInfo), kRamB);
}

TEST(Repoint, SecondRunWithTheSameRecordMovesNothing) {
  FakePei F;
  F.SetTable(3, 3);
  F.SetEntry(0, kFlashA, 4);
  F.SetEntry(1, kFlashB, 2);
  F.SetEntry(2, kFlashC, 2);
  F.SetCurrent(1, {kFlashB + 0x78, kFlashB + 0x178});
  auto *HobA = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashA, kSizeA);
  auto *HobB = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashB, kSizeB);
  auto *PpiA = F.AddInfoPpi(kFlashA, kSizeA);
  Record Rec = Record::Usual();
  RepointAll(F, Rec.R);

  auto Snapshot = [&] {
    std::vector<UINT32> S;
    for (UINT32 J = 0; J < 3; J++) {
      const CORE_FV_ENTRY &E = F.Block.Core.CoreFvTable[J];
      S.insert(S.end(), {E.FvHeader, E.FvHandle});
      S.insert(S.end(), E.FvFileHandles, E.FvFileHandles + testsupport::kCoreFvFileHandles);
    }
    const UINT32 *W = F.Block.Core.CoreCurrentFvFileHandles;
    S.insert(S.end(), W, W + testsupport::kCoreFvFileHandles);
    S.insert(S.end(), {static_cast<UINT32>(HobA->BaseAddress),
                       static_cast<UINT32>(HobB->BaseAddress), Addr(PpiA->FvInfo)});
    return S;
  };
  const std::vector<UINT32> First = Snapshot();
  EXPECT_EQ(First[1 * (2 + testsupport::kCoreFvFileHandles)], kRamB);
  RepointAll(F, Rec.R);
  EXPECT_EQ(Snapshot(), First);

  // The end-of-PEI run: C is now copied; only C moves, A and B stay put.
  Rec.R.Fv[2].Copied = 1;
  auto *HobC = F.AddFvHob(EFI_HOB_TYPE_FV, kFlashC, kSizeC);
  RepointAll(F, Rec.R);
  EXPECT_EQ(F.Block.Core.CoreFvTable[2].FvHeader, kRamC);
  EXPECT_EQ(F.Block.Core.CoreFvTable[2].FvHandle, kRamC);
  EXPECT_EQ(HobC->BaseAddress, UINT64{kRamC});
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvFileHandles[3], kRamA + 0x378);
}

TEST(RepointFvHobsAndPpis, InfoPpiLyingInListedFlashIsLeftAlone) {
  // A static PPI of a PEIM running in place: its interface lies inside the
  // flash span of a listed FV. Host memory stands in for flash: the record
  // lists the first 0x1000 bytes of Region as an FV that is not copied, and
  // the HOB list describes all else as system memory.
  alignas(8) UINT8 Region[0x1040]{};
  Record Rec = Record::Usual();
  Rec.Add(Addr(Region), 0x1000, 0, 0);
  auto PpiAt = [&](UINT32 Offset) {
    auto *Ppi = reinterpret_cast<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *>(Region + Offset);
    Ppi->FvInfo = reinterpret_cast<VOID *>(static_cast<uintptr_t>(kFlashA));
    Ppi->FvInfoSize = kSizeA;
    return Ppi;
  };
  auto *Inside = PpiAt(0x400);
  auto *Straddle = PpiAt(0x1000 - 0x10); // its FvInfo word is already past the span
  auto *Past = PpiAt(0x1000);
  FakePei F;
  F.PhitMemory[1] = 0;
  F.AddSystemMemory(0, Addr(Region));
  F.AddSystemMemory(Addr(Region) + 0x1000u, FOUR_GIB - Addr(Region) - 0x1000u);
  F.InfoPpis = {Inside, Straddle, Past};
  auto *InRam = F.AddInfoPpi(kFlashA, kSizeA);
  RepointFvHobsAndPpis(F.Pei(), &Rec.R, TRUE);
  EXPECT_EQ(Addr(Inside->FvInfo), kFlashA);
  EXPECT_EQ(Addr(Straddle->FvInfo), kFlashA);
  EXPECT_EQ(Addr(Past->FvInfo), kRamA);
  EXPECT_EQ(Addr(InRam->FvInfo), kRamA);
}

} // namespace

namespace {

// A stop file ends the used part: the copy holds nothing past UsedSize, so
// the handles of files there keep naming flash, in the entry's list and in
// the working array alike.
TEST(RepointCoreFvTable, HandlesPastUsedSizeStayInFlash) {
  FakePei F;
  F.SetTable(1, 1);
  F.SetEntry(0, kFlashA, 4); // files at 0x78, 0x178, 0x278, 0x378
  F.SetCurrent(0, {kFlashA + 0x78, kFlashA + 0x178, kFlashA + 0x278, kFlashA + 0x378});
  Record Rec;
  Rec.Add(kFlashA, kSizeA, kRamA, 1);
  Rec.R.Fv[0].UsedSize = 0x278; // the third file is the stop file
  RepointCoreFvTable(F.Pei(), &Rec.R);
  const UINT32 Expected[] = {kRamA + 0x78, kRamA + 0x178, kFlashA + 0x278, kFlashA + 0x378};
  for (UINT32 K = 0; K < 4; K++) {
    EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvFileHandles[K], Expected[K]) << K;
    EXPECT_EQ(F.Block.Core.CoreCurrentFvFileHandles[K], Expected[K]) << K;
  }
  EXPECT_EQ(F.Block.Core.CoreFvTable[0].FvHeader, kRamA);
}

} // namespace

#endif
