// The PEI core's private data at the services pointer, the IDT below which
// the pointer sits, and the FV HOBs, FV-info PPIs and FV2 HOBs of the platform.
#include "FvBuilder.h"

#include "module/platform/Platform.h"
#include "support/KnownGuids.h"

#include <gtest/gtest.h>

namespace {

using namespace simtest;

// Narrows a pointer to the 32-bit form in which simulated memory stores addresses. The cast keeps
// just the low 32 bits, so comparisons hold only while host pointers fit in 32 bits.
uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Offsets written out as each core is known to keep them, apart from the
// simulator's table: a wrong entry there would otherwise pass unseen.
struct LayoutFacts {
  // The facts mix two origins: count, table, current and index are offsets from the services
  // pointer, while state, handles and peimCount are offsets within one FV table entry, and
  // entrySize is the stride between entries. A signature of 0 means that none is checked; a
  // peimCount of 0 means that the handle list ends with a null handle instead of being counted.
  sim::CoreLayout layout;
  uint32_t signature, count, table, current, index, entrySize, state, handles, peimCount;
  // True where the current-FV pointer leads to the first entry's own handle array, false where it
  // leads to a separate copy.
  bool shared;
};
// Example for the second row: entry 1 starts at table + 32, so its handle pointer is read at table
// + 32 + 0x14 = table + 0x34.
constexpr LayoutFacts kFacts[] = {
    {sim::CoreLayout::Documented, 0, 0x1C, 0x20, 0x2C, 0x34, 28, 0x0C, 0x10, 0, false},
    {sim::CoreLayout::Ovmf202211, 0x43696550, 0x30, 0x38, 0x48, 0x50, 32, 0x10, 0x14, 0x0C, true},
};

// Reads the core data twice, once as raw words at the offsets of kFacts and once through the
// boot's accessors, so an accessor that uses a wrong offset disagrees with the raw word.
TEST(CoreData, LayoutAtTheServicesPointer) {
  for (const LayoutFacts &f : kFacts) {
    SCOPED_TRACE(sim::coreLayoutInfo(f.layout).name);
    // Of these two files only the PEIM belongs in the dispatch list, which is why the second FV
    // must show exactly one state and, where it is counted, one PEIM.
    Fv second;
    second.files = {{Name(20), EFI_FV_FILETYPE_PEIM, 30}, {Name(21), EFI_FV_FILETYPE_DRIVER, 30}};
    sim::Machine machine(Config({BootFv(), second}));
    sim::BootOptions options;
    options.coreLayout = f.layout;
    options.dispatchedPeims = {Name(4), Name(20)};
    sim::Boot &boot = machine.startBoot(options);
    const EFI_PEI_SERVICES **P = boot.services();
    const uint32_t p = Addr(P);
    sim::Memory &mem = boot.memory();
    // The range runs from p - 4, the signature, to p + 0x54, the end of the last word read (index
    // at 0x50). An offset added beyond that needs a larger range here.
    ASSERT_TRUE(mem.contains(p - 4, 0x58));
    EXPECT_EQ(mem.region(sim::RegionKind::TempRam), mem.regionOf(p));
    // *P is the services table; it lives in temporary RAM too.
    EXPECT_EQ(mem.read32(p), Addr(*P));
    EXPECT_EQ((*P)->Hdr.Signature, PEI_SERVICES_SIGNATURE);
    EXPECT_TRUE(mem.contains(Addr(*P), sizeof(EFI_PEI_SERVICES)));
    if (f.signature != 0) {
      EXPECT_EQ(mem.read32(p - 4), f.signature);
    }

    ASSERT_EQ(mem.read32(p + f.count), 2u);
    EXPECT_EQ(mem.read32(p + f.index), 0u);
    const uint32_t table = mem.read32(p + f.table);
    EXPECT_EQ(table, boot.coreFvEntryAddress(0));
    // Building the same FV again yields the file offsets. The headers take 0x48 bytes and files
    // are 8-aligned, so the files listed below start at 0xC8, 0x140 and 0x188; the FV lies at the
    // start of flash, so adding kFlashBase gives their addresses.
    std::vector<uint32_t> offsets;
    (void)Build(BootFv(), &offsets);
    const uint32_t e0 = table, e1 = table + f.entrySize;
    EXPECT_EQ(mem.read32(e0), kFlashBase);
    EXPECT_EQ(mem.read32(e0 + 8), kFlashBase);
    EXPECT_EQ(mem.read32(e1), kFlashBase + BootFv().length);
    // The dispatch list: PEIM and combined PEIM/driver files in flash order.
    const std::vector<uint32_t> list = {kFlashBase + offsets[1], kFlashBase + offsets[3],
                                        kFlashBase + offsets[4]};
    EXPECT_EQ(boot.fvFileHandles(0), list);
    const uint32_t handles0 = mem.read32(e0 + f.handles), states0 = mem.read32(e0 + f.state);
    // 256 bytes hold 64 handles of 4 bytes, matching the 64 one-byte states checked next: index k
    // means the same PEIM in both arrays.
    EXPECT_TRUE(mem.contains(handles0, 256));
    EXPECT_TRUE(mem.contains(states0, 64));
    for (unsigned k = 0; k < 3; k++) {
      EXPECT_EQ(mem.read32(handles0 + 4 * k), list[k]);
      // The list order is Name(2), Name(4), Name(5), so index 1 is the one PEIM of this FV named
      // in dispatchedPeims. State 1 means dispatched, 0 not yet.
      EXPECT_EQ(mem.read8(states0 + k), k == 1 ? 1 : 0) << "Name(4) is dispatched";
    }
    EXPECT_EQ(boot.peimStates(1), std::vector<uint8_t>{1});
    if (f.peimCount != 0) {
      // Counted: exactly three handles; the slot after them is no end mark.
      EXPECT_EQ(mem.read32(e0 + f.peimCount), 3u);
      EXPECT_EQ(mem.read32(e1 + f.peimCount), 1u);
      EXPECT_NE(mem.read32(handles0 + 12), 0u);
    } else {
      // Without a count, a reader finds the end of the list by this null handle.
      EXPECT_EQ(mem.read32(handles0 + 12), 0u);
    }
    const uint32_t current = mem.read32(p + f.current);
    EXPECT_EQ(boot.currentFvFileHandles(), list);
    if (f.shared) {
      EXPECT_EQ(current, handles0);
    } else {
      // A separate copy of the boot FV's handles.
      EXPECT_NE(current, handles0);
      // Changing the copy must show in currentFvFileHandles() and not in fvFileHandles(0), which
      // proves that each accessor follows its own pointer. The write spoils the current list, so
      // it comes after the checks on it.
      mem.write32(current, 0x1234);
      EXPECT_NE(boot.currentFvFileHandles(), boot.fvFileHandles(0));
    }
  }
}

TEST(CoreData, PeimStatesAndAllBootFvPeimsDispatched) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.allBootFvPeimsDispatched = true;
  // Name(2) has no explicit state and keeps the 1 of the blanket option, so the expected states
  // are 1, 2, 3 in flash order.
  options.peimStates = {{Name(4), 2}, {Name(5), 3}};
  sim::Boot &boot = machine.startBoot(options);
  std::vector<uint8_t> states = boot.peimStates(0);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], 1);
  EXPECT_EQ(states[1], 2) << "an explicit state wins";
  EXPECT_EQ(states[2], 3);
}

// Garbage lands at the layout's offsets; the core's own services go on from
// its real table.
TEST(CoreData, GarbageAtTheOffsetsLeavesTheCoresServicesAlone) {
  for (const LayoutFacts &f : kFacts) {
    SCOPED_TRACE(sim::coreLayoutInfo(f.layout).name);
    sim::Machine machine(Config({BootFv()}));
    sim::BootOptions options;
    options.coreLayout = f.layout;
    options.coreGarbage = {sim::CoreGarbage::Table, sim::CoreGarbage::Signature};
    sim::Boot &boot = machine.startBoot(options);
    const EFI_PEI_SERVICES **P = boot.services();
    sim::Memory &mem = boot.memory();
    // The raw words are checked first: they prove that the garbage is in place, so the service
    // call below succeeds despite it and not because it is absent.
    EXPECT_EQ(mem.read32(Addr(P) + f.table), 2u);
    if (f.signature != 0) {
      EXPECT_EQ(mem.read32(Addr(P) - 4), 0u);
    }
    EFI_PEI_FV_HANDLE volume = nullptr;
    ASSERT_EQ((*P)->FfsFindNextVolume(P, 0, &volume), EFI_SUCCESS);
    EXPECT_EQ(Addr(volume), kFlashBase);
    EXPECT_EQ(boot.coreFvEntry(0).FvHeader, kFlashBase);
  }
}

TEST(CoreData, IdtHoldsTheServicesPointerBelowIt) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  // The host seam gives what SIDT would: the simulated IDT's base.
  EXPECT_EQ(ReadIdtBase(), boot.idtBase());
  EXPECT_EQ(boot.memory().region(sim::RegionKind::TempRam), boot.memory().regionOf(boot.idtBase()));
  // On IA32 the PEI services pointer is kept in the 4 bytes just below the IDT, where code without
  // a services argument can find it.
  EXPECT_EQ(boot.memory().read32(boot.idtBase() - 4), boot.servicesAddress());
  // A new boot is the platform from then on.
  sim::Boot &next = machine.startBoot();
  EXPECT_EQ(ReadIdtBase(), next.idtBase());
}

TEST(CoreData, FvHobsAndFvInfoPpisForEveryCoreFv) {
  Fv second;
  // Twice the length of the boot FV, so a HOB or PPI that carried the other FV's length would be
  // noticed.
  second.length = 0x8000;
  second.files = {{Name(20), EFI_FV_FILETYPE_DRIVER, 30}};
  sim::Machine machine(Config({BootFv(), second}));
  sim::Boot &boot = machine.startBoot();
  std::vector<sim::HobInfo> fvHobs = boot.hobsOfType(EFI_HOB_TYPE_FV);
  std::vector<uint32_t> infos = boot.locateAll(testsupport::kFirmwareVolumeInfoPpi);
  ASSERT_EQ(fvHobs.size(), 2u);
  ASSERT_EQ(infos.size(), 2u);
  const uint32_t bases[] = {kFlashBase, kFlashBase + 0x4000};
  const uint32_t lengths[] = {0x4000, 0x8000};
  for (unsigned i = 0; i < 2; i++) {
    auto hob = boot.memory().read<EFI_HOB_FIRMWARE_VOLUME>(fvHobs[i].address);
    EXPECT_EQ(hob.BaseAddress, bases[i]);
    EXPECT_EQ(hob.Length, lengths[i]);
    ASSERT_EQ(boot.memory().regionOf(infos[i]), boot.memory().region(sim::RegionKind::TempRam));
    auto ppi = boot.memory().read<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>(infos[i]);
    EXPECT_TRUE(sim::sameGuid(ppi.FvFormat, testsupport::kFirmwareFileSystem2));
    EXPECT_EQ(Addr(ppi.FvInfo), bases[i]);
    EXPECT_EQ(ppi.FvInfoSize, lengths[i]);
  }
  EXPECT_EQ(boot.coreData().CoreFvCount, 2u) << "known FVs are not added twice";

  sim::BootOptions none;
  none.fvHobsAndInfoPpis = false;
  // The same machine boots again with the option off, so HOBs or PPIs left over from the boot
  // before would show here.
  sim::Boot &bare = machine.startBoot(none);
  EXPECT_TRUE(bare.hobsOfType(EFI_HOB_TYPE_FV).empty());
  EXPECT_TRUE(bare.locateAll(testsupport::kFirmwareVolumeInfoPpi).empty());
}

// The core follows FV-info PPIs: an FV announced later joins its table.
TEST(CoreData, FvInfoPpiForANewFvAddsATableEntry) {
  Fv second;
  second.files = {{Name(20), EFI_FV_FILETYPE_PEIM, 30}};
  sim::MachineConfig config = Config({BootFv(), second});
  // The flash holds both FVs, but the core is told of the first alone. Left to search the flash,
  // it would know both from the start and the PPI would add nothing.
  config.coreFvs = {kFlashBase};
  sim::Machine machine(config);
  sim::Boot &boot = machine.startBoot();
  ASSERT_EQ(boot.coreData().CoreFvCount, 1u);
  uint32_t info = boot.allocateTemp(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI));
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI ppi{testsupport::kFirmwareFileSystem2,
                                       reinterpret_cast<VOID *>(uintptr_t{kFlashBase + 0x4000}),
                                       0x4000, nullptr, nullptr};
  // The PPI must be complete in simulated memory before it is installed, because the core acts on
  // it during installPpi: the count is checked right after the call.
  boot.memory().write(info, ppi);
  boot.installPpi(testsupport::kFirmwareVolumeInfoPpi, info);
  ASSERT_EQ(boot.coreData().CoreFvCount, 2u);
  EXPECT_EQ(boot.coreFvEntry(1).FvHeader, kFlashBase + 0x4000);
  EXPECT_EQ(boot.fvFileHandles(1).size(), 1u);
}

TEST(CoreData, Fv2HobsWithTheirMemoryAllocation) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  // The first base is not page-aligned. 0x80100800 + 0x1800 ends at 0x80102000, so its allocation
  // covers 0x80100000 to 0x80102000, which is 0x2000 bytes and not 0x1800.
  options.fv2s = {{0x80100800u, 0x1800, Name(60), Name(61)}, {0, 0x2000, Name(62), Name(63)}};
  options.fv2s[1].allocationType = EfiBootServicesCode;
  sim::Boot &boot = machine.startBoot(options);
  std::vector<sim::HobInfo> fv2 = boot.hobsOfType(EFI_HOB_TYPE_FV2);
  std::vector<sim::HobInfo> alloc = boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  ASSERT_EQ(fv2.size(), 2u);
  ASSERT_EQ(alloc.size(), 2u);
  auto f0 = boot.memory().read<EFI_HOB_FIRMWARE_VOLUME2>(fv2[0].address);
  auto a0 = boot.memory().read<EFI_HOB_MEMORY_ALLOCATION>(alloc[0].address);
  EXPECT_EQ(f0.BaseAddress, 0x80100800u);
  EXPECT_TRUE(sim::sameGuid(f0.FvName, Name(60)));
  EXPECT_EQ(a0.AllocDescriptor.MemoryBaseAddress, 0x80100000u) << "the page that holds the base";
  EXPECT_EQ(a0.AllocDescriptor.MemoryLength, 0x2000u);
  EXPECT_EQ(a0.AllocDescriptor.MemoryType, EfiBootServicesData);
  // Base 0: the platform allocates the FV's pages from the top of memory.
  auto f1 = boot.memory().read<EFI_HOB_FIRMWARE_VOLUME2>(fv2[1].address);
  auto a1 = boot.memory().read<EFI_HOB_MEMORY_ALLOCATION>(alloc[1].address);
  // Memory ends at 0x80000000 + 0x400000, so the 0x2000 bytes start at 0x803FE000.
  EXPECT_EQ(f1.BaseAddress, 0x80400000u - 0x2000);
  EXPECT_EQ(a1.AllocDescriptor.MemoryBaseAddress, f1.BaseAddress);
  EXPECT_EQ(a1.AllocDescriptor.MemoryType, EfiBootServicesCode);
  EXPECT_EQ(boot.pagesAllocated(), 0u) << "the platform's pages are not the module's";
}

} // namespace
