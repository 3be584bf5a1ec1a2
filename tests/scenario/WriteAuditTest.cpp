// The write audit: every byte a boot changes in permanent memory outside its
// reserved ranges is counted, whoever writes it (the PEIM's own stores, CopyMem,
// SetMem) and wherever it lands (page edges, across pages, next to a buffer),
// exactly as a full copy of memory taken before the boot would show.
#include "judge/Judge.h"

#include "sim/Sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x80000000u;
constexpr uint32_t kSize = 0x100000u; // 256 pages; the first allocation is the top page
constexpr uint32_t kTopPage = kBase + kSize - 0x1000;

uint8_t *At(uint32_t address) { return reinterpret_cast<uint8_t *>(uintptr_t{address}); }

uint32_t Allocate(const EFI_PEI_SERVICES **P, UINTN pages) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ((*P)->AllocatePages(P, EfiBootServicesData, pages, &address), EFI_SUCCESS);
  return static_cast<uint32_t>(address);
}

struct Case {
  const char *name;
  std::function<void(sim::Machine &)> before; // runs before the boot
  std::function<void(const EFI_PEI_SERVICES **)> write;
  uint64_t unowned; // bytes changed outside the reserved ranges
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const Case *gCase = nullptr;

EFI_STATUS EFIAPI Writer(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **P) {
  gCase->write(P);
  return EFI_SUCCESS;
}

void Nothing(sim::Machine &) {}

const Case kCases[] = {
    {"StoreIntoUnreservedPage", Nothing,
     [](const EFI_PEI_SERVICES **) {
       *reinterpret_cast<volatile uint32_t *>(At(kBase + 0x10000)) = 0x01020304u;
     },
     4},
    {"LastByteOfAPage", Nothing,
     [](const EFI_PEI_SERVICES **) {
       *reinterpret_cast<volatile uint8_t *>(At(kBase + 0x10FFF)) = 1;
     },
     1},
    {"StoreAcrossTwoPages", Nothing,
     [](const EFI_PEI_SERVICES **) {
       const uint8_t bytes[4] = {0xAB, 0xAB, 0xAB, 0xAB};
       std::memcpy(At(kBase + 0x10FFE), bytes, sizeof bytes);
     },
     4},
    {"SameValueChangesNothing", Nothing,
     [](const EFI_PEI_SERVICES **) {
       *reinterpret_cast<volatile uint32_t *>(At(kBase + 0x20)) = 0;
     },
     0},
    {"OwnBufferIsNotCounted", Nothing,
     [](const EFI_PEI_SERVICES **P) { std::memset(At(Allocate(P, 1)), 0xC3, 0x1000); }, 0},
    {"ByteBelowABuffer", Nothing,
     [](const EFI_PEI_SERVICES **P) { At(Allocate(P, 2) - 1)[0] = 0x42; }, 1},
    {"CopyMemIntoUnreserved", Nothing,
     [](const EFI_PEI_SERVICES **P) {
       static const uint8_t source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
       (*P)->CopyMem(At(kBase + 0x20000), const_cast<uint8_t *>(source), sizeof source);
     },
     16},
    {"SetMemAcrossABuffersStart", Nothing,
     [](const EFI_PEI_SERVICES **P) { (*P)->SetMem(At(Allocate(P, 1) - 8), 16, 0x77); }, 8},
    {"PagesFilledByTheModule", Nothing,
     [](const EFI_PEI_SERVICES **) { std::memset(At(kBase + 0x40100), 0xCC, 3 * 0x1000); },
     3 * 0x1000},
    {"PageWrittenBeforeTheBoot",
     [](sim::Machine &m) {
       for (uint32_t i = 0; i < 0x1000; i += 2) {
         m.memory().write8(kBase + 0x30000 + i, 0x11);
       }
     },
     // The odd bytes held 0 already: only the even ones count.
     [](const EFI_PEI_SERVICES **) {
       for (uint32_t i = 0; i < 0x1000; i++) {
         At(kBase + 0x30000)[i] = 0;
       }
     },
     0x800},
    {"ScribbledPageRewritten", [](sim::Machine &m) { m.osStep(); },
     [](const EFI_PEI_SERVICES **) {
       *reinterpret_cast<volatile uint16_t *>(At(kBase + 0x50000)) = sim::Machine::kScribble;
     },
     1},
    {"BufferOfTheLastBootReused",
     [](sim::Machine &m) {
       // The pages that the boot will allocate held data before it.
       m.memory().fill(kTopPage, 0x1000, 0x99);
       m.memory().write8(kTopPage - 1, 0x98);
     },
     [](const EFI_PEI_SERVICES **P) { std::memset(At(Allocate(P, 1) - 0x10), 0, 0x1010); }, 1},
};

class WriteAudit : public testing::TestWithParam<Case> {};

TEST_P(WriteAudit, CountsWhatAFullCopyWouldShow) {
  const Case &c = GetParam();
  sim::MachineConfig config;
  config.flash.assign(0x2000, 0xFF);
  config.memoryBase = kBase;
  config.memorySize = kSize;
  sim::Machine machine(std::move(config));
  c.before(machine);
  const std::vector<uint8_t> snapshot = machine.memory().readBytes(kBase, kSize);

  gCase = &c;
  sim::Boot &boot = machine.startBoot();
  ASSERT_EQ(boot.dispatch(Writer), EFI_SUCCESS);

  sim::Memory &memory = boot.memory();
  const std::vector<uint8_t> now = memory.readBytes(kBase, kSize);
  uint64_t changed = 0;
  for (uint32_t i = 0; i < kSize; i++) {
    bool owned = false;
    for (const sim::PageAllocation &a : boot.allocations()) {
      owned |= kBase + i >= a.address && kBase + i < a.address + a.pages * 0x1000;
    }
    changed += !owned && now[i] != snapshot[i];
  }
  EXPECT_EQ(changed, c.unowned) << "the case's own count";
  EXPECT_EQ(judge::unownedWrites(boot), c.unowned);

  // Every page that differs is listed, with what it held before the boot.
  std::vector<sim::Memory::WrittenPage> pages = memory.writtenPages();
  for (uint32_t page = 0; page < kSize; page += 0x1000) {
    if (std::memcmp(now.data() + page, snapshot.data() + page, 0x1000) == 0) {
      continue;
    }
    SCOPED_TRACE("page " + std::to_string(page / 0x1000));
    auto listed = std::find_if(pages.begin(), pages.end(),
                               [&](const auto &p) { return p.address == kBase + page; });
    ASSERT_NE(listed, pages.end());
    EXPECT_EQ(std::memcmp(listed->before, snapshot.data() + page, 0x1000), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAudit, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &param) {
                           return std::string(param.param.name);
                         });

} // namespace
