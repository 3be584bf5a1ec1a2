// The platform around the foundation: the variable PPI, CMOS through its
// ports, port 0x61 and 0x80, the PCD PPI, the copy-limit PPI, a ROM layout
// HOB built by the platform, and fault injection.
#include "FvBuilder.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "module/platform/Platform.h"
#include "support/KnownGuids.h"

#include <gtest/gtest.h>

namespace {

using namespace simtest;

// These tests reach the simulated platform the way firmware does, by locating PPIs, accessing I/O
// ports or walking HOBs, and compare the outcome with what was configured. Variables, CMOS and PCD
// tokens are set on the machine, and the first two are shown to carry over to later boots. PPI
// switches, ROM layout and faults are passed as options to a single boot, which also keeps its own
// port log and call counters. Configuration therefore comes before startBoot, and service and PPI
// pointers are fetched again from each new boot. The lookup helper here returns null if the PPI is
// not found.
const EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi(const EFI_PEI_SERVICES **P) {
  VOID *ppi = nullptr;
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kReadOnlyVariable2Ppi, 0, nullptr, &ppi), EFI_SUCCESS);
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(ppi);
}

TEST(VariablePpi, GetVariableSemantics) {
  sim::Machine machine(Config({BootFv()}));
  const EFI_GUID vendor = Name(40);
  machine.setVariable(u"Setup", vendor, std::vector<uint8_t>(402, 0x77), 0x3);
  machine.setVariable(u"Empty", vendor, {});
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *ppi = VariablePpi(boot.services());
  ASSERT_NE(ppi, nullptr);
  EXPECT_TRUE(boot.memory().contains(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi)), 8))
      << "the PPI structure lives in simulated memory";

  // One GetVariable call. The size is in-out: sizeAfter is the variable's real size on success or
  // when the buffer is too small, and the caller's own value when nothing was found.
  struct Case {
    const char *what;
    const CHAR16 *name;
    EFI_GUID vendor;
    UINTN size;
    EFI_STATUS status;
    UINTN sizeAfter;
  };
  const Case cases[] = {
      {"fits exactly", u"Setup", vendor, 402, EFI_SUCCESS, 402},
      {"larger buffer", u"Setup", vendor, 404, EFI_SUCCESS, 402},
      {"one byte short", u"Setup", vendor, 401, EFI_BUFFER_TOO_SMALL, 402},
      {"size 0", u"Setup", vendor, 0, EFI_BUFFER_TOO_SMALL, 402},
      {"other vendor", u"Setup", Name(41), 404, EFI_NOT_FOUND, 404},
      {"name differs in case", u"setup", vendor, 404, EFI_NOT_FOUND, 404},
      {"empty variable", u"Empty", vendor, 4, EFI_SUCCESS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Always 404 bytes, whatever size the case passes, so the two bytes past the 402 of data can
    // be inspected for overruns.
    std::vector<uint8_t> buffer(404, 0);
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ(ppi->GetVariable(ppi, c.name, &c.vendor, &attributes, &size, buffer.data()),
              c.status);
    EXPECT_EQ(size, c.sizeAfter);
    // The empty variable succeeds too but belongs in the other branch, because it has no data to
    // put in the buffer.
    if (c.status == EFI_SUCCESS && c.sizeAfter == 402) {
      EXPECT_EQ(buffer[401], 0x77);
      EXPECT_EQ(buffer[402], 0) << "nothing beyond the data is written";
      EXPECT_EQ(attributes, 0x3u);
    } else {
      EXPECT_EQ(buffer[0], 0) << "no data on failure";
    }
  }
  UINTN size = 8;
  uint8_t data[8];
  // The output size is valid here and only the vendor is null; the next call swaps that, so each
  // null is refused on its own account.
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &vendor, nullptr, nullptr, data),
            EFI_INVALID_PARAMETER);

  // The store outlives the boot; the next boot sees changes.
  ASSERT_TRUE(machine.eraseVariable(u"Setup", vendor));
  sim::Boot &next = machine.startBoot();
  ppi = VariablePpi(next.services());
  size = 8;
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &vendor, nullptr, &size, data), EFI_NOT_FOUND);
}

TEST(VariablePpi, NextVariableNameEnumeratesTheStore) {
  sim::Machine machine(Config({BootFv()}));
  // Stored as B, then A, with the lower Name number on B. The expected A, B thus follows the
  // variable names rather than insertion order.
  machine.setVariable(u"B", Name(1), {1});
  machine.setVariable(u"A", Name(2), {2});
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *ppi = VariablePpi(boot.services());
  // An empty name starts the enumeration. Each call then takes the previous name and GUID as its
  // position and overwrites them with the next entry, so the loop must leave both alone.
  CHAR16 name[8] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // Set again on every pass, since the call may change it. It counts bytes, 16 here, not
    // characters.
    UINTN size = sizeof name;
    EFI_STATUS status = ppi->NextVariableName(ppi, &size, name, &guid);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    // ASSERT leaves the test on an unexpected status; with EXPECT the loop might never reach
    // EFI_NOT_FOUND.
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.emplace_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"B"}));
  // Two bytes hold just the terminator, while "A" with its terminator needs 4. Clearing the first
  // character below restarts the enumeration from the beginning.
  UINTN size = 2;
  name[0] = 0;
  EXPECT_EQ(ppi->NextVariableName(ppi, &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
}

TEST(VariablePpi, AbsentWhenTheOptionsSaySo) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.variablePpi = false;
  options.pcdPpi = false;
  sim::Boot &boot = machine.startBoot(options);
  const EFI_PEI_SERVICES **P = boot.services();
  VOID *ppi = nullptr;
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kReadOnlyVariable2Ppi, 0, nullptr, &ppi),
            EFI_NOT_FOUND);
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kPcdPpi, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST(Ports, CmosPersistsAcrossBootsThroughItsPorts) {
  sim::Machine machine(Config({BootFv()}));
  // Bank 1 is the one behind index port 0x72 and data port 0x73; bank 0 is behind 0x70 and 0x71.
  machine.setCmos(1, 0x84, 0x01);
  machine.startBoot();
  IoWrite8(0x72, 0x84);
  // Reading port 0x61 between selecting index 0x84 and reading the data must not disturb the
  // selection.
  EXPECT_EQ(IoRead8(0x61), sim::Machine::kPort61Value);
  EXPECT_EQ(IoRead8(0x73), 0x01);
  IoWrite8(0x72, 0xF0);
  IoWrite8(0x73, 0x5A);
  IoWrite8(0x70, 0xF0); // the other bank has its own byte 0xF0
  IoWrite8(0x71, 0x11);
  IoWrite8(0x80, 0x03);
  IoWrite8(0x80, 0x00);
  // Reads and writes share one log in the order they happened. The flag is true for a write, and a
  // read records the value it returned.
  const std::vector<sim::PortAccess> expected = {
      {0x72, 0x84, true},  {0x61, sim::Machine::kPort61Value, false},
      {0x73, 0x01, false}, {0x72, 0xF0, true},
      {0x73, 0x5A, true},  {0x70, 0xF0, true},
      {0x71, 0x11, true},  {0x80, 0x03, true},
      {0x80, 0x00, true}};
  EXPECT_EQ(machine.currentBoot()->portLog(), expected);
  EXPECT_EQ(machine.currentBoot()->port80Log(), (std::vector<uint8_t>{0x03, 0x00}));

  machine.osStep();
  sim::Boot &next = machine.startBoot();
  EXPECT_TRUE(next.portLog().empty()) << "each boot logs its own accesses";
  // The index is selected again before each data read, so the test relies on the CMOS bytes
  // persisting and not on the index doing so.
  IoWrite8(0x72, 0xF0);
  EXPECT_EQ(IoRead8(0x73), 0x5A);
  IoWrite8(0x70, 0xF0);
  EXPECT_EQ(IoRead8(0x71), 0x11);
  EXPECT_EQ(machine.cmos(1, 0xF0), 0x5A);
  EXPECT_EQ(machine.cmos(0, 0xF0), 0x11);
}

TEST(PcdPpi, Get32ReadsTheTokenTable) {
  sim::Machine machine(Config({BootFv()}));
  machine.pcdTokens()[5] = 0x80001000u;
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  VOID *ppi = nullptr;
  ASSERT_EQ((*P)->LocatePpi(P, &testsupport::kPcdPpi, 0, nullptr, &ppi), EFI_SUCCESS);
  auto *pcd = static_cast<PCD_PPI *>(ppi);
  EXPECT_EQ(pcd->Get32(5), 0x80001000u);
  EXPECT_EQ(pcd->Get32(6), 0u) << "absent tokens read 0";
  // The read of the absent token counts as a call as well.
  EXPECT_EQ(boot.serviceCalls(sim::Service::PcdGet), 2u);
}

TEST(CopyLimitPpi, NamesTheStopFileFromTempRam) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.copyLimitStopFile = Name(9);
  sim::Boot &boot = machine.startBoot(options);
  const EFI_PEI_SERVICES **P = boot.services();
  VOID *ppi = nullptr;
  ASSERT_EQ((*P)->LocatePpi(P, &testsupport::kCopyLimitPpi, 0, nullptr, &ppi), EFI_SUCCESS);
  uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi));
  // The interface is a bare 16-byte GUID, so the whole of it must lie within one temporary RAM
  // region.
  EXPECT_EQ(boot.memory().regionOf(at, 16)->kind, sim::RegionKind::TempRam);
  EXPECT_TRUE(sim::sameGuid(*static_cast<EFI_GUID *>(ppi), Name(9)));
  // Started with default options: the stop file given to the earlier boot does not carry over.
  sim::Boot &without = machine.startBoot();
  P = without.services();
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kCopyLimitPpi, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST(RomLayoutHob, BuiltFromAreasOrRawData) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  options.romLayoutHeaderWord = 0x1234;
  // The second area lies above 4 GiB, so an address cut to 32 bits would read back as 0xEFF04000
  // and fail.
  options.romLayoutAreas = {{0xEFF00000u, 0x4000, 0, 2}, {0x1'EFF04000ull, 0x8000, 1, 0}};
  sim::Boot &boot = machine.startBoot(options);
  std::optional<uint32_t> hob = boot.findGuidHob(testsupport::kRomLayoutHob);
  ASSERT_TRUE(hob);
  auto h = boot.memory().read<ROM_LAYOUT_HOB>(*hob);
  EXPECT_EQ(h.Header.Header.HobLength, 0x28 + 2 * 0x30);
  EXPECT_EQ(h.HeaderWord, 0x1234u);
  EXPECT_EQ(h.DescriptorSize, 40u);
  EXPECT_EQ(h.SlotSize, 0x30u);
  // Slots follow the 0x28-byte head at a stride of SlotSize, not DescriptorSize: slot 1 is at 0x28
  // + 0x30 = 0x58. Each slot also stores its own offset from the start of the HOB.
  auto slot1 = boot.memory().read<ROM_LAYOUT_SLOT>(*hob + 0x58);
  EXPECT_EQ(slot1.HobOffset, 0x58u);
  EXPECT_EQ(slot1.Area.Address, 0x1'EFF04000ull);
  EXPECT_EQ(slot1.Area.Size, 0x8000u);
  EXPECT_EQ(slot1.Area.Type, 1u);

  sim::BootOptions raw;
  raw.romLayoutHobData = std::vector<uint8_t>{1, 2, 3, 4};
  sim::Boot &second = machine.startBoot(raw);
  hob = second.findGuidHob(testsupport::kRomLayoutHob);
  ASSERT_TRUE(hob);
  // Raw data begins after the 8-byte HOB header and the 16-byte GUID, at 0x18. Bytes 1, 2, 3, 4
  // read as little-endian 0x04030201.
  EXPECT_EQ(second.memory().read32(*hob + 0x18), 0x04030201u);
}

// A fault makes exactly the chosen call fail with the chosen status; the
// call is counted, nothing is done, and the other calls work.
TEST(Faults, ChosenCallFailsWithChosenStatus) {
  sim::Machine machine(Config({BootFv()}));
  machine.setVariable(u"HobRomImage", testsupport::kHobRomImageVariable,
                      std::vector<uint8_t>(8, 1));
  sim::BootOptions options;
  // Each entry names a service, a call number counted from 1 and the status to return; number 0
  // matches every call. Calls are counted per service, so the failures below depend on the exact
  // order of calls.
  options.faults = {{sim::Service::GetBootMode, 0, EFI_DEVICE_ERROR},
                    {sim::Service::CreateHob, 2, EFI_OUT_OF_RESOURCES},
                    {sim::Service::AllocatePages, 1, EFI_NOT_FOUND},
                    {sim::Service::LocatePpi, 3, EFI_NOT_FOUND},
                    {sim::Service::GetVariable, 1, EFI_DEVICE_ERROR}};
  sim::Boot &boot = machine.startBoot(options);
  const EFI_PEI_SERVICES **P = boot.services();
  EFI_BOOT_MODE mode = 0x77;
  EXPECT_EQ((*P)->GetBootMode(P, &mode), EFI_DEVICE_ERROR);
  EXPECT_EQ((*P)->GetBootMode(P, &mode), EFI_DEVICE_ERROR) << "call 0: every call";
  EXPECT_EQ(mode, 0x77u);

  // Taken as a baseline because the boot may already hold HOBs; two of the three calls below add
  // one.
  size_t hobs = boot.hobs().size();
  VOID *hob = nullptr;
  EXPECT_EQ((*P)->CreateHob(P, 4, 0x20, &hob), EFI_SUCCESS);
  EXPECT_EQ((*P)->CreateHob(P, 4, 0x20, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*P)->CreateHob(P, 4, 0x20, &hob), EFI_SUCCESS);
  EXPECT_EQ(boot.hobs().size(), hobs + 2);
  EXPECT_EQ(boot.serviceCalls(sim::Service::CreateHob), 3u);

  EFI_PHYSICAL_ADDRESS page = 0;
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &page), EFI_NOT_FOUND);
  EXPECT_EQ(boot.pagesAllocated(), 0u);
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
  EXPECT_EQ(page, 0x80400000u - 0x1000) << "the failed call took nothing";

  VOID *ppi = nullptr;
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kPcdPpi, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kPcdPpi, 0, nullptr, &ppi), EFI_SUCCESS);
  // The third LocatePpi call fails even though the same PPI was just found twice: the count goes
  // by service, not by GUID.
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kPcdPpi, 0, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ((*P)->LocatePpi(P, &testsupport::kReadOnlyVariable2Ppi, 0, nullptr, &ppi), EFI_SUCCESS);
  auto *variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(ppi);
  UINT64 value = 0;
  UINTN size = 8;
  EXPECT_EQ(variables->GetVariable(variables, u"HobRomImage", &testsupport::kHobRomImageVariable,
                                   nullptr, &size, &value),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(value, 0u);
  // The size is not reset after the failed call. Had that call cut it below 8, this one would
  // return EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(variables->GetVariable(variables, u"HobRomImage", &testsupport::kHobRomImageVariable,
                                   nullptr, &size, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, 0x0101010101010101ull);

  // Counters start again with every boot.
  sim::Boot &next = machine.startBoot(options);
  EXPECT_EQ(next.serviceCalls(sim::Service::CreateHob), 0u);
}

using ServicesDeathTest = ::testing::Test;

TEST_F(ServicesDeathTest, WrongServicesPointerOrNoLiveBootAborts) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so it builds its own machine and boot.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  EFI_BOOT_MODE mode;
  // Not null, merely a different address: the service compares the pointer itself with the one
  // this boot handed out.
  const EFI_PEI_SERVICES **wrong = P + 1;
  EXPECT_DEATH((*P)->GetBootMode(wrong, &mode), "not this boot's");
  // Fetched while the boot is live, so the call after osStep does not have to read the table
  // through P.
  const EFI_PEI_SERVICES *table = *P;
  machine.osStep(false);
  EXPECT_DEATH(table->GetBootMode(P, &mode), "outside a live simulated boot");
}

} // namespace
