// Host model of a PEI foundation and of the platform parts around it.
//
// A Machine holds what outlives a boot (flash, permanent memory, CMOS, the
// variable store, PCD tokens). Each boot lays a fresh HOB list, PPI database
// and PEI core private data in simulated temporary RAM and serves the PEI
// services through an EFI_PEI_SERVICES table, so that module code compiled
// for the host runs against it unchanged. Everything is deterministic: the
// same machine, options and module give the same addresses and results.
#pragma once

#include "sim/CoreLayout.h"
#include "sim/Cpu.h"
#include "sim/Memory.h"

#include "fvimage/FvImage.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// pi/PiTypes.h defines NULL as nullptr for freestanding code without dropping
// the C library's definition, which the headers above bring in: drop it here
// so that either order of inclusion compiles.
#undef NULL
#include "module/foundation/PeiFoundation.h"
#include "pi/PiPei.h"
#ifndef NULL
#define NULL nullptr
#endif

namespace sim {

// Every service the simulated foundation and platform provide, in the order
// of the PEI services table, then the platform PPIs' services.
enum class Service : unsigned {
  InstallPpi,
  ReInstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  SetBootMode,
  GetHobList,
  CreateHob,
  FfsFindNextVolume,
  FfsFindNextFile,
  FfsFindSectionData,
  InstallPeiMemory,
  AllocatePages,
  AllocatePool,
  CopyMem,
  SetMem,
  ReportStatusCode,
  ResetSystem,
  FfsFindFileByName,
  FfsGetFileInfo,
  FfsGetVolumeInfo,
  RegisterForShadow,
  FindSectionData3,
  FfsGetFileInfo2,
  ResetSystem2,
  FreePages,
  GetVariable,      // EFI_PEI_READ_ONLY_VARIABLE2_PPI
  NextVariableName, // EFI_PEI_READ_ONLY_VARIABLE2_PPI
  PcdGet,           // every PCD_PPI getter (Get8 ... GetSize)
  Count
};
const char *serviceName(Service service);

// Makes the call-th call (counted from 1 within the boot; 0 = every call) of a
// service fail with status, before the service does anything. Only calls made
// through the services table and the platform PPIs count; the Boot's own
// helpers (installPpi, createHob, the HOB builders ...) neither count nor
// fail. Services without a status (CopyMem, SetMem, the PCD getters,
// ResetSystem2) are counted but cannot be failed.
struct Fault {
  Service service;
  unsigned call;
  EFI_STATUS status;
};

enum class NotifyOrder { Registration, Reverse };

// One area of a ROM layout HOB built by the platform.
struct RomArea {
  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t type = 0;
  uint32_t attributes = 0;
};

// An FV described by an FV2 HOB, as a platform PEIM that extracted it from a
// file of another FV would describe it. With base 0 the platform allocates the
// FV's pages itself (top-down, before the module runs; not counted as the
// module's allocations) and the allocator's HOB is the memory-allocation HOB.
struct Fv2Volume {
  uint64_t base = 0;
  uint64_t length = 0;
  EFI_GUID fvName{};
  EFI_GUID fileName{};
  // With a given base: a memory-allocation HOB covering the FV's pages,
  // starting at the 4 KiB page that holds base.
  bool allocationHob = true;
  EFI_MEMORY_TYPE allocationType = EfiBootServicesData;
};

class Boot;

struct BootOptions {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Boot mode set just before the memory-discovered / end-of-PEI PPI is
  // installed by runBoot (or by installMemoryDiscovered / installEndOfPei).
  std::optional<EFI_BOOT_MODE> modeAtMemoryDiscovered;
  std::optional<EFI_BOOT_MODE> modeAtEndOfPei;

  NotifyOrder notifyOrder = NotifyOrder::Registration;

  // PEIMs the core has already dispatched (PeimState 1), by file name, in
  // every core FV. Default: none.
  std::vector<EFI_GUID> dispatchedPeims;
  // Marks every PEIM of the boot FV dispatched as well.
  bool allBootFvPeimsDispatched = false;
  // Explicit states by file name, over the above (a layout with states 0-3:
  // 2 registered for shadow, 3 done).
  std::vector<std::pair<EFI_GUID, uint8_t>> peimStates;

  // The layout of the core's private data (default: the module's), and what
  // to put at its offsets in place of the data before the module runs.
  CoreLayout coreLayout = moduleCoreLayout();
  std::vector<CoreGarbage> coreGarbage;

  // FV HOB and FV-info PPI (FvFormat = the FV's file system GUID, FvInfo =
  // its flash address, FvInfoSize = FvLength) for every core FV, as platform
  // PEIMs create them. The core also follows FV-info PPIs installed later: a
  // valid FFS2/FFS3 FV it does not know yet joins its table.
  bool fvHobsAndInfoPpis = true;
  std::vector<Fv2Volume> fv2s;

  // Platform PPIs present from the start of the boot.
  bool variablePpi = true;
  bool pcdPpi = true;
  // Copy-limit PPI (gCopyLimitPpiGuid) naming this stop file.
  std::optional<EFI_GUID> copyLimitStopFile;

  // A ROM layout HOB (gRomLayoutHobGuid) built by the platform before the
  // module runs: either the raw GUID HOB data (everything after the 24-byte
  // EFI_HOB_GUID_TYPE header) or a list of areas (40-byte descriptors).
  std::optional<std::vector<uint8_t>> romLayoutHobData;
  std::vector<RomArea> romLayoutAreas;
  uint32_t romLayoutHeaderWord = 0;

  // Bytes of temporary RAM the HOB list may occupy, PHIT and end HOB included.
  // Room for a ROM layout HOB of the largest HobLength besides the others.
  uint32_t hobSpace = 0x40000;
  // The foundation does not clear a new HOB's body; with a value it fills it.
  std::optional<uint8_t> newHobFill;

  // FfsFindNextFile ends the walk at a file whose header checksum is wrong.
  bool verifyHeaderChecksums = true;

  // FileHandle passed to the entry point by dispatch().
  uint32_t fileHandle = 0;

  // The stack the core gives a PEIM: the top of temporary RAM, this size.
  uint32_t peimStackSize = 0x10000;

  std::vector<Fault> faults;

  // Called by installMemoryDiscovered once permanent memory is described,
  // just before the memory-discovered PPI is installed: the state the
  // module's memory-discovered callback will find. See Boot::unobserved.
  std::function<void(Boot &)> beforeMemoryDiscovered;
};

// One notification callback run by the foundation.
struct NotifyRun {
  uint32_t descriptor; // address of the EFI_PEI_NOTIFY_DESCRIPTOR
  uint32_t callback;   // address of the callback function
  EFI_GUID ppi;        // the PPI whose installation triggered it
  EFI_STATUS status;
  bool faulted = false; // module code faulted inside it; status is meaningless
};

struct BootReport {
  EFI_STATUS entryStatus = EFI_SUCCESS;
  std::vector<NotifyRun> notifies; // every callback run in the boot, in run order
  // A fault of module code ends the boot where it happened.
  std::optional<CpuFault> fault;
  bool entryFaulted = false;
};

struct HobInfo {
  uint32_t address;
  uint16_t type;
  uint16_t length;
};

struct PortAccess {
  uint16_t port;
  uint8_t value;
  bool write;
  bool operator==(const PortAccess &) const = default;
};

struct PageAllocation {
  uint32_t address;
  uint32_t pages;
  EFI_MEMORY_TYPE type;
};

// A CopyMem or SetMem into permanent memory that no single reserved range
// (memory-allocation HOB) of the boot covers: a write into memory the boot
// does not own, or across two buffers.
struct StrayWrite {
  Service service;
  uint32_t address;
  uint32_t length;
};

struct PpiRecord {
  EFI_GUID guid;
  uint32_t descriptor; // EFI_PEI_PPI_DESCRIPTOR address
  uint32_t ppi;        // interface address
};

class Machine;

// One boot. Owned by its Machine; valid until the next startBoot or the
// Machine's destruction. While it is live it is the host platform (ports, IDT)
// and the context of the services that have no services argument; it stops
// being live at osStep and becomes live again through services() or dispatch().
//
// Services called with another services pointer than P, or with no live
// boot, abort with a message. So does a pointer argument whose range lies
// partly or wholly in a simulated window but not inside one region; pointers
// outside the windows are the module's own image and stack, used as they are.
//
// PI behaviour beyond the obvious: AllocatePages serves permanent memory at
// any time (also before memory discovery), refuses types a PEI core refuses
// (e.g. EfiConventionalMemory) and 0 pages with EFI_INVALID_PARAMETER, and
// does not clear the pages. CreateHob refuses lengths below 8 or above 0xFFF8
// with EFI_INVALID_PARAMETER. FfsFindNextFile returns only files whose state
// is EFI_FILE_DATA_VALID (marked-for-update files are skipped), skips a header
// under construction or invalid by its header size, and ends (EFI_NOT_FOUND)
// at free space, at a size below the header or past the FV, at a bad header
// checksum, or at a handle that is no FFS2/FFS3 FV. Services the module does
// not use (section search, file and volume info, InstallPeiMemory, FreePages,
// shadow registration) return EFI_UNSUPPORTED; ResetSystem2 aborts.
class Boot {
public:
  ~Boot();
  Boot(const Boot &) = delete;
  Boot &operator=(const Boot &) = delete;

  // P, the EFI_PEI_SERVICES ** handed to PEIMs: the address of the core's
  // private data, whose first word points at the services table.
  [[nodiscard]] const EFI_PEI_SERVICES **services() const;
  [[nodiscard]] uint32_t servicesAddress() const;
  [[nodiscard]] Memory &memory();
  [[nodiscard]] const Memory &memory() const;
  [[nodiscard]] Machine &machine();
  [[nodiscard]] const BootOptions &options() const;

  // The CPU that runs module code in this boot.
  [[nodiscard]] Cpu &cpu();

  // ---- phases ----
  // Calls a PEIM entry point (an address of module code) with
  // options().fileHandle and P.
  [[nodiscard]] EFI_STATUS dispatch(uint32_t entry);
  [[nodiscard]] EFI_STATUS dispatch(EFI_PEIM_ENTRY_POINT2 entry);
  // Installs a PPI through a descriptor created in temp RAM and runs its
  // notifications; returns the descriptor's address.
  uint32_t installPpi(const EFI_GUID &guid, uint32_t ppiAddress);
  // Installs a caller-built descriptor list with InstallPpi semantics (not
  // counted as a service call, never faulted).
  [[nodiscard]] EFI_STATUS installPpiList(uint32_t descriptorList);
  // Applies modeAtMemoryDiscovered, describes permanent memory with a
  // resource descriptor HOB, then installs gEfiPeiMemoryDiscoveredPpiGuid.
  void installMemoryDiscovered();
  // Applies modeAtEndOfPei, then installs gEfiEndOfPeiSignalPpiGuid.
  void installEndOfPei();
  void setBootMode(EFI_BOOT_MODE mode);
  // Runs fn with the boot live and its services neither counted nor failed,
  // and CopyMem not counted as flash reads: for an observer that only reads,
  // so that the boot goes on exactly as without it. The observer is host code
  // that calls the services through the table: on the native CPU only (the
  // emulated one hands out thunks); elsewhere it throws std::logic_error.
  void unobserved(const std::function<void()> &fn);
  [[nodiscard]] EFI_BOOT_MODE bootMode() const;

  // Bump allocation of zeroed simulated temporary RAM (for test structures).
  [[nodiscard]] uint32_t allocateTemp(uint32_t size, uint32_t align = 8);
  // Temporary RAM taken from the top, below the PEIM stack, as a core takes
  // it for a PEIM it loads there; bottom-up allocations are not moved.
  [[nodiscard]] uint32_t reserveTempTop(uint32_t size, uint32_t align);
  // The PEIM stack: [stackBase(), stackTop()), ESP starts at stackTop().
  [[nodiscard]] uint32_t stackBase() const;
  [[nodiscard]] uint32_t stackTop() const;

  // ---- HOBs ----
  // The PHIT. It hands PEI the temporary RAM (EfiMemoryBottom/Top), which
  // holds the HOB list; permanent memory is described by the resource
  // descriptor HOB of installMemoryDiscovered.
  [[nodiscard]] uint32_t hobList() const;
  // Appends a HOB with CreateHob semantics; 0 when it does not fit.
  [[nodiscard]] uint32_t createHob(uint16_t type, uint16_t length);
  uint32_t buildFvHob(uint64_t base, uint64_t length);
  uint32_t buildFv2Hob(uint64_t base, uint64_t length, const EFI_GUID &fvName,
                       const EFI_GUID &fileName);
  uint32_t buildMemoryAllocationHob(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type);
  uint32_t buildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attr,
                                      uint64_t start, uint64_t length);
  uint32_t buildGuidHob(const EFI_GUID &name, std::span<const uint8_t> data);
  // The builders throw std::runtime_error when the HOB space is full.

  // The HOB list from the PHIT to the end-of-list HOB, both included. The
  // walk stops at a HOB too short to step over or running past the HOB space.
  [[nodiscard]] std::vector<HobInfo> hobs() const;
  [[nodiscard]] std::vector<HobInfo> hobsOfType(uint16_t type) const;
  // First GUID HOB with this name, or nullopt.
  [[nodiscard]] std::optional<uint32_t> findGuidHob(const EFI_GUID &name) const;

  // ---- PEI core private data ----
  // In the boot's layout (options().coreLayout). Entry 0 is the boot FV;
  // FvHeader = FvHandle = the FV's address; FvFileHandles lists its PEIM and
  // COMBINED_PEIM_DRIVER files in flash order (the dispatch list, at most 64),
  // PeimState 1 marking those BootOptions name as dispatched. A counted layout
  // sets PeimCount and fills the slots past it with a copy of the first handle
  // and state 1, which a reader that honours the count never sees.
  // CoreCurrentFvIndex is 0 and CoreCurrentFvFileHandles a separate copy of
  // entry 0's handles, or entry 0's own array in a layout that shares it.
  // Tests may edit all of it. The core's services follow its table and count
  // as the core itself knows them: garbage (BootOptions::coreGarbage) changes
  // only what a reader at the offsets finds.
  [[nodiscard]] uint32_t coreDataAddress() const; // == servicesAddress()
  [[nodiscard]] const CoreLayoutInfo &coreLayout() const;
  [[nodiscard]] CoreDataRef coreData();
  // Capacity of the core FV table (entries, each with its arrays).
  [[nodiscard]] unsigned coreFvCapacity() const;
  [[nodiscard]] CoreFvEntryRef coreFvEntry(unsigned index);
  [[nodiscard]] uint32_t coreFvEntryAddress(unsigned index) const;
  // Handles of an entry: up to the first 0 (at most 64), or PeimCount of them.
  [[nodiscard]] std::vector<uint32_t> fvFileHandles(unsigned index) const;
  [[nodiscard]] std::vector<uint8_t> peimStates(unsigned index) const;
  [[nodiscard]] std::vector<uint32_t> currentFvFileHandles() const;
  [[nodiscard]] uint32_t idtBase() const;

  // ---- the platform the module's seam reaches: ports (logged) and SIDT ----
  [[nodiscard]] uint8_t ioRead8(uint16_t port);
  void ioWrite8(uint16_t port, uint8_t value);

  // ---- PPI database ----
  [[nodiscard]] std::vector<PpiRecord> ppis() const;
  // Interfaces of every installed instance of a PPI, in LocatePpi order.
  [[nodiscard]] std::vector<uint32_t> locateAll(const EFI_GUID &guid) const;
  [[nodiscard]] const std::vector<NotifyRun> &notifyRuns() const;

  // ---- counters and logs ----
  [[nodiscard]] uint64_t flashBytesCopied() const; // CopyMem source bytes in flash
  [[nodiscard]] const std::vector<StrayWrite> &strayWrites() const;
  // Pages and allocations of successful AllocatePages calls.
  [[nodiscard]] uint32_t pagesAllocated() const;
  [[nodiscard]] const std::vector<PageAllocation> &allocations() const;
  [[nodiscard]] unsigned serviceCalls(Service service) const;
  // Every IoRead8/IoWrite8 of the boot, in order; the values written to 0x80.
  [[nodiscard]] const std::vector<PortAccess> &portLog() const;
  [[nodiscard]] std::vector<uint8_t> port80Log() const;

  struct State;

private:
  friend class Machine;
  explicit Boot(Machine &machine, const BootOptions &options);
  std::unique_ptr<State> s_;
};

// Simulated 32-bit physical memory. The top 256 MiB of 4 GiB cannot be mapped
// in a 32-bit process: flash there is either simulated lower (flashBase
// 0xEFE00000 for 0xFFE00000, for module code that runs natively) or kept at
// its own address and held lower (flashHost), for code that reaches memory
// only through Memory (the simulator, emulated module code).
// [0xE0000000, 0xF0000000) and [0x80000000, 0x90000000) are reserved for
// simulated regions at start-up.
struct MachineConfig {
  uint32_t flashBase = 0xEFE00000u;
  uint32_t flashHost = 0; // where this process holds flash; 0: at flashBase
  std::vector<uint8_t> flash;
  // Or, with flash empty, bytes the caller keeps (valid while the Machine is
  // constructed): copied once, straight into the flash region.
  std::span<const uint8_t> flashImage;
  uint32_t memoryBase = 0x80000000u;
  uint32_t memorySize = 0x4000000u;
  uint32_t tempRamBase = 0xE0000000u;
  uint32_t tempRamSize = 0x100000u;
  // Flash addresses of the FVs the core knows, boot FV first. Empty: every FV
  // found in flash, boot FV first (see Machine::coreFvs()). An address that
  // holds no valid FFS2/FFS3 FV header gets no table entry, as in a real core.
  std::vector<uint32_t> coreFvs;
  // The platform also stores the digests of the RAM copies in
  // "HobRomImageDigest" and locks it (see Machine::platformStep), and says so
  // to the module: PCD token 6 reads 1.
  bool digestVariable = false;
};

// What the platform does with "HobRomImageDigest" at a platform step.
enum class DigestVariableStep { Write, Omit, Corrupt };

// Variable store key: UTF-16 name and vendor GUID.
struct VariableKey {
  std::u16string name;
  EFI_GUID vendor;
  bool operator<(const VariableKey &other) const;
};

struct Variable {
  uint32_t attributes = 0x7; // NV | BS | RT
  std::vector<uint8_t> data;
};

class Machine {
public:
  // Maps flash (read-only), temporary RAM and permanent memory. Throws
  // std::runtime_error when a region cannot be mapped at its address (e.g.
  // another Machine is alive) or when the configuration is inconsistent.
  // Module code runs on cpu (native when none is given).
  explicit Machine(MachineConfig config, std::unique_ptr<Cpu> cpu = nullptr);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  [[nodiscard]] Memory &memory();
  // The configuration; its flash bytes live in memory() only (flash and
  // flashImage are empty).
  [[nodiscard]] const MachineConfig &config() const;
  // The core's FVs: the configured list, or every FV header found in flash
  // (scanning on 8-byte steps, skipping each FV found), boot FV first: the
  // one holding a PEI core file, else a SEC core, else the highest.
  [[nodiscard]] const std::vector<uint32_t> &coreFvs() const;

  [[nodiscard]] Cpu &cpu();

  // Each boot runs under a write audit of permanent memory (Memory's
  // beginWriteAudit, from before the boot lays anything out until osStep or
  // the next startBoot): memory().writtenPages() lists every page written
  // since the boot started, by the module's own stores as much as by the
  // services, with its content before.
  Boot &startBoot(const BootOptions &options = {});
  // startBoot, dispatch(entry), installMemoryDiscovered(), installEndOfPei().
  // A fault of module code ends the boot: the phases after it do not run.
  BootReport runBoot(const BootOptions &options, uint32_t entry);
  BootReport runBoot(const BootOptions &options, EFI_PEIM_ENTRY_POINT2 entry);
  // runBoot with the entry point the CPU names "_ModuleEntryPoint" in this
  // boot (module code may be placed anew at each boot).
  BootReport runModule(const BootOptions &options);
  [[nodiscard]] Boot *currentBoot();

  // The OS runs: it may overwrite all permanent memory except what the last
  // boot's memory-allocation HOBs reserve as EfiRuntimeServicesData (read at
  // this call). A boot that ends in S3 resume mode returns to the OS of the
  // last boot that did not, so what that boot reserved stays reserved as well.
  // With scribble, the rest is filled with kScribble. The last boot stays
  // inspectable but is no longer the host platform.
  static constexpr uint8_t kScribble = 0x5A;
  void osStep(bool scribble = true);

  // The machine as constructed, in place and cheaply: the boot is dropped,
  // temporary RAM and permanent memory read zero again (only pages written
  // since construction cost anything), flash holds its loaded image, and
  // CMOS, variables, PCD tokens and the runtime data are empty (but for PCD
  // token 6 of MachineConfig::digestVariable). With `flash`,
  // that image replaces the loaded one (any size that fits below 4 GiB at the
  // same base) and the core's FVs are found in it again unless configured.
  // A reset with a new image and a boot of the sample platform take about a
  // quarter of a millisecond (scripts/bench prints it): what fuzz targets and
  // benchmarks use instead of a new Machine per input.
  void reset(std::span<const uint8_t> flash = {});
  // Ranges [base, base + length) the last osStep spared, sorted.
  [[nodiscard]] std::vector<std::pair<uint32_t, uint32_t>> runtimeData() const;
  // Ranges the last boot that did not end as an S3 resume reserved as runtime
  // data, sorted: the memory map of the OS an S3 resume returns to.
  [[nodiscard]] std::vector<std::pair<uint32_t, uint32_t>> lastFullBootRuntimeData() const;

  // The platform component that writes "HobRomImage": after a boot whose
  // record HOB has Reuse 0 and a non-zero SaveAddress, and whose saved page
  // holds the record's 0x188 bytes (Fv2Count and the FV2 list aside, which
  // the FV2 bookkeeping rewrites in the save page after the save), stores
  // SaveAddress (8 bytes) in it. Otherwise the variable stays as it is.
  //
  // With MachineConfig::digestVariable it also plays the writer of
  // "HobRomImageDigest", before the OS can touch the copies: after a boot that
  // saved its record as above, or one that reused the saved page (Reuse 1, the
  // save page at the variable's address, every FV entry Copied), it stores a
  // ROM_IMAGE_DIGEST_VARIABLE for that page with the SHA-256 of its record and
  // book (ROM_IMAGE_SAVED_SIZE bytes) as the boot left them. Omit erases the
  // variable instead; Corrupt stores it with the digest's first byte inverted.
  // After any other boot it stays.
  void platformStep(const Boot &boot, DigestVariableStep digest = DigestVariableStep::Write);

  // ---- variable store ----
  void setVariable(const std::u16string &name, const EFI_GUID &vendor, std::vector<uint8_t> data,
                   uint32_t attributes = 0x7);
  [[nodiscard]] std::optional<std::vector<uint8_t>> getVariable(const std::u16string &name,
                                                                const EFI_GUID &vendor) const;
  bool eraseVariable(const std::u16string &name, const EFI_GUID &vendor);
  [[nodiscard]] const std::map<VariableKey, Variable> &variables() const;

  // ---- CMOS: bank 0 behind ports 0x70/0x71, bank 1 behind 0x72/0x73 ----
  // A write to the index port selects one of 256 bytes (all 8 bits); the data
  // port reads and writes it. Index ports and unknown ports read 0xFF.
  [[nodiscard]] uint8_t cmos(unsigned bank, uint8_t index) const;
  void setCmos(unsigned bank, uint8_t index, uint8_t value);

  // ---- PCD tokens read by PCD_PPI; absent tokens read 0 ----
  [[nodiscard]] std::map<uint32_t, uint32_t> &pcdTokens();

  // Value read from port 0x61.
  static constexpr uint8_t kPort61Value = 0x30;

  struct State;

private:
  friend class Boot;
  void findCoreFvs();
  std::unique_ptr<State> s_;
};

// The flash addresses of the FV headers found in an image (8-byte steps;
// each FV's extent is skipped), in address order.
[[nodiscard]] std::vector<uint32_t> findFvs(std::span<const uint8_t> flash, uint32_t flashBase);

// GUID text and comparison come from the image tools.
using fvimage::formatGuid;
using fvimage::parseGuid;
using fvimage::sameGuid;

} // namespace sim
