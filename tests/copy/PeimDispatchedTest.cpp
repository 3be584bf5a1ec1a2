// IsPeimDispatched over a PEI core FV table built in host memory. The FV
// headers it reads are host buffers too; only their addresses and FvLength
// matter, so an FV can be made to end exactly at 4 GiB.
#include "module/copy/Copy.h"
#include "module/foundation/PeiFoundation.h"
#include "sim/CoreLayout.h"
#include "support/Limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

constexpr UINT64 kFourGiB = 0x100000000ull;

UINT32 AddressOf(const void *P) { return (UINT32)(UINTN)P; }

// A core FV table, in the layout of the module's build as the simulated core
// describes it, whose entries each own an FV header and exact-size handle and
// state arrays (ASan catches a read past either).
struct CoreTable {
  // Each FV owns its whole span, so no two FVs of a table overlap; an FV
  // ending at 4 GiB owns just its header.
  struct Fv {
    std::vector<uint64_t> Storage;
    std::vector<UINT32> Handles = std::vector<UINT32>(testsupport::kCoreFvFileHandles, 0);
    std::vector<UINT8> States = std::vector<UINT8>(testsupport::kCoreFvFileHandles, 0);
    unsigned Count = 0; // the PEIM count of a counted layout: past the last slot listed
    EFI_FIRMWARE_VOLUME_HEADER *Header() {
      return reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Storage.data());
    }
    UINT32 Base() const { return AddressOf(Storage.data()); }
  };
  const sim::CoreLayoutInfo &Layout = sim::coreLayoutInfo(sim::moduleCoreLayout());
  std::deque<Fv> Fvs;                                          // stable references across AddFv
  std::vector<uint32_t> Entries;                               // the table, in words
  std::vector<uint32_t> Data = std::vector<uint32_t>(0x40, 0); // P's words

  // Length 0 means: up to 4 GiB.
  Fv &AddFv(UINT64 Length) {
    Fv &New = Fvs.emplace_back();
    UINT64 Bytes =
        Length > sizeof(EFI_FIRMWARE_VOLUME_HEADER) ? Length : sizeof(EFI_FIRMWARE_VOLUME_HEADER);
    New.Storage.assign(Bytes / sizeof(uint64_t), 0);
    New.Header()->FvLength = Length != 0 ? Length : kFourGiB - New.Base();
    return New;
  }
  static void List(Fv &In, unsigned Slot, UINT32 Handle, UINT8 State) {
    In.Handles[Slot] = Handle;
    In.States[Slot] = State;
    In.Count = Slot + 1 > In.Count ? Slot + 1 : In.Count;
  }
  uint32_t &Word(unsigned Entry, uint32_t Offset) {
    return Entries[(Entry * Layout.entrySize + Offset) / 4];
  }
  CONST EFI_PEI_SERVICES **Services(unsigned Count = 0) {
    Entries.assign(Fvs.size() * Layout.entrySize / 4, 0);
    for (unsigned I = 0; I < Fvs.size(); I++) {
      Word(I, Layout.fvHeader) = Fvs[I].Base();
      Word(I, Layout.fvHandle) = Fvs[I].Base();
      Word(I, Layout.peimState) = AddressOf(Fvs[I].States.data());
      Word(I, Layout.fileHandles) = AddressOf(Fvs[I].Handles.data());
      if (Layout.counted()) {
        Word(I, Layout.peimCount) = Fvs[I].Count;
      }
    }
    Data[Layout.fvTable / 4] = AddressOf(Entries.data());
    Data[Layout.fvCount / 4] = Count != 0 ? Count : (UINT32)Fvs.size();
    return (CONST EFI_PEI_SERVICES **)Data.data();
  }
};

BOOLEAN Dispatched(CONST EFI_PEI_SERVICES **Services, UINT32 Handle) {
  return IsPeimDispatched(Services, (EFI_PEI_FILE_HANDLE)(UINTN)Handle);
}

// The boot FV normally ends at 4 GiB: FvHeader + FvLength is 0 in 32 bits,
// and a plain end test would find none of its PEIMs dispatched.
TEST(IsPeimDispatched, BootFvEndingAtFourGiB) {
  CoreTable T;
  CoreTable::Fv &Boot = T.AddFv(0);
  ASSERT_EQ((UINT32)(Boot.Base() + Boot.Header()->FvLength), 0u) << "sum wraps in 32 bits";
  const UINT32 First = Boot.Base() + 0x100, Last = 0xFFFFFFF8u, Other = Boot.Base() + 0x200;
  CoreTable::List(Boot, 0, First, 1);
  CoreTable::List(Boot, 1, Other, 0);
  CoreTable::List(Boot, 2, Last, 1);
  CONST EFI_PEI_SERVICES **Services = T.Services();
  EXPECT_TRUE(Dispatched(Services, First));
  EXPECT_TRUE(Dispatched(Services, Last)) << "a handle in the last bytes below 4 GiB";
  EXPECT_FALSE(Dispatched(Services, Other));
  EXPECT_FALSE(Dispatched(Services, Boot.Base() - 8)) << "below the FV";
}

// State 1 means run in both layouts; 3 (done) only in the OVMF core's; 2
// (registered for shadow) runs again from memory, so it is pending in both.
TEST(IsPeimDispatched, OnlyTheLayoutsRunStatesOfAListedHandleCount) {
  CoreTable T;
  CoreTable::Fv &Fv = T.AddFv(0x10000);
  const UINT32 Base = Fv.Base();
  const bool ThreeIsDone = sim::moduleCoreLayout() == sim::CoreLayout::Ovmf202211;
  const struct {
    UINT8 State;
    bool Dispatched;
  } Cases[] = {{1, true}, {0, false}, {2, false}, {0xFF, false}, {3, ThreeIsDone}};
  for (unsigned I = 0; I < std::size(Cases); I++) {
    CoreTable::List(Fv, I, Base + 0x100 * (I + 1), Cases[I].State);
  }
  // Listed after the list's end (a 0 handle, or the PEIM count): not part of it.
  CoreTable::List(Fv, 6, Base + 0x800, 1);
  Fv.Count = 5;
  CONST EFI_PEI_SERVICES **Services = T.Services();
  for (unsigned I = 0; I < std::size(Cases); I++) {
    EXPECT_EQ(Dispatched(Services, Base + 0x100 * (I + 1)), Cases[I].Dispatched)
        << "state " << unsigned(Cases[I].State);
  }
  EXPECT_FALSE(Dispatched(Services, Base + 0x700)) << "not listed";
  EXPECT_FALSE(Dispatched(Services, Base + 0x800)) << "after the list's end";
}

TEST(IsPeimDispatched, FullHandleListIsReadToItsLastSlotOnly) {
  CoreTable T;
  CoreTable::Fv &Fv = T.AddFv(0x100000);
  for (unsigned K = 0; K < testsupport::kCoreFvFileHandles; K++) {
    CoreTable::List(Fv, K, Fv.Base() + 0x100 * (K + 1), K == 63 ? 1 : 0);
  }
  CONST EFI_PEI_SERVICES **Services = T.Services();
  EXPECT_TRUE(Dispatched(Services, Fv.Base() + 0x100 * 64));
  EXPECT_FALSE(Dispatched(Services, Fv.Base() + 0x100 * 65)) << "no 65th slot";
}

// The FV containing the handle decides; the answer comes from its list only.
TEST(IsPeimDispatched, ContainingCoreFvDecides) {
  CoreTable T;
  CoreTable::Fv &A = T.AddFv(0x1000);
  CoreTable::Fv &B = T.AddFv(0x1000);
  const UINT32 InB = B.Base() + 0x80;
  CoreTable::List(A, 0, InB, 1); // a stale listing in the wrong FV
  CoreTable::List(B, 0, InB, 0);
  CoreTable::List(B, 1, B.Base() + 0x100, 1);
  CONST EFI_PEI_SERVICES **Services = T.Services();
  EXPECT_FALSE(Dispatched(Services, InB));
  EXPECT_TRUE(Dispatched(Services, B.Base() + 0x100));
  EXPECT_FALSE(Dispatched(Services, A.Base() + 0x1000)) << "first byte past A";
}

TEST(IsPeimDispatched, FileInNoScannedCoreFvIsNotDispatched) {
  // Entry 1 has FvHeader 0: the scan ends there, before entry 2.
  CoreTable T;
  T.AddFv(0x1000);
  T.AddFv(0x1000);
  CoreTable::Fv &Late = T.AddFv(0x1000);
  CoreTable::List(Late, 0, Late.Base() + 0x40, 1);
  CONST EFI_PEI_SERVICES **Services = T.Services();
  EXPECT_TRUE(Dispatched(Services, Late.Base() + 0x40));
  T.Word(1, T.Layout.fvHeader) = 0;
  EXPECT_FALSE(Dispatched(Services, Late.Base() + 0x40));

  // Thirteen entries: the thirteenth is beyond every scan.
  CoreTable Many;
  for (unsigned I = 0; I < 13; I++) {
    Many.AddFv(0x1000);
  }
  CoreTable::List(Many.Fvs[11], 0, Many.Fvs[11].Base() + 0x40, 1);
  CoreTable::List(Many.Fvs[12], 0, Many.Fvs[12].Base() + 0x40, 1);
  CONST EFI_PEI_SERVICES **ManyServices = Many.Services();
  EXPECT_TRUE(Dispatched(ManyServices, Many.Fvs[11].Base() + 0x40));
  EXPECT_FALSE(Dispatched(ManyServices, Many.Fvs[12].Base() + 0x40));

  // CoreFvCount bounds the scan as well.
  CONST EFI_PEI_SERVICES **OneEntry = T.Services(1);
  EXPECT_FALSE(Dispatched(OneEntry, Late.Base() + 0x40));
}

} // namespace
