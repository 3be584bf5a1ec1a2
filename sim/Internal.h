// Simulator internals shared by its translation units.
#pragma once

#include "sim/Sim.h"

#include "module/platform/host/HostPlatform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

[[noreturn]] void Fatal(const std::string &message);
using fvimage::hex;

// ---- firmware volume walk (PI rules), reading through a Memory ----
struct FvView {
  uint32_t base = 0;
  uint64_t limit = 0;     // bytes of the FV that may be read: FvLength, clipped to its region
  uint64_t firstFile = 0; // offset of the first file: header (and extension header) end, 8-aligned
  uint64_t fvLength = 0;
  bool erasePolarity = true;
  bool ffs3 = false;
  EFI_GUID fileSystem{};
};

// A valid FFS2/FFS3 FV header at address, or nullopt.
[[nodiscard]] std::optional<FvView> OpenFv(const Memory &memory, uint32_t address);
// The next file after `after` (0: from the first file) that the enumeration
// returns: valid state, not a pad file, type matching (ALL = any). 0 at the
// end of the files, at free space or at the first malformed header.
[[nodiscard]] uint32_t NextFile(const Memory &memory, const FvView &fv, uint32_t after,
                                uint8_t searchType, bool verifyHeaderChecksum);
[[nodiscard]] uint8_t FfsHeaderSum(const uint8_t *header, uint32_t length);

struct NotifyRecord {
  EFI_GUID guid;
  uint32_t descriptor;
  uint32_t flags;
  uint32_t callback;
};

struct Machine::State {
  MachineConfig config;
  Memory memory;
  std::vector<uint32_t> coreFvs;
  std::map<VariableKey, Variable> variables;
  std::array<std::array<uint8_t, 256>, 2> cmos{};
  std::map<uint32_t, uint32_t> pcd;
  std::unique_ptr<Cpu> cpu;
  std::unique_ptr<Boot> boot;
  std::vector<std::pair<uint32_t, uint32_t>> runtimeData;
  // What the last boot that did not end as an S3 resume reserved: the memory
  // map of the OS that an S3 resume returns to.
  std::vector<std::pair<uint32_t, uint32_t>> fullBootRuntimeData;
};

struct Boot::State final : HostPlatform {
  State(Boot &owner, Machine &machine, Machine::State &ms, const BootOptions &options);

  Boot &owner;
  Machine &machine;
  Machine::State &ms;
  Memory &mem;
  Cpu &cpu;
  BootOptions options;

  // Temporary RAM layout.
  static constexpr unsigned kFvCapacity = 16;
  uint32_t tempNext = 0;
  uint32_t tempEnd = 0;
  uint32_t servicesTable = 0;
  uint32_t P = 0; // core private data
  uint32_t fvTable = 0;
  std::array<uint32_t, kFvCapacity> peimState{};
  std::array<uint32_t, kFvCapacity> fileHandles{};
  uint32_t currentHandles = 0;
  uint32_t idt = 0;
  uint32_t hobStart = 0;
  uint32_t hobLimit = 0;
  uint32_t stackBase = 0;
  uint32_t stackTop = 0;

  // Page allocator over permanent memory, top-down.
  uint32_t freeTop = 0;
  uint32_t freeBottom = 0;

  static constexpr size_t kMaxPpis = 256;
  static constexpr size_t kMaxNotifies = 256;
  std::vector<PpiRecord> ppis;
  std::vector<NotifyRecord> notifies;
  std::vector<NotifyRun> runs;

  std::array<unsigned, static_cast<size_t>(Service::Count)> calls{};
  bool unobserved = false; // Boot::unobserved is running
  // Functions handed to module code: the address handed out -> the host
  // function's own; and the ranges (services table, PPIs) that hold them.
  std::map<uint32_t, uint32_t> nativeOf;
  std::vector<std::pair<uint32_t, uint32_t>> handedOut;
  uint64_t flashCopied = 0;
  std::vector<StrayWrite> strayWrites;
  // Records a CopyMem or SetMem destination in permanent memory that no
  // single memory-allocation HOB of the boot covers.
  void auditWrite(Service service, uint32_t destination, uint32_t length);
  uint32_t pages = 0;
  std::vector<PageAllocation> allocations;
  std::vector<PortAccess> ports;
  std::array<uint8_t, 2> cmosIndex{};

  // Counts a call and applies a matching fault.
  [[nodiscard]] std::optional<EFI_STATUS> enter(Service service);

  uint32_t takeTemp(uint32_t size, uint32_t align);
  // Bytes for an address the module handed over: simulated memory through
  // the map, the module's own image and stack as host memory. A range that
  // straddles or misses simulated memory inside its windows is fatal.
  uint8_t *host(uint32_t address, uint32_t length, const char *what);
  // The same for bytes a service writes: flash is refused too.
  uint8_t *hostOut(uint32_t address, uint32_t length, const char *what);
  EFI_GUID readGuid(uint32_t address, const char *what);

  // HOBs
  [[nodiscard]] uint32_t endOfHobList() const;
  [[nodiscard]] EFI_STATUS createHob(uint16_t type, uint16_t length, uint32_t *hob);
  [[nodiscard]] EFI_STATUS allocatePages(EFI_MEMORY_TYPE type, uint32_t count, uint32_t *address);

  // PPI database
  [[nodiscard]] EFI_STATUS installList(uint32_t list);
  [[nodiscard]] EFI_STATUS notifyList(uint32_t list);
  [[nodiscard]] EFI_STATUS reinstall(uint32_t oldDescriptor, uint32_t newDescriptor);
  void installed(size_t index);
  void runNotify(const NotifyRecord &notify, const PpiRecord &ppi);

  // Core FV table
  [[nodiscard]] uint32_t coreFvCount() const;
  bool addCoreFv(uint32_t fv);

  void makeLive();
  void dropLive();

  UINT8 IoRead8(UINT16 Port) override;
  VOID IoWrite8(UINT16 Port, UINT8 Value) override;
  UINTN ReadIdtBase() override;
};

} // namespace sim
