// The emulated backend of the CPU seam: the firmware build's own bytes run
// under CPU emulation (flat 32-bit protected mode) against the simulator.
//
// Guest memory is the simulator's memory, mapped at its own addresses: flash
// read-only, temporary RAM and permanent memory read-write. Module code runs
// where a PEI core would run it: in place from its FFS file in flash, or, on
// an image that does not carry it, from a copy of the TE image rebased into
// temporary RAM. Every call into it runs on the boot's PEIM stack until it
// returns to a sentinel address; every host function it is handed is a
// thunk whose hook reads the EFIAPI arguments from the guest stack, calls the
// simulator and sets EAX (and EDX). IN and OUT reach the boot's ports, SIDT
// gives the boot's IDT base.
//
// A fault (an access where no simulated memory lies, a write to flash, an
// invalid opcode, running below the stack, running past the instruction
// budget, a return elsewhere than the sentinel) ends the call with
// sim::CpuFaultError: kind, EIP, the module function holding EIP (from the
// linker's map file) and the faulting address.
#pragma once

#include "sim/Cpu.h"

#include "pi/PiFirmwareVolume.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// A name of the linker's map file at its RVA, undecorated ("?Name@@..." and
// "_Name" give "Name").
struct Symbol {
  uint32_t rva = 0;
  std::string name;
};

// The public and static symbols of an lld-link map file (as the firmware
// figures read it), by RVA. Throws std::runtime_error when the file cannot be
// read or lists no symbol.
[[nodiscard]] std::vector<Symbol> readMapFile(const std::filesystem::path &path);
// The symbol holding rva: the last one at or below it; nullptr when none.
[[nodiscard]] const Symbol *symbolAt(const std::vector<Symbol> &symbols, uint32_t rva);

struct ModuleImage {
  // The TE image as the firmware build made it (not rebased): run from
  // temporary RAM when flash does not carry the module's file.
  std::vector<uint8_t> te;
  std::vector<Symbol> symbols;
  // Name of the module's FFS file in flash.
  EFI_GUID fileName{};
  // The firmware build's static worst stack depth, when it is known.
  std::optional<uint32_t> staticStackDepth;
};

// The module as the firmware build leaves it: TE image, map file and stack
// figure (a file holding the number), named by their paths.
[[nodiscard]] ModuleImage loadModuleImage(const std::filesystem::path &te,
                                          const std::filesystem::path &map,
                                          const std::filesystem::path &stackFigure);

struct Limits {
  // Instructions one call into module code may run. A callback that digests
  // the copies runs about 89 million per MiB hashed (docs/PERFORMANCE.md):
  // the budget covers some 20 MiB of copies in one call, and still ends a
  // hang.
  uint64_t instructionBudget = 2'000'000'000;
  // Whether the figures are measured exactly: the flash bytes module code
  // reads (a read hook, which sends every load and store of the guest through
  // the emulator's slow path) and the lowest stack address written (every
  // access of temporary RAM a callback). Without it the guest runs about
  // twice as fast, flashBytesReadDirectly stays 0, and the lowest address written is
  // read after each call from the stack, filled with a pattern at the boot's
  // start: a store of the pattern goes unseen, and a service call's return
  // address counts. Every fault is caught in both.
  bool measure = true;
};

class EmulatedCpu final : public sim::Cpu {
public:
  explicit EmulatedCpu(ModuleImage image, Limits limits = {});
  ~EmulatedCpu() override;

  [[nodiscard]] const char *mode() const override { return "emulated"; }
  [[nodiscard]] uint32_t expose(const sim::HostFunction &function) override;
  void attach(sim::Boot &boot) override;
  void detach(sim::Boot &boot) override;
  [[nodiscard]] EFI_STATUS callEntryPoint(uint32_t entry, uint32_t fileHandle,
                                          uint32_t services) override;
  [[nodiscard]] EFI_STATUS callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                      uint32_t ppi) override;
  [[nodiscard]] BOOLEAN callHook(uint32_t hook, uint32_t services) override;
  [[nodiscard]] std::optional<uint32_t> symbol(const std::string &name) const override;
  [[nodiscard]] bool moduleInHostMemory() const override { return false; }
  [[noreturn]] void refuse(const std::string &message) override;
  [[nodiscard]] std::optional<sim::CpuFigures> figures() const override;

  // Calls module code at function with 32-bit arguments; returns EAX.
  [[nodiscard]] uint32_t call(uint32_t function, const std::vector<uint32_t> &arguments);

  struct State;

private:
  std::unique_ptr<State> s_;
};

} // namespace emu
