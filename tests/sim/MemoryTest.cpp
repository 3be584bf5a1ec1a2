// The memory map: regions at their own addresses, bounds, read-only flash,
// reserved windows, and machines that share addresses.
#include "FvBuilder.h"

#include "module/platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

using namespace simtest;

sim::MachineConfig SmallMachine(uint8_t fill = 0x11) {
  sim::MachineConfig c;
  c.flashBase = kFlashBase;
  c.flash.assign(0x2000, fill);
  c.memorySize = 0x100000;
  return c;
}

TEST(Memory, RegionsLieAtTheirOwnAddresses) {
  sim::Machine machine(SmallMachine());
  sim::Memory &mem = machine.memory();
  ASSERT_EQ(mem.regions().size(), 3u);
  const sim::Region *flash = mem.region(sim::RegionKind::Flash);
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->base, kFlashBase);
  EXPECT_EQ(flash->size, 0x2000u);
  // The host bytes of a simulated address are the address itself.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.bytes(kFlashBase + 0x10, 4)), kFlashBase + 0x10);
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t *>(uintptr_t{kFlashBase + 0x1FFF}), 0x11);
  mem.write32(0x80000000u, 0xA1B2C3D4u);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(uintptr_t{0x80000000u}), 0xA1B2C3D4u);
  EXPECT_EQ(mem.read8(0x80000003u), 0xA1);
}

TEST(Memory, AccessOutsideOneRegionThrows) {
  sim::Machine machine(SmallMachine());
  sim::Memory &mem = machine.memory();
  struct Case {
    uint32_t addr, len;
    bool inside;
  };
  const Case cases[] = {
      {kFlashBase, 0x2000, true},       {kFlashBase + 0x1FFF, 1, true},
      {kFlashBase + 0x1FFF, 2, false},  {kFlashBase - 1, 1, false},
      {0x80000000u + 0xFFFFF, 1, true}, {0x80000000u + 0xFFFFF, 2, false},
      {0xFFFFFFFFu, 2, false},          {0x1000, 4, false},
      {0xE0000000u, 0x100000, true},    {0xE00FFFFFu, 0x2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Hex(c.addr) + "+" + Hex(c.len));
    EXPECT_EQ(mem.contains(c.addr, c.len), c.inside);
    if (c.inside) {
      EXPECT_NO_THROW((void)mem.bytes(c.addr, c.len));
    } else {
      EXPECT_THROW((void)mem.bytes(c.addr, c.len), std::out_of_range);
    }
  }
  EXPECT_TRUE(mem.isFlash(kFlashBase, 0x2000));
  EXPECT_FALSE(mem.isFlash(kFlashBase + 0x1000, 0x1001));
  EXPECT_FALSE(mem.isFlash(0x80000000u, 4));
  EXPECT_EQ(mem.flashOverlap(kFlashBase - 0x10, 0x20), 0x10u);
  EXPECT_EQ(mem.flashOverlap(kFlashBase + 0x1FF0, 0x100), 0x10u);
}

using MemoryDeathTest = ::testing::Test;

TEST_F(MemoryDeathTest, WriteToFlashFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::Machine machine(SmallMachine());
  EXPECT_DEATH({ *reinterpret_cast<volatile uint8_t *>(uintptr_t{kFlashBase + 0x100}) = 0; }, "");
  // Through the map as well: flash stays read-only for the simulator.
  EXPECT_DEATH({ machine.memory().write8(kFlashBase, 0); }, "");
  // A flash update between boots goes through patchFlash and keeps it read-only.
  const uint8_t update[] = {1, 2, 3};
  machine.memory().patchFlash(kFlashBase + 0x10, update);
  EXPECT_EQ(machine.memory().read8(kFlashBase + 0x12), 3);
  EXPECT_DEATH({ *reinterpret_cast<volatile uint8_t *>(uintptr_t{kFlashBase + 0x10}) = 0; }, "");
}

// fill() skips whole pages that hold its value already: a page written in any
// way since (a store through a pointer, the map, a partial fill) is filled
// again, in temporary RAM as in permanent memory.
TEST(Memory, FillAfterWritesLeavesOnlyTheValue) {
  sim::Machine machine(SmallMachine());
  sim::Memory &mem = machine.memory();
  for (uint32_t base : {0xE0000000u, 0x80000000u}) {
    SCOPED_TRACE(Hex(base));
    mem.fill(base, 0x8000, 0x5A);
    *reinterpret_cast<volatile uint8_t *>(uintptr_t{base + 0x1FFF}) = 1;
    mem.write32(base + 0x2FFE, 0x01020304u);
    mem.fill(base + 0x5800, 0x10, 0x00);
    mem.fill(base, 0x8000, 0x5A);
    std::vector<uint8_t> bytes = mem.readBytes(base, 0x8000);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x5A), 0x8000);
  }
}

TEST(Memory, WindowsAreReservedAtStartup) {
  for (const sim::ReservedWindow &w : sim::reservedWindows()) {
    SCOPED_TRACE(Hex(w.base));
    EXPECT_TRUE(w.reserved) << "a window of simulated addresses could not be reserved";
  }
}

TEST(Memory, RegionThatCannotBeMappedFailsClearly) {
  sim::Machine machine(SmallMachine());
  sim::Memory &mem = machine.memory();
  try {
    mem.map({0x80080000u, 0x1000, sim::RegionKind::Permanent});
    FAIL() << "an overlapping region was mapped";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("overlaps"), std::string::npos) << e.what();
  }
  EXPECT_THROW(mem.map({0x90000800u, 0x1000, sim::RegionKind::TempRam}), std::runtime_error)
      << "a region must start on a page";
  // A mapping of its own is found and released again.
  mem.map({0x88000000u, 0x3000, sim::RegionKind::TempRam});
  mem.write32(0x88002FFCu, 7);
  mem.unmap(0x88000000u);
  EXPECT_FALSE(mem.contains(0x88000000u, 1));
}

// Machines that are alive at once share the simulated addresses: the one in
// use is resident, the other keeps its contents aside.
TEST(Memory, MachinesAliveTogetherKeepTheirOwnContents) {
  sim::Machine a(SmallMachine(0xAA));
  a.memory().write32(0x80001000u, 0x0A0A0A0Au);
  sim::Machine b(SmallMachine(0xBB));
  EXPECT_EQ(b.memory().read32(0x80001000u), 0u);
  b.memory().write32(0x80001000u, 0x0B0B0B0Bu);
  EXPECT_EQ(a.memory().read8(kFlashBase), 0xAA);
  EXPECT_EQ(a.memory().read32(0x80001000u), 0x0A0A0A0Au);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(uintptr_t{0x80001000u}), 0x0A0A0A0Au);
  EXPECT_EQ(b.memory().read8(kFlashBase), 0xBB);
  EXPECT_EQ(b.memory().read32(0x80001000u), 0x0B0B0B0Bu);
  // A boot makes its machine resident, and its services pointer does too.
  sim::Boot &bootA = a.startBoot();
  (void)b.memory();
  const EFI_PEI_SERVICES **P = bootA.services();
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(uintptr_t{0x80001000u}), 0x0A0A0A0Au);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(P), bootA.servicesAddress());
  // So does a seam call: code without a services argument reads by address.
  (void)b.memory();
  uint32_t idt = static_cast<uint32_t>(ReadIdtBase());
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(uintptr_t{idt - 4}), bootA.servicesAddress());
}

} // namespace
