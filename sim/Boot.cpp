// One simulated boot: its set-up in temporary RAM (the services table, the
// PEI core's private data, the IDT, the PHIT), the boot's liveness, the
// calls and faults of its services and the Boot methods that drive it. The
// services themselves are in *Services.cpp, the platform's PPIs in
// PlatformPpis.cpp.
#include "Internal.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// The boot that service calls act on. Services are plain functions with no context argument of
// their own, so they find their state through this pointer. It does not own the boot; dropLive()
// clears it before the State goes away.
Boot::State *gLive = nullptr;

} // namespace

namespace boot_internal {

// Gives a service the state of the live boot, with that boot's memory made resident before the
// service touches it. Fatal must not return, since gLive is dereferenced right after the check.
Boot::State &Live(const char *service) {
  if (gLive == nullptr) {
    Fatal(std::string(service) + " called outside a live simulated boot");
  }
  gLive->mem.makeResident();
  return *gLive;
}

// Also checks the services argument. The module must pass the address P itself, the cell that
// holds the table's address, and not the table's address.
Boot::State &Live(const char *service, const EFI_PEI_SERVICES **services) {
  Boot::State &s = Live(service);
  if (Addr(services) != s.P) {
    s.cpu.refuse(std::string(service) + " called with services pointer " + hex(Addr(services)) +
                 ", not this boot's " + hex(s.P));
  }
  return s;
}

} // namespace boot_internal

// The services table and the platform PPIs name every service and PPI function.
using namespace boot_internal;

// ---------------------------------------------------------------- Boot::State

std::optional<EFI_STATUS> Boot::State::enter(Service service) {
  // Counts a service call and picks the fault to inject, if one applies. Observer calls are
  // neither counted nor failed, so checks made by host code do not shift the call numbers that
  // faults refer to.
  if (unobserved) {
    return std::nullopt;
  }
  unsigned n = ++calls[static_cast<size_t>(service)];
  // Call numbers start at 1 and 0 matches every call. A fault with call 2 lets the first call
  // through and fails the second; when several match, the first in the list wins.
  for (const Fault &f : options.faults) {
    if (f.service == service && (f.call == 0 || f.call == n)) {
      return f.status;
    }
  }
  return std::nullopt;
}

// Bump allocation from the bottom of temporary RAM, with no way to give memory back. The start is
// rounded up: tempNext 0x1005 with align 8 gives (0x1005 + 7) / 8 * 8 = 0x1008. The 64-bit sum
// cannot wrap near 4 GiB, and align must not be zero.
uint32_t Boot::State::takeTemp(uint32_t size, uint32_t align) {
  uint64_t at = (uint64_t{tempNext} + align - 1) / align * align;
  if (at + size > tempEnd) {
    throw std::runtime_error("sim: temporary RAM exhausted (" + hex(tempEnd - tempNext) +
                             " bytes left, " + hex(size) + " wanted)");
  }
  // Moved only after the size check, so a request that throws leaves the allocator unchanged.
  tempNext = static_cast<uint32_t>(at + size);
  return static_cast<uint32_t>(at);
}

uint8_t *Boot::State::host(uint32_t address, uint32_t length, const char *what) {
  if (mem.contains(address, length)) {
    return mem.bytes(address, length);
  }
  if (address == 0 || mem.touchesSimulated(address, length) ||
      uint64_t{address} + length > 0x100000000ull || !cpu.moduleInHostMemory()) {
    cpu.refuse(std::string(what) + ": [" + hex(address) + ", " + hex(uint64_t{address} + length) +
               ") is not inside one region of simulated memory");
  }
  return Ptr<uint8_t>(address); // the module's own image or stack
}

// The variant for buffers a service writes. The flash test comes first because flash can also be
// simulated memory, which host() alone would accept.
uint8_t *Boot::State::hostOut(uint32_t address, uint32_t length, const char *what) {
  if (mem.flashOverlap(address, length) != 0) {
    cpu.refuse(std::string(what) + ": [" + hex(address) + ", " + hex(uint64_t{address} + length) +
               ") lies in flash, which is read-only");
  }
  return host(address, length, what);
}

// Copied with memcpy, so the GUID may lie at an unaligned address.
EFI_GUID Boot::State::readGuid(uint32_t address, const char *what) {
  EFI_GUID g;
  std::memcpy(&g, host(address, 16, what), 16);
  return g;
}

// Run before control passes to a module or observer, so that several boots can exist and take
// turns: the last one made live receives the service calls.
void Boot::State::makeLive() {
  mem.makeResident();
  if (gLive != this) {
    gLive = this;
  }
  SetHostPlatform(this);
}

// Does nothing when another boot has become live since, so destroying an old boot leaves the
// current one in place.
void Boot::State::dropLive() {
  if (gLive == this) {
    gLive = nullptr;
    HostPlatform *previous = SetHostPlatform(nullptr);
    // SetHostPlatform hands back the platform it replaced. If that was not this boot, someone else
    // had installed it, and it is put back.
    if (previous != this) {
      SetHostPlatform(previous);
    }
  }
}

// ---------------------------------------------------------------- boot set-up

Boot::State::State(Boot &owner_, Machine &machine_, Machine::State &ms_,
                   const BootOptions &options_)
    : owner(owner_), machine(machine_), ms(ms_), mem(ms_.memory), cpu(*ms_.cpu), options(options_) {
  const MachineConfig &c = ms.config;
  mem.makeResident();
  mem.fill(c.tempRamBase, c.tempRamSize, 0);
  tempNext = c.tempRamBase;
  tempEnd = c.tempRamBase + c.tempRamSize;
  if (options.peimStackSize % 16 != 0 || options.peimStackSize > c.tempRamSize / 2) {
    throw std::invalid_argument("sim: the PEIM stack must be 16-byte sized and fit temporary RAM");
  }
  stackTop = tempEnd;
  tempEnd -= options.peimStackSize;
  stackBase = tempEnd;

  servicesTable = takeTemp(sizeof(EFI_PEI_SERVICES), 8);
  layout = &coreLayoutInfo(options.coreLayout);
  if (layout->signature != 0) {
    (void)takeTemp(8, 8); // the signature word just below P
  }
  P = takeTemp(0x100, 8);
  if (layout->signature != 0) {
    mem.write32(P - 4, layout->signature);
  }
  fvTable = takeTemp(kFvCapacity * layout->entrySize, 8);
  for (unsigned i = 0; i < kFvCapacity; i++) {
    peimState[i] = takeTemp(CORE_FV_FILE_HANDLE_COUNT, 8);
    fileHandles[i] = takeTemp(CORE_FV_FILE_HANDLE_COUNT * 4, 8);
  }
  currentHandles = takeTemp(CORE_FV_FILE_HANDLE_COUNT * 4, 8);
  idt = takeTemp(8 + 256 * 8, 8) + 8; // 256 gates, the services pointer below them
  mem.write32(idt - 4, P);
  if (options.hobSpace < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("sim: hobSpace cannot hold the PHIT and the end HOB");
  }
  hobStart = takeTemp(options.hobSpace & ~7u, 8);
  hobLimit = hobStart + (options.hobSpace & ~7u);

  EFI_PEI_SERVICES table{};
  table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table.Hdr.Revision = (1u << 16) | 70u;
  table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table.InstallPpi = Exposed<SvcInstallPpi>(*this, "InstallPpi");
  table.ReInstallPpi = Exposed<SvcReInstallPpi>(*this, "ReInstallPpi");
  table.LocatePpi = Exposed<SvcLocatePpi>(*this, "LocatePpi");
  table.NotifyPpi = Exposed<SvcNotifyPpi>(*this, "NotifyPpi");
  table.GetBootMode = Exposed<SvcGetBootMode>(*this, "GetBootMode");
  table.SetBootMode = Exposed<SvcSetBootMode>(*this, "SetBootMode");
  table.GetHobList = Exposed<SvcGetHobList>(*this, "GetHobList");
  table.CreateHob = Exposed<SvcCreateHob>(*this, "CreateHob");
  table.FfsFindNextVolume = Exposed<SvcFfsFindNextVolume>(*this, "FfsFindNextVolume");
  table.FfsFindNextFile = Exposed<SvcFfsFindNextFile>(*this, "FfsFindNextFile");
  table.FfsFindSectionData = Exposed<SvcUnsupported3>(*this, "FfsFindSectionData");
  table.InstallPeiMemory = Exposed<SvcInstallPeiMemory>(*this, "InstallPeiMemory");
  table.AllocatePages = Exposed<SvcAllocatePages>(*this, "AllocatePages");
  table.AllocatePool = Exposed<SvcAllocatePool>(*this, "AllocatePool");
  table.CopyMem = Exposed<SvcCopyMem>(*this, "CopyMem");
  table.SetMem = Exposed<SvcSetMem>(*this, "SetMem");
  table.ReportStatusCode = Exposed<SvcReportStatusCode>(*this, "ReportStatusCode");
  table.ResetSystem = Exposed<SvcResetSystem>(*this, "ResetSystem");
  table.FfsFindFileByName = Exposed<SvcFfsFindFileByName>(*this, "FfsFindFileByName");
  table.FfsGetFileInfo = Exposed<SvcFfsGetFileInfo>(*this, "FfsGetFileInfo");
  table.FfsGetVolumeInfo = Exposed<SvcFfsGetVolumeInfo>(*this, "FfsGetVolumeInfo");
  table.RegisterForShadow = Exposed<SvcRegisterForShadow>(*this, "RegisterForShadow");
  table.FindSectionData3 = Exposed<SvcFindSectionData3>(*this, "FindSectionData3");
  table.FfsGetFileInfo2 = Exposed<SvcFfsGetFileInfo2>(*this, "FfsGetFileInfo2");
  table.ResetSystem2 = Exposed<SvcResetSystem2>(*this, "ResetSystem2");
  table.FreePages = Exposed<SvcFreePages>(*this, "FreePages");
  mem.write(servicesTable, table);
  mem.write32(P, servicesTable);

  // The hand-off table and the end of the list. The PHIT hands PEI the
  // temporary RAM it runs in, the HOB list included; permanent memory is
  // described by a resource descriptor HOB at memory discovery.
  freeBottom = c.memoryBase;
  freeTop = c.memoryBase + c.memorySize;
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = options.bootMode;
  phit.EfiMemoryTop = stackTop; // the PEIM stack is PEI's memory too
  phit.EfiMemoryBottom = c.tempRamBase;
  phit.EfiFreeMemoryTop = tempEnd;
  phit.EfiFreeMemoryBottom = hobLimit;
  phit.EfiEndOfHobList = hobStart + sizeof phit;
  mem.write(hobStart, phit);
  mem.write(hobStart + sizeof phit, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                           sizeof(EFI_HOB_GENERIC_HEADER), 0});
}

namespace {

// Areas as a ROM layout HOB's data: data header, then one 48-byte slot each.
std::vector<uint8_t> RomLayoutData(const BootOptions &o) {
  // Two areas give 0x10 + 2 * 0x30 = 0x70 bytes, zeroed first so that unused slot bytes have a
  // fixed value.
  std::vector<uint8_t> data(0x10 + ROM_LAYOUT_SLOT_SIZE * o.romLayoutAreas.size(), 0);
  uint32_t header[4] = {o.romLayoutHeaderWord, sizeof(ROM_LAYOUT_AREA), ROM_LAYOUT_SLOT_SIZE, 0};
  std::memcpy(data.data(), header, sizeof header);
  for (size_t k = 0; k < o.romLayoutAreas.size(); k++) {
    const RomArea &a = o.romLayoutAreas[k];
    ROM_LAYOUT_SLOT slot{};
    // The stored offset counts from ROM_LAYOUT_FIRST_SLOT, while the slot's place in data counts
    // from 0x10. Both advance by one slot size per area.
    slot.HobOffset = static_cast<UINT32>(ROM_LAYOUT_FIRST_SLOT + ROM_LAYOUT_SLOT_SIZE * k);
    slot.Area.Address = a.address;
    slot.Area.Size = a.size;
    slot.Area.Type = a.type;
    slot.Area.Attributes = a.attributes;
    std::memcpy(data.data() + 0x10 + ROM_LAYOUT_SLOT_SIZE * k, &slot, sizeof slot);
  }
  return data;
}

} // namespace

Boot::Boot(Machine &machine, const BootOptions &options)
    : s_(std::make_unique<State>(*this, machine, *machine.s_, options)) {
  State &s = *s_;
  Memory &mem = s.mem;

  // The core's FVs, boot FV first, each with its dispatch list.
  for (uint32_t fv : s.ms.coreFvs) {
    s.addCoreFv(fv);
  }
  s.finishCoreData();

  // What platform PEIMs dispatched earlier left behind.
  if (options.fvHobsAndInfoPpis) {
    for (uint32_t i = 0; i < s.coreFvCount(); i++) {
      uint32_t fv = mem.read32(s.coreEntry(i) + s.layout->fvHeader);
      auto header = mem.read<EFI_FIRMWARE_VOLUME_HEADER>(fv);
      buildFvHob(fv, header.FvLength);
      uint32_t info = s.takeTemp(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI), 8);
      EFI_PEI_FIRMWARE_VOLUME_INFO_PPI ppi{};
      ppi.FvFormat = header.FileSystemGuid;
      ppi.FvInfo = Ptr<VOID>(fv);
      ppi.FvInfoSize = static_cast<UINT32>(header.FvLength);
      mem.write(info, ppi);
      installPpi(gEfiPeiFirmwareVolumeInfoPpiGuid, info);
    }
  }
  for (const Fv2Volume &f : options.fv2s) {
    uint64_t base = f.base;
    if (base == 0) {
      // Extracted into pages the platform allocates, as a platform PEIM would.
      uint32_t address = 0;
      uint64_t pages = (f.length + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
      if (pages > 0xFFFFFFFFull ||
          EFI_ERROR(s.allocatePages(f.allocationType, static_cast<uint32_t>(pages), &address))) {
        throw std::runtime_error("sim: cannot allocate pages for an FV2");
      }
      base = address;
    } else if (f.allocationHob) {
      uint64_t start = base & ~uint64_t{EFI_PAGE_SIZE - 1};
      uint64_t end = (base + f.length + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
      buildMemoryAllocationHob(start, end - start, f.allocationType);
    }
    buildFv2Hob(base, f.length, f.fvName, f.fileName);
  }
  if (options.romLayoutHobData) {
    buildGuidHob(gRomLayoutHobGuid, *options.romLayoutHobData);
  } else if (!options.romLayoutAreas.empty()) {
    buildGuidHob(gRomLayoutHobGuid, RomLayoutData(options));
  }

  if (options.variablePpi) {
    uint32_t ppi = s.takeTemp(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI), 8);
    mem.write(ppi,
              EFI_PEI_READ_ONLY_VARIABLE2_PPI{Exposed<PpiGetVariable>(s, "GetVariable"),
                                              Exposed<PpiNextVariableName>(s, "NextVariableName")});
    installPpi(gEfiPeiReadOnlyVariable2PpiGuid, ppi);
  }
  if (options.pcdPpi) {
    uint32_t ppi = s.takeTemp(sizeof(PCD_PPI), 8);
    mem.write(ppi,
              PCD_PPI{Exposed<PcdSetSku>(s, "PcdSetSku"), Exposed<PcdGet8>(s, "PcdGet8"),
                      Exposed<PcdGet16>(s, "PcdGet16"), Exposed<PcdGet32>(s, "PcdGet32"),
                      Exposed<PcdGet64>(s, "PcdGet64"), Exposed<PcdGetPtr>(s, "PcdGetPtr"),
                      Exposed<PcdGetBool>(s, "PcdGetBool"), Exposed<PcdGetSize>(s, "PcdGetSize")});
    installPpi(gPcdPpiGuid, ppi);
  }
  if (options.copyLimitStopFile) {
    uint32_t name = s.takeTemp(sizeof(EFI_GUID), 8);
    mem.write(name, *options.copyLimitStopFile);
    installPpi(gCopyLimitPpiGuid, name);
  }
  s.applyCoreGarbage();
}

// Without this, gLive and the host platform would keep pointing at a destroyed State.
Boot::~Boot() { s_->dropLive(); }

// Makes the boot live as a side effect, so the caller can call through the table straight away.
// servicesAddress() returns the same address without doing so.
const EFI_PEI_SERVICES **Boot::services() const {
  s_->makeLive();
  return Ptr<const EFI_PEI_SERVICES *>(s_->P);
}
uint32_t Boot::servicesAddress() const { return s_->P; }
Memory &Boot::memory() {
  s_->mem.makeResident();
  return s_->mem;
}
const Memory &Boot::memory() const {
  s_->mem.makeResident();
  return s_->mem;
}
Machine &Boot::machine() { return s_->machine; }
const BootOptions &Boot::options() const { return s_->options; }

Cpu &Boot::cpu() { return s_->cpu; }

// Runs a PEIM entry point on the machine's CPU with the configured file handle and P as arguments,
// and returns the module's status.
EFI_STATUS Boot::dispatch(uint32_t entry) {
  s_->makeLive();
  return s_->cpu.callEntryPoint(entry, s_->options.fileHandle, s_->P);
}

EFI_STATUS Boot::dispatch(EFI_PEIM_ENTRY_POINT2 entry) {
  return dispatch(Addr(reinterpret_cast<const void *>(entry)));
}

// Boot mode, memory HOB and test hook come before the PPI, because installing it can run the
// module's notification, which should see them all in place.
void Boot::installMemoryDiscovered() {
  State &s = *s_;
  if (s.options.modeAtMemoryDiscovered) {
    setBootMode(*s.options.modeAtMemoryDiscovered);
  }
  uint32_t hob = 0;
  // If the HOB cannot be created, the descriptor is left out and the PPI is installed all the
  // same.
  if (!EFI_ERROR(s.createHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR),
                             &hob))) {
    EFI_HOB_RESOURCE_DESCRIPTOR r{};
    // createHob() has already filled in the header; reading it back keeps it intact when the whole
    // structure is written.
    r.Header = s.mem.read<EFI_HOB_GENERIC_HEADER>(hob);
    r.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    r.ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                          EFI_RESOURCE_ATTRIBUTE_TESTED;
    r.PhysicalStart = s.ms.config.memoryBase;
    r.ResourceLength = s.ms.config.memorySize;
    s.mem.write(hob, r);
  }
  if (s.options.beforeMemoryDiscovered) {
    s.options.beforeMemoryDiscovered(*this);
  }
  // Interface address 0: the PPI is only a signal and carries no data.
  installPpi(gEfiPeiMemoryDiscoveredPpiGuid, 0);
}

void Boot::installEndOfPei() {
  if (s_->options.modeAtEndOfPei) {
    setBootMode(*s_->options.modeAtEndOfPei);
  }
  installPpi(gEfiEndOfPeiSignalPpiGuid, 0);
}

void Boot::unobserved(const std::function<void()> &fn) {
  State &s = *s_;
  // The observer is host code calling through the services table and the
  // PPIs, which hold what the CPU hands out: host functions only when module
  // code runs in this process.
  if (!s.cpu.moduleInHostMemory()) {
    throw std::logic_error("sim: an unobserved reader of the boot needs the native CPU");
  }
  s.makeLive();
  const bool was = s.unobserved;
  s.unobserved = true;
  try {
    fn();
  } catch (...) {
    s.unobserved = was;
    throw;
  }
  s.unobserved = was;
}

uint32_t Boot::allocateTemp(uint32_t size, uint32_t align) {
  uint32_t at = s_->takeTemp(size, align);
  s_->mem.fill(at, size, 0);
  return at;
}

// Takes memory downward from just below the PEIM stack and rounds the start down: tempEnd 0x9000,
// size 0x101 and align 0x10 give 0x8EFF, then 0x8EF0.
uint32_t Boot::reserveTempTop(uint32_t size, uint32_t align) {
  State &s = *s_;
  uint64_t at = (uint64_t{s.tempEnd} - size) / align * align;
  // If size exceeds tempEnd the subtraction above has wrapped to a huge value, which the second
  // test alone would let through.
  if (size > s.tempEnd || at < s.tempNext) {
    throw std::runtime_error("sim: temporary RAM exhausted (" + hex(s.tempEnd - s.tempNext) +
                             " bytes left, " + hex(size) + " wanted at the top)");
  }
  s.tempEnd = static_cast<uint32_t>(at);
  s.mem.fill(s.tempEnd, size, 0);
  return s.tempEnd;
}
// Fixed at set-up; later calls to reserveTempTop() lower tempEnd but not this bound.
uint32_t Boot::stackBase() const { return s_->stackBase; }
uint32_t Boot::stackTop() const { return s_->stackTop; }

// Includes calls that an injected fault made fail, since enter() counts before it looks for a
// fault.
unsigned Boot::serviceCalls(Service service) const {
  return s_->calls[static_cast<size_t>(service)];
}

const char *serviceName(Service service) {
  static const char *const kNames[] = {"InstallPpi",
                                       "ReInstallPpi",
                                       "LocatePpi",
                                       "NotifyPpi",
                                       "GetBootMode",
                                       "SetBootMode",
                                       "GetHobList",
                                       "CreateHob",
                                       "FfsFindNextVolume",
                                       "FfsFindNextFile",
                                       "FfsFindSectionData",
                                       "InstallPeiMemory",
                                       "AllocatePages",
                                       "AllocatePool",
                                       "CopyMem",
                                       "SetMem",
                                       "ReportStatusCode",
                                       "ResetSystem",
                                       "FfsFindFileByName",
                                       "FfsGetFileInfo",
                                       "FfsGetVolumeInfo",
                                       "RegisterForShadow",
                                       "FindSectionData3",
                                       "FfsGetFileInfo2",
                                       "ResetSystem2",
                                       "FreePages",
                                       "GetVariable",
                                       "NextVariableName",
                                       "PcdGet"};
  // Checks only the number of names. Their order must match the Service enumerators by hand, as
  // the value is used as the index.
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Service::Count));
  auto i = static_cast<size_t>(service);
  return i < static_cast<size_t>(Service::Count) ? kNames[i] : "?";
}

} // namespace sim
