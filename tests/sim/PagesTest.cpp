// AllocatePages (top-down, page-aligned, one memory-allocation HOB each, the
// same addresses on every boot) and CopyMem/SetMem with the flash-read count.
#include "FvBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace simtest;

// Each test builds a machine, starts a boot and calls the PEI services through the pointer that
// boot hands out, as firmware code would. Results are then checked against what the boot recorded:
// its HOB list, its call and page counters and the bytes in simulated memory. The allocation tests
// share one request list and one helper, so the addresses from different boots and machines can be
// compared entry by entry. The copy tests read a running flash count, so their expected values
// depend on the order of the copies.
struct Request {
  EFI_MEMORY_TYPE type;
  UINTN pages;
};
// Order matters, since each block lies below the one before: from 0x80400000 down, these give
// 0x803FF000, 0x803DE000, 0x803DB000 and 0x802DB000.
const Request kRequests[] = {{EfiRuntimeServicesData, 1},
                             {EfiRuntimeServicesData, 0x21},
                             {EfiBootServicesData, 3},
                             {EfiRuntimeServicesData, 0x100}};

// Uses EXPECT because ASSERT needs a function returning void. A failed call still adds an entry,
// so index i keeps matching kRequests[i].
std::vector<uint64_t> Allocate(sim::Boot &boot) {
  const EFI_PEI_SERVICES **P = boot.services();
  std::vector<uint64_t> out;
  for (const Request &r : kRequests) {
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ((*P)->AllocatePages(P, r.type, r.pages, &a), EFI_SUCCESS);
    out.push_back(a);
  }
  return out;
}

TEST(AllocatePages, TopDownWithAMemoryAllocationHobEach) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  std::vector<uint64_t> got = Allocate(boot);
  uint64_t top = 0x80000000ull + 0x400000;
  for (size_t i = 0; i < got.size(); i++) {
    top -= uint64_t{kRequests[i].pages} * EFI_PAGE_SIZE;
    EXPECT_EQ(got[i], top) << i;
  }
  // The HOBs are expected in the order of the requests, so one index serves both lists.
  std::vector<sim::HobInfo> hobs = boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  ASSERT_EQ(hobs.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    auto h = boot.memory().read<EFI_HOB_MEMORY_ALLOCATION>(hobs[i].address);
    EXPECT_EQ(h.Header.HobLength, sizeof(EFI_HOB_MEMORY_ALLOCATION));
    EXPECT_EQ(h.AllocDescriptor.MemoryBaseAddress, got[i]);
    EXPECT_EQ(h.AllocDescriptor.MemoryLength, uint64_t{kRequests[i].pages} * EFI_PAGE_SIZE);
    EXPECT_EQ(h.AllocDescriptor.MemoryType, kRequests[i].type);
  }
  EXPECT_EQ(boot.pagesAllocated(), 1u + 0x21 + 3 + 0x100);
  EXPECT_EQ(boot.allocations().size(), got.size());
  // Permanent memory is not the PHIT's: its free temporary RAM stays as it
  // was, up to the PEIM stack.
  auto phit = boot.memory().read<EFI_HOB_HANDOFF_INFO_TABLE>(boot.hobList());
  EXPECT_EQ(phit.EfiFreeMemoryTop, boot.stackBase());
}

// What lets a later boot find its save page where the earlier one was.
TEST(AllocatePages, SameRequestsGiveTheSameAddressesOnEveryBoot) {
  sim::Machine machine(Config({BootFv()}));
  std::vector<uint64_t> first = Allocate(machine.startBoot());
  machine.osStep();
  std::vector<uint64_t> second = Allocate(machine.startBoot());
  EXPECT_EQ(first, second);
  sim::Machine other(Config({BootFv()}));
  EXPECT_EQ(Allocate(other.startBoot()), first) << "the same memory map on another machine";
}

TEST(AllocatePages, RefusesBadRequestsAndRunsOut) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  // A marker value: the check after the four refused calls proves that none of them wrote to the
  // output.
  EFI_PHYSICAL_ADDRESS a = 0x1234;
  EXPECT_EQ((*P)->AllocatePages(P, EfiConventionalMemory, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  // Permanent memory is 0x400000 bytes, or 0x400 pages, so this asks for one page too many. The
  // next request is so large that subtracting its byte size in 32 bits would wrap to a plausible
  // address, 0x80401000.
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 0x401, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 0xFFFFFFFFu, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a, 0x1234u);
  EXPECT_TRUE(boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION).empty());
  // Taking exactly 0x400 pages succeeds only if the refused requests used up nothing.
  ASSERT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 0x400, &a), EFI_SUCCESS);
  EXPECT_EQ(a, 0x80000000u) << "all of it";
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &a), EFI_OUT_OF_RESOURCES);
}

TEST(CopyMem, CountsBytesReadFromFlash) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  auto at = [](uint32_t a) { return reinterpret_cast<VOID *>(uintptr_t{a}); };
  const uint32_t ram = 0x80001000u;
  const uint32_t flashEnd = kFlashBase + 0x40000;
  (*P)->CopyMem(at(ram), at(kFlashBase), 0x100);
  EXPECT_EQ(boot.flashBytesCopied(), 0x100u);
  EXPECT_EQ(boot.memory().readBytes(ram, 0x100), boot.memory().readBytes(kFlashBase, 0x100));
  (*P)->CopyMem(at(ram + 0x1000), at(ram), 0x100); // RAM to RAM
  EXPECT_EQ(boot.flashBytesCopied(), 0x100u);
  // The destination is host stack, outside simulated memory, yet the source is the last 0x20 bytes
  // of flash, so the count goes from 0x100 to 0x120.
  uint8_t local[0x40];
  (*P)->CopyMem(local, at(flashEnd - 0x20), 0x20);
  EXPECT_EQ(boot.flashBytesCopied(), 0x120u);
  EXPECT_EQ(boot.serviceCalls(sim::Service::CopyMem), 3u);

  // memmove semantics on overlapping ranges, both ways.
  for (uint32_t i = 0; i < 16; i++) {
    boot.memory().write8(ram + i, static_cast<uint8_t>(i));
  }
  (*P)->CopyMem(at(ram + 4), at(ram), 8);
  // A plain ascending copy would read bytes it had already overwritten and end in 0, 1, 2, 3
  // again.
  EXPECT_EQ(boot.memory().readBytes(ram, 12),
            (std::vector<uint8_t>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}));
  (*P)->CopyMem(at(ram), at(ram + 4), 8);
  EXPECT_EQ(boot.memory().readBytes(ram, 8), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  (*P)->SetMem(at(ram + 1), 3, 0xEE);
  EXPECT_EQ(boot.memory().readBytes(ram, 5), (std::vector<uint8_t>{0, 0xEE, 0xEE, 0xEE, 4}));
  (*P)->CopyMem(at(ram), at(kFlashBase), 0);
  EXPECT_EQ(boot.flashBytesCopied(), 0x120u);
}

using CopyMemDeathTest = ::testing::Test;

// A copy that leaves simulated memory is a fault, reported with its range.
TEST_F(CopyMemDeathTest, RangeOutsideSimulatedMemoryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  auto at = [](uint32_t a) { return reinterpret_cast<VOID *>(uintptr_t{a}); };
  // The source starts 0x10 bytes before the end of flash and runs 0x10 past it.
  EXPECT_DEATH((*P)->CopyMem(at(0x80000000u), at(kFlashBase + 0x3FFF0), 0x20),
               "CopyMem Source.*not inside one region");
  EXPECT_DEATH((*P)->SetMem(at(0x80400000u - 4), 8, 0), "SetMem Buffer");
  EXPECT_DEATH((*P)->CopyMem(at(kFlashBase), at(0x80000000u), 4), "");
}

} // namespace
