// The emulated CPU on a small guest built with the firmware toolchain: calls
// cross the seam both ways, and every fault of guest code ends its call as a
// report (kind, EIP, the function from the map file, the address), never as
// a crash of the host.
#include "GuestImage.h"

#include "emu/EmulatedCpu.h"
#include "sim/Sim.h"

#include <gtest/gtest.h>

namespace {

// Rig sets no flash base, so this has to equal the simulator's default. The offsets used below,
// 0x100 and 0x800, fall inside the rig's 0x10000 bytes of flash.
constexpr uint32_t kFlashBase = 0xEFE00000u;
// Every call but Spin has to finish or fault within this many instructions, or its report would
// name the budget instead.
constexpr uint64_t kBudget = 100000;

// Measuring or not, the emulator maps memory differently (MMIO with a
// callback per access, or RAM with the stack's guard watched): every fault is
// caught in both.
struct Rig {
  explicit Rig(bool measure = true)
      : machine(sim::MachineConfig{.flash = std::vector<uint8_t>(0x10000, 0xFF)},
                std::make_unique<emu::EmulatedCpu>(GuestImage("Guest"),
                                                   emu::Limits{kBudget, measure})) {}
  // The guest's function as the boot places it (every boot alike).
  uint32_t symbol(const std::string &name, const sim::BootOptions &options = {}) {
    (void)machine.startBoot(options);
    std::optional<uint32_t> at = machine.cpu().symbol(name);
    EXPECT_TRUE(at.has_value()) << name;
    return at.value_or(0);
  }
  sim::Machine machine;
};

TEST(EmulatedCpu, RunsTheGuestFromTemporaryRamAndServesItsServiceCalls) {
  for (bool measure : {true, false}) {
    SCOPED_TRACE(measure ? "measuring" : "not measuring");
    Rig rig(measure);
    sim::BootOptions options;
    options.bootMode = BOOT_ON_S3_RESUME;
    options.fileHandle = 0x100;
    const uint32_t entry = rig.symbol("_ModuleEntryPoint");
    sim::Boot &boot = rig.machine.startBoot(options);
    sim::Cpu &cpu = rig.machine.cpu();
    EXPECT_EQ(cpu.figures()->placement, "temporary RAM");
    EXPECT_EQ(boot.dispatch(entry), 0x111u);
    EXPECT_EQ(boot.serviceCalls(sim::Service::GetBootMode), 1u);
    std::optional<sim::CpuFigures> figures = cpu.figures();
    ASSERT_TRUE(figures.has_value());
    EXPECT_GT(figures->instructions, 0u);
    EXPECT_LT(figures->lowestEsp, boot.stackTop());
    EXPECT_GE(figures->lowestEsp, boot.stackBase());
  }
}

TEST(EmulatedCpu, GuestFaultsBecomeReports) {
  struct Case {
    const char *function;
    uint32_t argument;
    const char *kind;
    std::optional<uint32_t> address;
  };
  const Case cases[] = {
      {"ReadWord", 0x10000000u, "unmapped read", 0x10000000u},
      {"ReadWord", 0xFFFFFFFCu, "unmapped read", 0xFFFFFFFCu},
      {"WriteWord", kFlashBase + 0x800, "flash write", kFlashBase + 0x800},
      {"WriteWord", 0x00001000u, "unmapped write", 0x00001000u},
      {"Spin", 0, "instruction budget", std::nullopt},
      {"Trap", 0, "invalid opcode", std::nullopt},
      {"JumpTo", 0x20000000u, "unmapped fetch", 0x20000000u},
      // The thunks' page is the emulator's, not simulated memory.
      {"ReadWord", 0xFEE00000u, "unmapped read", 0xFEE00000u},
      {"WriteWord", 0xFEE00010u, "unmapped write", 0xFEE00010u},
  };
  for (bool measure : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.argument) +
                   (measure ? " measuring" : " not measuring"));
      Rig rig(measure);
      sim::BootOptions options;
      options.fileHandle = c.argument;
      const uint32_t function = rig.symbol(c.function);
      sim::BootReport report = rig.machine.runBoot(options, function);
      ASSERT_TRUE(report.fault.has_value());
      EXPECT_TRUE(report.entryFaulted);
      EXPECT_TRUE(report.notifies.empty()) << "the boot ends at the fault";
      EXPECT_EQ(report.fault->kind, c.kind);
      EXPECT_EQ(report.fault->address, c.address);
      if (std::string(c.kind) != "unmapped fetch") {
        EXPECT_EQ(report.fault->function, c.function);
      }
    }
  }
}

TEST(EmulatedCpu, AReturnElsewhereThanTheSentinelIsAFault) {
  for (bool measure : {true, false}) {
    SCOPED_TRACE(measure ? "measuring" : "not measuring");
    Rig rig(measure);
    const uint32_t function = rig.symbol("ReturnTo");
    const uint32_t elsewhere = rig.symbol("Noted");
    sim::BootOptions options;
    options.fileHandle = elsewhere;
    sim::BootReport report = rig.machine.runBoot(options, function);
    ASSERT_TRUE(report.fault.has_value());
    EXPECT_EQ(report.fault->kind, "return elsewhere than the sentinel");
    EXPECT_EQ(report.fault->eip, elsewhere);
    EXPECT_EQ(report.fault->function, "Noted");
  }
}

TEST(EmulatedCpu, ABadServiceArgumentIsAFaultOfTheCaller) {
  for (uint32_t out : {kFlashBase + 0x100, 0x00002000u}) {
    SCOPED_TRACE(out);
    Rig rig;
    sim::BootOptions options;
    options.fileHandle = out;
    const uint32_t function = rig.symbol("BootModeInto");
    sim::BootReport report = rig.machine.runBoot(options, function);
    ASSERT_TRUE(report.fault.has_value());
    // rfind with position 0 tests for a prefix, leaving the rest of the message free.
    EXPECT_EQ(report.fault->kind.rfind("bad service call: GetBootMode BootMode", 0), 0u)
        << report.fault->kind;
    EXPECT_EQ(report.fault->function, "BootModeInto");
  }
}

TEST(EmulatedCpu, ACallbackRunsWhileItsRegistrarWaitsInTheService) {
  Rig rig;
  const uint32_t function = rig.symbol("NotifyNow");
  sim::BootReport report = rig.machine.runBoot({}, function);
  // The streamed text is evaluated only when the assertion fails, so the empty optional is not
  // dereferenced on success.
  ASSERT_FALSE(report.fault.has_value()) << report.fault->kind;
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS + 1);
  ASSERT_FALSE(report.notifies.empty());
  EXPECT_EQ(report.notifies[0].callback, rig.machine.cpu().symbol("Noted"));
  EXPECT_EQ(report.notifies[0].status, 0x5Au);
}

TEST(EmulatedCpu, RecursionRunsOutOfTheStatedStack) {
  for (bool measure : {true, false}) {
    SCOPED_TRACE(measure ? "measuring" : "not measuring");
    Rig rig(measure);
    sim::BootOptions options;
    options.peimStackSize = 0x2000;
    const uint32_t function = rig.symbol("Recurse", options);
    sim::BootReport report = rig.machine.runBoot(options, function);
    ASSERT_TRUE(report.fault.has_value());
    EXPECT_EQ(report.fault->kind, "stack overflow");
    EXPECT_EQ(report.fault->function, "Recurse");
    sim::Boot &boot = *rig.machine.currentBoot();
    ASSERT_TRUE(report.fault->address.has_value());
    EXPECT_LT(*report.fault->address, boot.stackBase());
    EXPECT_GE(*report.fault->address, boot.stackBase() - 0x200) << "seen at the first frame below";
  }
}

TEST(EmulatedCpu, MapFileSymbolsAreUndecoratedAndFoundByRva) {
  std::vector<emu::Symbol> symbols = emu::readMapFile(kGuestDir / "Guest.map");
  const emu::Symbol *entry = nullptr;
  for (const emu::Symbol &s : symbols) {
    if (s.name == "_ModuleEntryPoint") {
      entry = &s;
    }
  }
  ASSERT_NE(entry, nullptr);
  // Pointer equality holds because symbolAt returns an element of the vector passed in, which must
  // therefore outlive the result.
  EXPECT_EQ(emu::symbolAt(symbols, entry->rva), entry);
  // One byte past the start still resolves to the nearest symbol at or below it.
  EXPECT_EQ(emu::symbolAt(symbols, entry->rva + 1)->name, "_ModuleEntryPoint");
  EXPECT_EQ(emu::symbolAt(symbols, 0), nullptr) << "below the first symbol lies no function";
}

} // namespace
