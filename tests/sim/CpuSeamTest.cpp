// The CPU seam is the only crossing between the simulator and module code:
// every function the boot hands the module is an address the CPU gave out,
// every call into the module goes through the CPU, and a host function reads
// its arguments from IA32 stack slots.
#include "FvBuilder.h"

#include "support/KnownGuids.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace simtest;

// The native backend, with a log of what crossed it.
class RecordingCpu final : public sim::Cpu {
public:
  [[nodiscard]] const char *mode() const override { return "recording"; }
  [[nodiscard]] uint32_t expose(const sim::HostFunction &function) override {
    uint32_t at = native.expose(function);
    exposed.insert(at);
    return at;
  }
  void attach(sim::Boot &) override { attached++; }
  void detach(sim::Boot &) override {}
  [[nodiscard]] EFI_STATUS callEntryPoint(uint32_t entry, uint32_t fileHandle,
                                          uint32_t services) override {
    calls.push_back({entry, fileHandle, services, 0});
    return native.callEntryPoint(entry, fileHandle, services);
  }
  [[nodiscard]] EFI_STATUS callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                      uint32_t ppi) override {
    calls.push_back({callback, services, descriptor, ppi});
    return native.callNotify(callback, services, descriptor, ppi);
  }
  [[nodiscard]] BOOLEAN callHook(uint32_t hook, uint32_t services) override {
    return native.callHook(hook, services);
  }
  [[nodiscard]] std::optional<uint32_t> symbol(const std::string &) const override {
    return std::nullopt;
  }
  [[nodiscard]] bool moduleInHostMemory() const override { return inHost; }
  [[noreturn]] void refuse(const std::string &message) override { native.refuse(message); }
  [[nodiscard]] std::optional<sim::CpuFigures> figures() const override { return std::nullopt; }

  sim::NativeCpu native;
  std::set<uint32_t> exposed;
  std::vector<std::array<uint32_t, 4>> calls;
  unsigned attached = 0;
  bool inHost = true; // as the emulated backend says false
};

uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Returns a value that differs from success, so the test can tell the callback's status from the
// entry point's.
EFI_STATUS EFIAPI Noted(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) { return 7; }
// The terminate flag makes this a list of one; without it the walk over the descriptors would run
// on past the object.
const EFI_PEI_NOTIFY_DESCRIPTOR kNotify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                               EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &testsupport::kReadOnlyVariable2Ppi, Noted};
EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->NotifyPpi(PeiServices, &kNotify);
}

TEST(CpuSeam, EveryFunctionTheBootHandsOutIsOneTheCpuGaveOut) {
  auto cpu = std::make_unique<RecordingCpu>();
  // Taken before the pointer is moved into the machine. The machine owns the CPU from then on, so
  // the reference is good only while the machine lives.
  RecordingCpu &seen = *cpu;
  sim::Machine machine(Config({BootFv()}), std::move(cpu));
  sim::Boot &boot = machine.startBoot();
  EXPECT_EQ(seen.attached, 1u);

  // The services table: every slot after the header but the two PPI
  // pointers (CpuIo, PciCfg) is a function pointer.
  const EFI_PEI_SERVICES *table = *boot.services();
  const auto *slots = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(table) +
                                                         sizeof(EFI_TABLE_HEADER));
  const size_t count = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
  for (size_t i = 0; i < count; i++) {
    // Offsets count from the table's start, header included, to match PI_OFFSET_OF: with a 24-byte
    // header, slot 0 is at 24 and slot 3 at 36.
    const size_t offset = sizeof(EFI_TABLE_HEADER) + 4 * i;
    if (offset == PI_OFFSET_OF(EFI_PEI_SERVICES, CpuIo) ||
        offset == PI_OFFSET_OF(EFI_PEI_SERVICES, PciCfg)) {
      continue;
    }
    EXPECT_TRUE(seen.exposed.count(slots[i]) == 1) << "services table slot " << i;
  }
  // The platform PPIs' functions.
  const std::pair<EFI_GUID, uint32_t> ppis[] = {{testsupport::kReadOnlyVariable2Ppi, 2},
                                                {testsupport::kPcdPpi, 8}};
  for (const auto &[guid, functions] : ppis) {
    std::vector<uint32_t> found = boot.locateAll(guid);
    // Exactly one instance must exist, as the loop below reads from found[0].
    ASSERT_EQ(found.size(), 1u);
    for (uint32_t k = 0; k < functions; k++) {
      // These PPIs begin with their function pointers, 4 bytes each, so function k is at 4 * k;
      // for k = 7 that is byte 28.
      EXPECT_TRUE(seen.exposed.count(boot.memory().read32(found[0] + 4 * k)) == 1)
          << sim::formatGuid(guid) << " function " << k;
    }
  }
}

// A reader of the boot is host code that calls through the services table:
// where module code runs elsewhere, the table holds what that CPU handed out,
// and the reader is refused before it runs.
TEST(CpuSeam, AnUnobservedReaderNeedsModuleCodeInThisProcess) {
  auto cpu = std::make_unique<RecordingCpu>();
  cpu->inHost = false;
  sim::Machine machine(Config({BootFv()}), std::move(cpu));
  sim::Boot &boot = machine.startBoot();
  bool ran = false;
  EXPECT_THROW(boot.unobserved([&] { ran = true; }), std::logic_error);
  EXPECT_FALSE(ran);
}

TEST(CpuSeam, TheEntryPointAndItsCallbacksAreEnteredThroughTheCpu) {
  auto cpu = std::make_unique<RecordingCpu>();
  RecordingCpu &seen = *cpu;
  sim::Machine machine(Config({BootFv()}), std::move(cpu));
  sim::BootOptions options;
  // A marker value: Entry ignores its file handle, so any number will do as long as it arrives
  // unchanged in the log.
  options.fileHandle = 0x1234;
  sim::BootReport report = machine.runBoot(options, Entry);
  sim::Boot &boot = *machine.currentBoot();
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS);
  ASSERT_EQ(seen.calls.size(), 2u) << "the entry, then the callback run by its NotifyPpi";
  // The order is entry address, file handle, services pointer, then the unused 0. A notify is
  // logged as callback, services pointer, descriptor, PPI.
  EXPECT_EQ(seen.calls[0], (std::array<uint32_t, 4>{Addr(reinterpret_cast<const void *>(Entry)),
                                                    0x1234, boot.servicesAddress(), 0}));
  EXPECT_EQ(seen.calls[1][0], Addr(reinterpret_cast<const void *>(Noted)));
  EXPECT_EQ(seen.calls[1][1], boot.servicesAddress());
  EXPECT_EQ(seen.calls[1][2], Addr(&kNotify));
  ASSERT_EQ(report.notifies.size(), 1u);
  // The callback's status is reported on its own and does not leak into entryStatus, which stayed
  // EFI_SUCCESS above.
  EXPECT_EQ(report.notifies[0].status, 7u);
  EXPECT_FALSE(report.notifies[0].faulted);
}

// Mixes a narrow, a 64-bit, a pointer and a one-byte argument, and lets each of them affect the
// result, so a misread slot changes the sum.
uint64_t EFIAPI Mixed(UINT16 Small, UINT64 Wide, VOID *Pointer, BOOLEAN Flag) {
  return (Wide ^ Small) + reinterpret_cast<uintptr_t>(Pointer) + Flag;
}

TEST(CpuSeam, HostFunctionsReadIa32StackSlots) {
  // 4 bytes per argument, 8 for a 64-bit one, no padding before it.
  const uint32_t slots[] = {0xFFFF0005, 0x89ABCDEF, 0x01234567, 0x1000, 0xFFFFFF01};
  sim::HostFunction f = sim::hostFunction<Mixed>("Mixed");
  EXPECT_STREQ(f.name, "Mixed");
  EXPECT_EQ(f.function, reinterpret_cast<const void *>(Mixed));
  // The high bits of the first and last slots are junk that must be dropped: 0xFFFF0005 gives
  // Small = 5 and 0xFFFFFF01 gives Flag = 1. Wide takes two slots, low half first, and Pointer is
  // the fourth slot. The result is 0x0123456789ABDDEB.
  EXPECT_EQ(f.invoke(reinterpret_cast<const uint8_t *>(slots)),
            (0x0123456789ABCDEFull ^ 0x0005) + 0x1000 + 1);
}

} // namespace
