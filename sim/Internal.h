// Simulator internals shared by its translation units.
#pragma once

#include "sim/Sim.h"

#include "module/platform/host/HostPlatform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <csetjmp>
#include <csignal>

namespace sim {

// While native module code runs (a NativeCpu call), the fault handler of
// sim::Memory hands a fault it does not own (an unmapped access, a write to
// flash) to the innermost such call instead of ending the process: it fills
// `fault` and jumps back, and the call throws CpuFaultError.
struct NativeFaultCatch {
  sigjmp_buf jump;
  CpuFault fault;
  NativeFaultCatch *outer = nullptr;
};
extern NativeFaultCatch *gNativeFaultCatch;
// Called by the fault handler; returns only when no native call is running.
void CatchNativeFault(const siginfo_t *info, void *context, bool inFlash);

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
  const CoreLayoutInfo *layout = nullptr;
  // The core's own table, wherever garbage points the table word.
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
  [[nodiscard]] uint32_t coreEntry(unsigned index) const {
    return fvTable + index * layout->entrySize;
  }
  bool addCoreFv(uint32_t fv);
  // Lays out P's words and the current-handle array after the table is built.
  void finishCoreData();
  void applyCoreGarbage();

  void makeLive();
  void dropLive();

  UINT8 IoRead8(UINT16 Port) override;
  VOID IoWrite8(UINT16 Port, UINT8 Value) override;
  UINTN ReadIdtBase() override;
};

// ---- shared by the files of a simulated boot (Boot.cpp, the *Services.cpp,
// PlatformPpis.cpp, CoreFvData.cpp, PortsAndIdt.cpp); not for other code ----
namespace boot_internal {

inline uint32_t Addr(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <class T> T *Ptr(uint32_t address) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

// The address module code calls F at, as the boot's CPU hands it out.
template <auto F> decltype(F) Exposed(Boot::State &s, const char *name) {
  uint32_t at = s.cpu.expose(hostFunction<F>(name));
  return reinterpret_cast<decltype(F)>(static_cast<uintptr_t>(at));
}

// The live boot, for a service module code called; fatal outside one. The
// second form also refuses a services pointer that is not this boot's.
Boot::State &Live(const char *service);
Boot::State &Live(const char *service, const EFI_PEI_SERVICES **services);

// Counts the call of a service and returns the status of a matching fault.
#define ENTER(state, service)                                                                      \
  do {                                                                                             \
    if (std::optional<EFI_STATUS> injected = (state).enter(Service::service)) {                    \
      return *injected;                                                                            \
    }                                                                                              \
  } while (0)

// The PHIT's BootMode field.
[[nodiscard]] uint32_t PhitBootModeAddress(const Boot::State &s);

// The functions the services table and the platform's PPIs hand out, by the
// file that holds them.
// PpiServices.cpp
EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI SvcReInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI SvcLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
EFI_STATUS EFIAPI SvcNotifyPpi(const EFI_PEI_SERVICES **PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

// HobServices.cpp
EFI_STATUS EFIAPI SvcGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
EFI_STATUS EFIAPI SvcSetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI SvcGetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList);
EFI_STATUS EFIAPI SvcCreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                               VOID **Hob);

// FfsServices.cpp
EFI_STATUS EFIAPI SvcFfsFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle);
EFI_STATUS EFIAPI SvcFfsFindNextFile(const EFI_PEI_SERVICES **PeiServices,
                                     EFI_FV_FILETYPE SearchType, const EFI_PEI_FV_HANDLE FvHandle,
                                     EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI SvcUnsupported3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE,
                                  EFI_PEI_FILE_HANDLE, VOID **);
EFI_STATUS EFIAPI SvcFfsFindFileByName(const EFI_GUID *FileName,
                                       const EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI SvcFfsGetFileInfo(const EFI_PEI_FILE_HANDLE, VOID *);
EFI_STATUS EFIAPI SvcFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *);
EFI_STATUS EFIAPI SvcRegisterForShadow(EFI_PEI_FILE_HANDLE);
EFI_STATUS EFIAPI SvcFindSectionData3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE, UINTN,
                                      EFI_PEI_FILE_HANDLE, VOID **, UINT32 *);
EFI_STATUS EFIAPI SvcFfsGetFileInfo2(const EFI_PEI_FILE_HANDLE, VOID *);

// MemoryServices.cpp
EFI_STATUS EFIAPI SvcInstallPeiMemory(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS,
                                      UINT64);
EFI_STATUS EFIAPI SvcAllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI SvcAllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length);
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI SvcFreePages(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS, UINTN);

// StatusCodeAndResetServices.cpp
EFI_STATUS EFIAPI SvcReportStatusCode(const EFI_PEI_SERVICES **PeiServices, UINT32, UINT32, UINT32,
                                      const EFI_GUID *, const VOID *);
EFI_STATUS EFIAPI SvcResetSystem(const EFI_PEI_SERVICES **PeiServices);
VOID EFIAPI SvcResetSystem2(UINT32 ResetType, EFI_STATUS, UINTN, VOID *);

// PlatformPpis.cpp
EFI_STATUS EFIAPI PpiGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                 const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                 UINT32 *Attributes, UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI PpiNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                      UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VariableGuid);
VOID EFIAPI PcdSetSku(UINTN);
UINT8 EFIAPI PcdGet8(UINTN Token);
UINT16 EFIAPI PcdGet16(UINTN Token);
UINT32 EFIAPI PcdGet32(UINTN Token);
UINT64 EFIAPI PcdGet64(UINTN Token);
VOID *EFIAPI PcdGetPtr(UINTN Token);
BOOLEAN EFIAPI PcdGetBool(UINTN Token);
UINTN EFIAPI PcdGetSize(UINTN);

} // namespace boot_internal

} // namespace sim
