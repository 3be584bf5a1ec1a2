// The private-data layouts the simulated PEI core can keep. Written here from
// what each core is known to hold, apart from the module's own description of
// them: the simulator plays the core, the module reads it.
#pragma once

#include "sim/Memory.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class CoreLayout : uint8_t {
  Documented, // the layout this project documents
  Ovmf202211, // the PEI core of Debian's OVMF IA32 2022.11 image
};

// Offsets from P (the EFI_PEI_SERVICES ** handed to PEIMs) and within an entry.
struct CoreLayoutInfo {
  const char *name;
  uint32_t signature; // the word at P - 4, 0: none
  uint32_t fvCount, fvTable, currentHandles, currentIndex;
  uint32_t entrySize, fvHeader, fvHandle, peimState, fileHandles;
  uint32_t peimCount; // 0: no count, arrays of 64 slots ended by a 0 handle
  bool sharedCurrent; // the current-handle array is the entry's own
  uint8_t stateMask;  // bit n: state n means the PEIM has run
  [[nodiscard]] bool counted() const { return peimCount != 0; }
};

[[nodiscard]] const CoreLayoutInfo &coreLayoutInfo(CoreLayout layout);
// The layout the module of this build reads (FVSHADOW_PEI_CORE_LAYOUT).
[[nodiscard]] CoreLayout moduleCoreLayout();
[[nodiscard]] std::optional<CoreLayout> coreLayoutNamed(std::string_view name);
[[nodiscard]] std::vector<std::string> coreLayoutNames();

// What a boot may put at the offsets of its layout in place of the core's
// data, as a module reading another core would find there. The simulated
// core's own services go on from their own copy, unaffected.
enum class CoreGarbage : uint8_t {
  FvCount,   // the FV count: a pointer-sized number
  Table,     // the table pointer: an address outside RAM
  Entry0,    // entry 0 names a well-formed FV header that is not the boot FV
  FvHeader,  // the last entry's FvHeader names no FV header
  Handles,   // entry 0's handle array outside RAM
  Signature, // the word at P - 4 cleared
  PeimCount, // (counted layouts) entry 0's PEIM count above 64
};
[[nodiscard]] std::optional<CoreGarbage> coreGarbageNamed(std::string_view name);
[[nodiscard]] std::vector<std::string> coreGarbageNames();

// One 32-bit word of the core's data in simulated memory, read and written in
// place; an absent field (address 0) reads 0 and refuses a write.
class CoreWord {
public:
  CoreWord(Memory &memory, uint32_t address) : mem_(&memory), address_(address) {}
  CoreWord(const CoreWord &) = default;
  // Assigning a field copies its value, not the reference.
  CoreWord &operator=(const CoreWord &other) {
    if (this != &other) {
      *this = static_cast<uint32_t>(other);
    }
    return *this;
  }
  CoreWord &operator=(uint32_t value);
  operator uint32_t() const; // NOLINT(google-explicit-constructor): reads like the field
  [[nodiscard]] uint32_t address() const { return address_; }
  friend std::ostream &operator<<(std::ostream &out, const CoreWord &w) {
    return out << static_cast<uint32_t>(w);
  }

private:
  Memory *mem_;
  uint32_t address_;
};

// The core's data at P, by the boot's layout.
struct CoreDataRef {
  CoreWord CoreFvCount, CoreFvTable, CoreCurrentFvFileHandles, CoreCurrentFvIndex;
};
// One entry of the core's FV table, by the boot's layout (PeimCount absent in
// a layout without one). PeimState and FvFileHandles are the arrays' addresses.
struct CoreFvEntryRef {
  CoreWord FvHeader, FvHandle, PeimCount, PeimState, FvFileHandles;
};

} // namespace sim
