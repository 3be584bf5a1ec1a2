// The PPI database: install, reinstall, locate by instance, and notification
// callbacks in order of registration (or reversed for tests).
#include "FvBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace simtest;

const EFI_GUID kPpiA = Name(100);
const EFI_GUID kPpiB = Name(101);
// The values differ so that a callback's log entry shows which interface it was given. The entries
// print in decimal: 0xA1 appears as 161 and 0xA2 as 162.
UINT32 gInterfaceA1 = 0xA1, gInterfaceA2 = 0xA2, gInterfaceB = 0xB0;

std::vector<std::string> gCalls;
EFI_STATUS EFIAPI First(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  gCalls.push_back("first:" + std::to_string(*static_cast<UINT32 *>(Ppi)));
  return EFI_SUCCESS;
}
// Reports a status other than success, so the order test can check that the status is recorded and
// that the callback after this one still runs.
EFI_STATUS EFIAPI Second(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  gCalls.push_back("second:" + std::to_string(*static_cast<UINT32 *>(Ppi)));
  return EFI_NOT_READY;
}
EFI_STATUS EFIAPI Third(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  gCalls.push_back("third:" + std::to_string(*static_cast<UINT32 *>(Ppi)));
  return EFI_SUCCESS;
}

constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINTN kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;

const EFI_PEI_NOTIFY_DESCRIPTOR kFirst[] = {{kCallback | kEnd, &kPpiA, First}};
// Only the last entry carries the terminate flag, which is what ends a list. Without it the reader
// would run on past the array.
const EFI_PEI_NOTIFY_DESCRIPTOR kSecondAndThird[] = {{kCallback, &kPpiA, Second},
                                                     {kCallback | kEnd, &kPpiA, Third}};
EFI_PEI_PPI_DESCRIPTOR gTwoPpis[] = {{kPpi, &kPpiA, &gInterfaceA1},
                                     {kPpi | kEnd, &kPpiB, &gInterfaceB}};
EFI_PEI_PPI_DESCRIPTOR gSecondA[] = {{kPpi | kEnd, &kPpiA, &gInterfaceA2}};

// Narrows a host pointer to the 32-bit form in which the simulator reports addresses, so that both
// sides of a comparison have the same type.
uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(PpiDatabase, InstallAndLocateByInstance) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  ASSERT_EQ((*P)->InstallPpi(P, gTwoPpis), EFI_SUCCESS);
  // The order of these two installs fixes the instance numbers of kPpiA: gInterfaceA1 becomes 0
  // and gInterfaceA2 becomes 1.
  ASSERT_EQ((*P)->InstallPpi(P, gSecondA), EFI_SUCCESS);

  struct Case {
    const EFI_GUID *guid;
    UINTN instance;
    EFI_STATUS status;
    const void *ppi;
    const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  };
  // Instances are counted per GUID, not over the whole database. kPpiB was installed between the
  // two kPpiA entries, yet it is instance 0 of its own GUID and does not shift gInterfaceA2 from
  // instance 1.
  const Case cases[] = {{&kPpiA, 0, EFI_SUCCESS, &gInterfaceA1, &gTwoPpis[0]},
                        {&kPpiA, 1, EFI_SUCCESS, &gInterfaceA2, &gSecondA[0]},
                        {&kPpiA, 2, EFI_NOT_FOUND, nullptr, nullptr},
                        {&kPpiB, 0, EFI_SUCCESS, &gInterfaceB, &gTwoPpis[1]},
                        {&kPpiB, 1, EFI_NOT_FOUND, nullptr, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.instance);
    // Both outputs start as null in each round, so the EFI_NOT_FOUND rows also check that a failed
    // lookup leaves them null.
    VOID *ppi = nullptr;
    EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
    EXPECT_EQ((*P)->LocatePpi(P, c.guid, c.instance, &descriptor, &ppi), c.status);
    EXPECT_EQ(ppi, c.ppi);
    EXPECT_EQ(descriptor, c.descriptor);
  }
  VOID *ppi = nullptr;
  EXPECT_EQ((*P)->LocatePpi(P, &kPpiB, 0, nullptr, &ppi), EFI_SUCCESS) << "no descriptor wanted";
  EXPECT_EQ((*P)->LocatePpi(P, nullptr, 0, nullptr, &ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot.locateAll(kPpiA),
            (std::vector<uint32_t>{Addr(&gInterfaceA1), Addr(&gInterfaceA2)}));
}

TEST(PpiDatabase, BadDescriptorListInstallsNothing) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  // Taken after the boot has started, so the check does not depend on how many PPIs the database
  // already holds.
  size_t before = boot.ppis().size();
  // The first entry is well formed and the second has a notify flag where a PPI flag belongs. The
  // fault is thus met only after a valid entry, which is the case that needs the rollback.
  EFI_PEI_PPI_DESCRIPTOR list[] = {{kPpi, &kPpiA, &gInterfaceA1},
                                   {kCallback | kEnd, &kPpiB, &gInterfaceB}};
  EXPECT_EQ((*P)->InstallPpi(P, list), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*P)->InstallPpi(P, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot.ppis().size(), before) << "the valid first descriptor is rolled back";
  // The opposite mix-up: a PPI flag in a list given to NotifyPpi.
  const EFI_PEI_NOTIFY_DESCRIPTOR notPpiNotify[] = {{kPpi | kEnd, &kPpiA, First}};
  EXPECT_EQ((*P)->NotifyPpi(P, notPpiNotify), EFI_INVALID_PARAMETER);
}

TEST(PpiDatabase, ReInstallReplacesTheInterfaceAndNotifies) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  ASSERT_EQ((*P)->InstallPpi(P, gTwoPpis), EFI_SUCCESS);
  gCalls.clear();
  ASSERT_EQ((*P)->NotifyPpi(P, kFirst), EFI_SUCCESS);
  EXPECT_EQ(gCalls, std::vector<std::string>{"first:161"}) << "already installed: runs at once";
  gCalls.clear();
  // gSecondA was never installed, so there is nothing to replace. The log is not cleared after
  // this call, so the check below also proves that the failed attempt ran no callback.
  EXPECT_EQ((*P)->ReInstallPpi(P, &gSecondA[0], &gTwoPpis[0]), EFI_NOT_FOUND);
  // The notification registered above is still active and now receives the new interface, 0xA2,
  // logged as 162.
  ASSERT_EQ((*P)->ReInstallPpi(P, &gTwoPpis[0], &gSecondA[0]), EFI_SUCCESS);
  EXPECT_EQ(gCalls, std::vector<std::string>{"first:162"});
  VOID *ppi = nullptr;
  ASSERT_EQ((*P)->LocatePpi(P, &kPpiA, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &gInterfaceA2);
  // The new descriptor took the place of the old one. Had it been added beside it, instance 1
  // would exist.
  EXPECT_EQ((*P)->LocatePpi(P, &kPpiA, 1, nullptr, &ppi), EFI_NOT_FOUND);
}

// Callbacks for one PPI run in the order they were registered; the reverse
// switch shows what a foundation with the other order would do.
TEST(PpiDatabase, NotificationsRunInRegistrationOrderOrReversed) {
  struct Case {
    sim::NotifyOrder order;
    std::vector<std::string> calls;
  };
  const Case cases[] = {{sim::NotifyOrder::Registration, {"first:161", "second:161", "third:161"}},
                        {sim::NotifyOrder::Reverse, {"third:161", "second:161", "first:161"}}};
  for (const Case &c : cases) {
    // The order is an option of the boot, so each case needs a machine and a database of its own.
    sim::Machine machine(Config({BootFv()}));
    sim::BootOptions options;
    options.notifyOrder = c.order;
    sim::Boot &boot = machine.startBoot(options);
    const EFI_PEI_SERVICES **P = boot.services();
    ASSERT_EQ((*P)->NotifyPpi(P, kFirst), EFI_SUCCESS);
    // Registering in two calls shows that the order holds across calls as well as within one list.
    // In the reverse case the pair itself is also turned round, giving third, second, first.
    ASSERT_EQ((*P)->NotifyPpi(P, kSecondAndThird), EFI_SUCCESS);
    // The log is a global shared by all tests here, so it must be emptied before the step being
    // checked.
    gCalls.clear();
    ASSERT_EQ((*P)->InstallPpi(P, gTwoPpis), EFI_SUCCESS);
    EXPECT_EQ(gCalls, c.calls);
    std::vector<sim::NotifyRun> runs = boot.notifyRuns();
    // The install also adds kPpiB, but no notification waits for it, so only the three for kPpiA
    // run.
    ASSERT_EQ(runs.size(), 3u);
    const sim::NotifyRun &second = runs[1]; // in the middle either way
    EXPECT_EQ(second.descriptor, Addr(&kSecondAndThird[0]));
    EXPECT_EQ(second.callback, Addr(reinterpret_cast<const void *>(Second)));
    EXPECT_EQ(second.status, EFI_NOT_READY);
    EXPECT_TRUE(sim::sameGuid(second.ppi, kPpiA));
  }
}

} // namespace
