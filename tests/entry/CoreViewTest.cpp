// The module's view of the PEI core's private data on the sample platform: a
// core of another layout than the module's, and garbage at the offsets it
// reads, leave every byte of the core's data as it was, nothing is copied file
// by file, the boot goes on, and the module's HOB says why; with its own
// layout, the states of the layout decide which PEIMs keep their bodies.
#include "module/entry/Entry.h"
#include "module/record/RomImageRecord.h"
#include "sim/CoreLayout.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

using nlohmann::json;

json SampleDescription() {
  std::ifstream In(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
  return json::parse(In);
}

// The verdict words of the module's HOB, as its header names them.
enum Verdict : uint32_t {
  kUsable = 0,
  kSignature = 1,
  kFvCount = 2,
  kTable = 3,
  kBootFv = 4,
  kFvHeader = 5,
  kHandles = 6,
};

// Every byte a reader of the boot's layout could follow from P, wherever the
// words point inside simulated memory: P's words and the signature below them,
// the table the table word names, and each listed entry's arrays.
std::vector<uint8_t> CoreBytes(sim::Boot &B) {
  const sim::CoreLayoutInfo &L = B.coreLayout();
  const sim::Memory &M = B.memory();
  const uint32_t P = B.coreDataAddress();
  std::vector<uint8_t> Out = M.readBytes(P - 4, 0x60);
  auto Take = [&](uint32_t At, uint32_t Length) {
    if (At != 0 && M.contains(At, Length)) {
      std::vector<uint8_t> Bytes = M.readBytes(At, Length);
      Out.insert(Out.end(), Bytes.begin(), Bytes.end());
    }
  };
  const uint32_t Table = M.read32(P + L.fvTable);
  const uint32_t Count = std::min<uint32_t>(M.read32(P + L.fvCount), 16);
  Take(Table, Count * L.entrySize);
  for (uint32_t J = 0; Table != 0 && M.contains(Table, (J + 1) * L.entrySize) && J < Count; J++) {
    Take(M.read32(Table + J * L.entrySize + L.fileHandles), 256);
    Take(M.read32(Table + J * L.entrySize + L.peimState), 64);
  }
  Take(M.read32(P + L.currentHandles), 256);
  return Out;
}

struct Outcome {
  std::optional<uint32_t> Verdict;
  HOB_ROM_IMAGE Record{};
  bool Untouched = false;
  sim::BootReport Report;
};

Outcome Boot(testsupport::Platform &P, sim::BootOptions Options) {
  std::vector<uint8_t> Before;
  Options.beforeMemoryDiscovered = [&](sim::Boot &B) { Before = CoreBytes(B); };
  Outcome O;
  O.Report = P.machine->runBoot(Options, _ModuleEntryPoint);
  sim::Boot &B = *P.machine->currentBoot();
  O.Untouched = !Before.empty() && CoreBytes(B) == Before;
  if (std::optional<uint32_t> At = B.findGuidHob(testsupport::kCoreViewHob)) {
    EXPECT_EQ(B.memory().read32(*At + 0x18), static_cast<uint32_t>(sim::moduleCoreLayout()));
    O.Verdict = B.memory().read32(*At + 0x1C);
  }
  if (std::optional<uint32_t> At = B.findGuidHob(testsupport::kHobRomImage)) {
    O.Record = B.memory().read<HOB_ROM_IMAGE>(*At);
  }
  return O;
}

// The boot went on with every FV copied whole at end of PEI.
void ExpectWholeCopiesOnly(const Outcome &O) {
  ASSERT_EQ(O.Report.notifies.size(), 3u);
  for (const sim::NotifyRun &Run : O.Report.notifies) {
    EXPECT_EQ(Run.status, EFI_SUCCESS);
  }
  ASSERT_GT(O.Record.FvCount, 0);
  for (unsigned I = 0; I < O.Record.FvCount; I++) {
    EXPECT_EQ(O.Record.Fv[I].CopyMode, 0) << I;
    EXPECT_EQ(O.Record.Fv[I].Copied, 1) << I;
  }
}

TEST(CoreView, CoreOfAnotherLayoutIsLeftAlone) {
  const sim::CoreLayout Other = sim::moduleCoreLayout() == sim::CoreLayout::Documented
                                    ? sim::CoreLayout::Ovmf202211
                                    : sim::CoreLayout::Documented;
  testsupport::Platform P(SampleDescription());
  sim::BootOptions Options;
  Options.coreLayout = Other;
  Outcome O = Boot(P, Options);
  // A documented-layout module finds a count of 0 in the other core; the
  // other module finds no signature in the documented core.
  EXPECT_EQ(O.Verdict, Other == sim::CoreLayout::Ovmf202211 ? kFvCount : kSignature);
  EXPECT_TRUE(O.Untouched);
  ExpectWholeCopiesOnly(O);
}

TEST(CoreView, GarbageAtTheOffsetsIsLeftAlone) {
  const bool Counted = sim::coreLayoutInfo(sim::moduleCoreLayout()).counted();
  const bool Signed = sim::coreLayoutInfo(sim::moduleCoreLayout()).signature != 0;
  struct Case {
    sim::CoreGarbage Garbage;
    uint32_t Expected;
    bool Applies;
  };
  const Case Cases[] = {
      {sim::CoreGarbage::FvCount, kFvCount, true},
      {sim::CoreGarbage::Table, kTable, true},
      {sim::CoreGarbage::Entry0, kBootFv, true},
      {sim::CoreGarbage::FvHeader, kFvHeader, true},
      {sim::CoreGarbage::Handles, kHandles, true},
      {sim::CoreGarbage::Signature, kSignature, Signed},
      {sim::CoreGarbage::PeimCount, kHandles, Counted},
  };
  for (const Case &C : Cases) {
    if (!C.Applies) {
      continue;
    }
    SCOPED_TRACE(sim::coreGarbageNames()[static_cast<unsigned>(C.Garbage)]);
    testsupport::Platform P(SampleDescription());
    sim::BootOptions Options;
    Options.coreGarbage = {C.Garbage};
    Outcome O = Boot(P, Options);
    EXPECT_EQ(O.Verdict, C.Expected);
    EXPECT_TRUE(O.Untouched);
    ExpectWholeCopiesOnly(O);
  }
}

// The module's own layout: the boot FV is copied file by file, a PEIM keeps
// its body unless its state means it has run (1, and in the OVMF core 3 as
// well); 2, registered for shadow, runs again from the copy.
TEST(CoreView, TheLayoutsStatesDecideWhichPeimsKeepTheirBodies) {
  testsupport::Platform P(SampleDescription());
  sim::Boot &Probe = P.boot();
  const std::vector<uint32_t> Peims = Probe.fvFileHandles(0);
  ASSERT_GE(Peims.size(), 4u);
  auto NameOf = [&](uint32_t Handle) { return Probe.memory().read<EFI_GUID>(Handle); };
  const bool ThreeIsDone = sim::moduleCoreLayout() == sim::CoreLayout::Ovmf202211;
  const struct {
    uint32_t Handle;
    uint8_t State;
    bool Reduced;
  } Cases[] = {
      {Peims[0], 0, false}, {Peims[1], 1, true}, {Peims[2], 2, false}, {Peims[3], 3, ThreeIsDone}};
  sim::BootOptions Options;
  for (const auto &C : Cases) {
    Options.peimStates.emplace_back(NameOf(C.Handle), C.State);
  }
  Outcome O = Boot(P, Options);
  EXPECT_EQ(O.Verdict, kUsable);
  sim::Boot &B = *P.machine->currentBoot();
  const uint32_t BootFv = P.fv("boot");
  const ROM_IMAGE_FV_ENTRY *Entry = nullptr;
  for (unsigned I = 0; I < O.Record.FvCount; I++) {
    Entry = O.Record.Fv[I].FvBase == BootFv ? &O.Record.Fv[I] : Entry;
  }
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->CopyMode, 1);
  for (const auto &C : Cases) {
    const auto Header = B.memory().read<EFI_FFS_FILE_HEADER>(C.Handle);
    const uint32_t Size = Header.Size[0] | Header.Size[1] << 8 | Header.Size[2] << 16;
    const uint32_t Copy = Entry->RamBase + (C.Handle - BootFv);
    const bool Whole = B.memory().readBytes(Copy, Size) == B.memory().readBytes(C.Handle, Size);
    EXPECT_EQ(Whole, !C.Reduced) << "state " << unsigned(C.State);
  }
  // Every handle the core lists, the current ones included, moved once.
  const std::vector<uint32_t> Moved = B.fvFileHandles(0);
  ASSERT_EQ(Moved.size(), Peims.size());
  for (size_t K = 0; K < Moved.size(); K++) {
    EXPECT_EQ(Moved[K], Peims[K] - BootFv + Entry->RamBase) << K;
  }
  EXPECT_EQ(B.currentFvFileHandles(), Moved);
}

} // namespace
