// One simulated boot: the PEI services, the PPI database, the HOB list, the
// PEI core's private FV data and the platform's ports and PPIs.
#include "Internal.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

Boot::State *gLive = nullptr;

uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T> T *Ptr(uint32_t address) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

// The address module code calls F at, as the boot's CPU hands it out.
// The address module code calls F at, as the boot's CPU hands it out; the
// boot remembers F's own address for host code that observes it.
template <auto F> decltype(F) Exposed(Boot::State &s, const char *name) {
  HostFunction function = hostFunction<F>(name);
  uint32_t at = s.cpu.expose(function);
  s.nativeOf[at] = Addr(function.function);
  return reinterpret_cast<decltype(F)>(static_cast<uintptr_t>(at));
}

Boot::State &Live(const char *service) {
  if (gLive == nullptr) {
    Fatal(std::string(service) + " called outside a live simulated boot");
  }
  gLive->mem.makeResident();
  return *gLive;
}

Boot::State &Live(const char *service, const EFI_PEI_SERVICES **services) {
  Boot::State &s = Live(service);
  if (Addr(services) != s.P) {
    s.cpu.refuse(std::string(service) + " called with services pointer " + hex(Addr(services)) +
                 ", not this boot's " + hex(s.P));
  }
  return s;
}

#define ENTER(state, service)                                                                      \
  do {                                                                                             \
    if (std::optional<EFI_STATUS> injected = (state).enter(Service::service)) {                    \
      return *injected;                                                                            \
    }                                                                                              \
  } while (0)

bool AllocatableType(EFI_MEMORY_TYPE type) {
  switch (type) {
  case EfiReservedMemoryType:
  case EfiLoaderCode:
  case EfiLoaderData:
  case EfiBootServicesCode:
  case EfiBootServicesData:
  case EfiRuntimeServicesCode:
  case EfiRuntimeServicesData:
  case EfiACPIReclaimMemory:
  case EfiACPIMemoryNVS:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------- services

EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  Boot::State &s = Live("InstallPpi", PeiServices);
  ENTER(s, InstallPpi);
  return s.installList(Addr(PpiList));
}

EFI_STATUS EFIAPI SvcReInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  Boot::State &s = Live("ReInstallPpi", PeiServices);
  ENTER(s, ReInstallPpi);
  return s.reinstall(Addr(OldPpi), Addr(NewPpi));
}

EFI_STATUS EFIAPI SvcLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  Boot::State &s = Live("LocatePpi", PeiServices);
  ENTER(s, LocatePpi);
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID want = s.readGuid(Addr(Guid), "LocatePpi Guid");
  UINTN seen = 0;
  for (const PpiRecord &p : s.ppis) {
    if (!sameGuid(p.guid, want)) {
      continue;
    }
    if (seen++ == Instance) {
      if (PpiDescriptor != nullptr) {
        std::memcpy(s.hostOut(Addr(PpiDescriptor), 4, "LocatePpi PpiDescriptor"), &p.descriptor, 4);
      }
      if (Ppi != nullptr) {
        std::memcpy(s.hostOut(Addr(Ppi), 4, "LocatePpi Ppi"), &p.ppi, 4);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SvcNotifyPpi(const EFI_PEI_SERVICES **PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  Boot::State &s = Live("NotifyPpi", PeiServices);
  ENTER(s, NotifyPpi);
  return s.notifyList(Addr(NotifyList));
}

uint32_t PhitBootModeAddress(const Boot::State &s) {
  return s.hobStart + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode);
}

EFI_STATUS EFIAPI SvcGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  Boot::State &s = Live("GetBootMode", PeiServices);
  ENTER(s, GetBootMode);
  if (BootMode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t mode = s.mem.read32(PhitBootModeAddress(s));
  std::memcpy(s.hostOut(Addr(BootMode), 4, "GetBootMode BootMode"), &mode, 4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcSetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  Boot::State &s = Live("SetBootMode", PeiServices);
  ENTER(s, SetBootMode);
  s.mem.write32(PhitBootModeAddress(s), BootMode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcGetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  Boot::State &s = Live("GetHobList", PeiServices);
  ENTER(s, GetHobList);
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(s.hostOut(Addr(HobList), 4, "GetHobList HobList"), &s.hobStart, 4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcCreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                               VOID **Hob) {
  Boot::State &s = Live("CreateHob", PeiServices);
  ENTER(s, CreateHob);
  if (Hob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t created = 0;
  EFI_STATUS status = s.createHob(Type, Length, &created);
  if (!EFI_ERROR(status)) {
    std::memcpy(s.hostOut(Addr(Hob), 4, "CreateHob Hob"), &created, 4);
  }
  return status;
}

EFI_STATUS EFIAPI SvcFfsFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle) {
  Boot::State &s = Live("FfsFindNextVolume", PeiServices);
  ENTER(s, FfsFindNextVolume);
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= s.coreFvCount()) {
    return EFI_NOT_FOUND;
  }
  uint32_t header = s.mem.read32(s.fvTable + Instance * sizeof(CORE_FV_ENTRY) +
                                 PI_OFFSET_OF(CORE_FV_ENTRY, FvHeader));
  std::memcpy(s.hostOut(Addr(VolumeHandle), 4, "FfsFindNextVolume VolumeHandle"), &header, 4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcFfsFindNextFile(const EFI_PEI_SERVICES **PeiServices,
                                     EFI_FV_FILETYPE SearchType, const EFI_PEI_FV_HANDLE FvHandle,
                                     EFI_PEI_FILE_HANDLE *FileHandle) {
  Boot::State &s = Live("FfsFindNextFile", PeiServices);
  ENTER(s, FfsFindNextFile);
  if (FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *slot = s.hostOut(Addr(FileHandle), 4, "FfsFindNextFile FileHandle");
  uint32_t after;
  std::memcpy(&after, slot, 4);
  std::optional<FvView> fv = OpenFv(s.mem, Addr(FvHandle));
  if (!fv) {
    return EFI_NOT_FOUND;
  }
  uint32_t file = NextFile(s.mem, *fv, after, SearchType, s.options.verifyHeaderChecksums);
  if (file == 0) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(slot, &file, 4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcUnsupported3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE,
                                  EFI_PEI_FILE_HANDLE, VOID **) {
  Boot::State &s = Live("FfsFindSectionData", PeiServices);
  ENTER(s, FfsFindSectionData);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcInstallPeiMemory(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS,
                                      UINT64) {
  Boot::State &s = Live("InstallPeiMemory", PeiServices);
  ENTER(s, InstallPeiMemory);
  return EFI_UNSUPPORTED; // permanent memory is the machine's, installed before memory discovery
}

EFI_STATUS EFIAPI SvcAllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  Boot::State &s = Live("AllocatePages", PeiServices);
  ENTER(s, AllocatePages);
  if (Memory == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t address = 0;
  EFI_STATUS status = s.allocatePages(MemoryType, Pages, &address);
  if (EFI_ERROR(status)) {
    return status;
  }
  uint64_t wide = address;
  std::memcpy(s.hostOut(Addr(Memory), 8, "AllocatePages Memory"), &wide, 8);
  s.pages += Pages;
  s.allocations.push_back({address, Pages, MemoryType});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcAllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  Boot::State &s = Live("AllocatePool", PeiServices);
  ENTER(s, AllocatePool);
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A memory-pool HOB holds the buffer.
  if (Size > 0xFFF0u) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t hob = 0;
  EFI_STATUS status = s.createHob(
      EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(Size + sizeof(EFI_HOB_GENERIC_HEADER)), &hob);
  if (EFI_ERROR(status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t buffer = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  std::memcpy(s.hostOut(Addr(Buffer), 4, "AllocatePool Buffer"), &buffer, 4);
  return EFI_SUCCESS;
}

VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Boot::State &s = Live("CopyMem");
  (void)s.enter(Service::CopyMem);
  if (Length == 0) {
    return;
  }
  if (!s.unobserved) {
    s.flashCopied += s.mem.flashOverlap(Addr(Source), Length);
  }
  s.auditWrite(Service::CopyMem, Addr(Destination), Length);
  uint8_t *from = s.host(Addr(Source), Length, "CopyMem Source");
  uint8_t *to = s.hostOut(Addr(Destination), Length, "CopyMem Destination");
  std::memmove(to, from, Length);
}

VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Boot::State &s = Live("SetMem");
  (void)s.enter(Service::SetMem);
  if (Size != 0) {
    s.auditWrite(Service::SetMem, Addr(Buffer), Size);
    std::memset(s.hostOut(Addr(Buffer), Size, "SetMem Buffer"), Value, Size);
  }
}

EFI_STATUS EFIAPI SvcReportStatusCode(const EFI_PEI_SERVICES **PeiServices, UINT32, UINT32, UINT32,
                                      const EFI_GUID *, const VOID *) {
  Boot::State &s = Live("ReportStatusCode", PeiServices);
  ENTER(s, ReportStatusCode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcResetSystem(const EFI_PEI_SERVICES **PeiServices) {
  Boot::State &s = Live("ResetSystem", PeiServices);
  ENTER(s, ResetSystem);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsFindFileByName(const EFI_GUID *FileName,
                                       const EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  Boot::State &s = Live("FfsFindFileByName");
  ENTER(s, FfsFindFileByName);
  if (FileName == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID want = s.readGuid(Addr(FileName), "FfsFindFileByName FileName");
  std::vector<uint32_t> volumes;
  if (VolumeHandle != nullptr) {
    volumes.push_back(Addr(VolumeHandle));
  } else {
    for (uint32_t i = 0; i < s.coreFvCount(); i++) {
      volumes.push_back(s.mem.read32(s.fvTable + i * sizeof(CORE_FV_ENTRY)));
    }
  }
  for (uint32_t volume : volumes) {
    std::optional<FvView> fv = OpenFv(s.mem, volume);
    if (!fv) {
      continue;
    }
    for (uint32_t f = NextFile(s.mem, *fv, 0, EFI_FV_FILETYPE_ALL, s.options.verifyHeaderChecksums);
         f != 0;
         f = NextFile(s.mem, *fv, f, EFI_FV_FILETYPE_ALL, s.options.verifyHeaderChecksums)) {
      if (sameGuid(s.mem.read<EFI_GUID>(f), want)) {
        std::memcpy(s.hostOut(Addr(FileHandle), 4, "FfsFindFileByName FileHandle"), &f, 4);
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SvcFfsGetFileInfo(const EFI_PEI_FILE_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetFileInfo");
  ENTER(s, FfsGetFileInfo);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetVolumeInfo");
  ENTER(s, FfsGetVolumeInfo);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcRegisterForShadow(EFI_PEI_FILE_HANDLE) {
  Boot::State &s = Live("RegisterForShadow");
  ENTER(s, RegisterForShadow);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFindSectionData3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE, UINTN,
                                      EFI_PEI_FILE_HANDLE, VOID **, UINT32 *) {
  Boot::State &s = Live("FindSectionData3", PeiServices);
  ENTER(s, FindSectionData3);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsGetFileInfo2(const EFI_PEI_FILE_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetFileInfo2");
  ENTER(s, FfsGetFileInfo2);
  return EFI_UNSUPPORTED;
}

VOID EFIAPI SvcResetSystem2(UINT32 ResetType, EFI_STATUS, UINTN, VOID *) {
  Fatal("ResetSystem2 (type " + std::to_string(ResetType) + ") called: the boot cannot go on");
}

EFI_STATUS EFIAPI SvcFreePages(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS, UINTN) {
  Boot::State &s = Live("FreePages", PeiServices);
  ENTER(s, FreePages);
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------- platform PPIs

std::u16string ReadName(Boot::State &s, const CHAR16 *name, size_t maxChars, bool *ok) {
  std::u16string out;
  for (size_t i = 0; i < maxChars; i++) {
    CHAR16 c;
    std::memcpy(&c, s.host(Addr(name) + static_cast<uint32_t>(2 * i), 2, "variable name"), 2);
    if (c == 0) {
      *ok = true;
      return out;
    }
    out.push_back(c);
  }
  *ok = false;
  return out;
}

EFI_STATUS EFIAPI PpiGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                 const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                 UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  Boot::State &s = Live("GetVariable");
  ENTER(s, GetVariable);
  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool ok = false;
  VariableKey key{ReadName(s, VariableName, 1024, &ok), s.readGuid(Addr(VariableGuid), "vendor")};
  if (!ok) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = s.ms.variables.find(key);
  if (it == s.ms.variables.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &v = it->second;
  UINTN size;
  uint8_t *sizeSlot = s.hostOut(Addr(DataSize), 4, "GetVariable DataSize");
  std::memcpy(&size, sizeSlot, 4);
  UINTN needed = static_cast<UINTN>(v.data.size());
  if (size < needed) {
    std::memcpy(sizeSlot, &needed, 4);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && needed != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (needed != 0) {
    std::memcpy(s.hostOut(Addr(Data), needed, "GetVariable Data"), v.data.data(), needed);
  }
  std::memcpy(sizeSlot, &needed, 4);
  if (Attributes != nullptr) {
    std::memcpy(s.hostOut(Addr(Attributes), 4, "GetVariable Attributes"), &v.attributes, 4);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PpiNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                      UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VariableGuid) {
  Boot::State &s = Live("NextVariableName");
  ENTER(s, NextVariableName);
  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *sizeSlot = s.hostOut(Addr(VariableNameSize), 4, "NextVariableName VariableNameSize");
  UINTN size;
  std::memcpy(&size, sizeSlot, 4);
  bool ok = false;
  std::u16string current = ReadName(s, VariableName, size / 2, &ok);
  if (!ok) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = s.ms.variables.begin();
  if (!current.empty()) {
    it = s.ms.variables.find({current, s.readGuid(Addr(VariableGuid), "vendor")});
    if (it == s.ms.variables.end()) {
      return EFI_NOT_FOUND;
    }
    ++it;
  }
  if (it == s.ms.variables.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN needed = static_cast<UINTN>((it->first.name.size() + 1) * 2);
  if (size < needed) {
    std::memcpy(sizeSlot, &needed, 4);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::u16string name = it->first.name;
  name.push_back(0);
  std::memcpy(s.hostOut(Addr(VariableName), needed, "NextVariableName VariableName"), name.data(),
              needed);
  std::memcpy(s.hostOut(Addr(VariableGuid), 16, "NextVariableName VariableGuid"), &it->first.vendor,
              16);
  std::memcpy(sizeSlot, &needed, 4);
  return EFI_SUCCESS;
}

uint32_t PcdValue(UINTN token) {
  Boot::State &s = Live("PCD_PPI");
  (void)s.enter(Service::PcdGet);
  auto it = s.ms.pcd.find(token);
  return it == s.ms.pcd.end() ? 0 : it->second;
}
VOID EFIAPI PcdSetSku(UINTN) {}
UINT8 EFIAPI PcdGet8(UINTN Token) { return static_cast<UINT8>(PcdValue(Token)); }
UINT16 EFIAPI PcdGet16(UINTN Token) { return static_cast<UINT16>(PcdValue(Token)); }
UINT32 EFIAPI PcdGet32(UINTN Token) { return PcdValue(Token); }
UINT64 EFIAPI PcdGet64(UINTN Token) { return PcdValue(Token); }
VOID *EFIAPI PcdGetPtr(UINTN Token) { return Ptr<VOID>(PcdValue(Token)); }
BOOLEAN EFIAPI PcdGetBool(UINTN Token) { return PcdValue(Token) != 0 ? TRUE : FALSE; }
UINTN EFIAPI PcdGetSize(UINTN) { return 4; }

} // namespace

// ---------------------------------------------------------------- Boot::State

std::optional<EFI_STATUS> Boot::State::enter(Service service) {
  if (unobserved) {
    return std::nullopt;
  }
  unsigned n = ++calls[static_cast<size_t>(service)];
  for (const Fault &f : options.faults) {
    if (f.service == service && (f.call == 0 || f.call == n)) {
      return f.status;
    }
  }
  return std::nullopt;
}

uint32_t Boot::State::takeTemp(uint32_t size, uint32_t align) {
  uint64_t at = (uint64_t{tempNext} + align - 1) / align * align;
  if (at + size > tempEnd) {
    throw std::runtime_error("sim: temporary RAM exhausted (" + hex(tempEnd - tempNext) +
                             " bytes left, " + hex(size) + " wanted)");
  }
  tempNext = static_cast<uint32_t>(at + size);
  return static_cast<uint32_t>(at);
}

uint8_t *Boot::State::host(uint32_t address, uint32_t length, const char *what) {
  if (mem.contains(address, length)) {
    return mem.bytes(address, length);
  }
  if (address == 0 || mem.touchesSimulated(address, length) ||
      uint64_t{address} + length > 0x100000000ull || (!cpu.moduleInHostMemory() && !unobserved)) {
    cpu.refuse(std::string(what) + ": [" + hex(address) + ", " + hex(uint64_t{address} + length) +
               ") is not inside one region of simulated memory");
  }
  return Ptr<uint8_t>(address); // the module's own image or stack, or an observer's
}

uint8_t *Boot::State::hostOut(uint32_t address, uint32_t length, const char *what) {
  if (mem.flashOverlap(address, length) != 0) {
    cpu.refuse(std::string(what) + ": [" + hex(address) + ", " + hex(uint64_t{address} + length) +
               ") lies in flash, which is read-only");
  }
  return host(address, length, what);
}

EFI_GUID Boot::State::readGuid(uint32_t address, const char *what) {
  EFI_GUID g;
  std::memcpy(&g, host(address, 16, what), 16);
  return g;
}

uint32_t Boot::State::endOfHobList() const {
  return static_cast<uint32_t>(
      mem.read64(hobStart + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)));
}

EFI_STATUS Boot::State::createHob(uint16_t type, uint16_t length, uint32_t *hob) {
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > 0xFFF8u) {
    return EFI_INVALID_PARAMETER; // a HOB must hold its header; HobLength is 16 bits
  }
  uint32_t rounded = (uint32_t{length} + 7u) & ~7u;
  uint32_t end = endOfHobList();
  if (end < hobStart || end > hobLimit ||
      hobLimit - end < rounded + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GENERIC_HEADER header{static_cast<UINT16>(type), static_cast<UINT16>(rounded), 0};
  mem.write(end, header);
  if (options.newHobFill) {
    mem.fill(end + sizeof header, rounded - sizeof header, *options.newHobFill);
  }
  uint32_t newEnd = end + rounded;
  mem.write(newEnd, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST,
                                           sizeof(EFI_HOB_GENERIC_HEADER), 0});
  mem.write64(hobStart + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), newEnd);
  *hob = end;
  return EFI_SUCCESS;
}

EFI_STATUS Boot::State::allocatePages(EFI_MEMORY_TYPE type, uint32_t count, uint32_t *address) {
  if (!AllocatableType(type) || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t bytes = uint64_t{count} * EFI_PAGE_SIZE;
  if (bytes > freeTop - freeBottom) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t base = static_cast<uint32_t>(freeTop - bytes);
  uint32_t hob = 0;
  if (EFI_ERROR(
          createHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &hob))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_MEMORY_ALLOCATION m{};
  m.Header = mem.read<EFI_HOB_GENERIC_HEADER>(hob);
  m.AllocDescriptor.MemoryBaseAddress = base;
  m.AllocDescriptor.MemoryLength = bytes;
  m.AllocDescriptor.MemoryType = type;
  mem.write(hob, m);
  freeTop = base;
  mem.expectWrites(base, static_cast<uint32_t>(bytes));
  *address = base;
  return EFI_SUCCESS;
}

EFI_STATUS Boot::State::installList(uint32_t list) {
  if (list == 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t first = ppis.size();
  for (uint32_t d = list;; d += sizeof(EFI_PEI_PPI_DESCRIPTOR)) {
    EFI_PEI_PPI_DESCRIPTOR desc;
    std::memcpy(&desc, host(d, sizeof desc, "InstallPpi descriptor"), sizeof desc);
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || desc.Guid == nullptr) {
      ppis.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    if (ppis.size() >= kMaxPpis) {
      ppis.resize(first);
      return EFI_OUT_OF_RESOURCES;
    }
    ppis.push_back({readGuid(Addr(desc.Guid), "InstallPpi Guid"), d, Addr(desc.Ppi)});
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  size_t end = ppis.size();
  for (size_t i = first; i < end; i++) {
    installed(i);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Boot::State::reinstall(uint32_t oldDescriptor, uint32_t newDescriptor) {
  if (oldDescriptor == 0 || newDescriptor == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PEI_PPI_DESCRIPTOR desc;
  std::memcpy(&desc, host(newDescriptor, sizeof desc, "ReInstallPpi NewPpi"), sizeof desc);
  if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || desc.Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < ppis.size(); i++) {
    if (ppis[i].descriptor == oldDescriptor) {
      ppis[i] = {readGuid(Addr(desc.Guid), "ReInstallPpi Guid"), newDescriptor, Addr(desc.Ppi)};
      installed(i);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Boot::State::notifyList(uint32_t list) {
  if (list == 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t first = notifies.size();
  for (uint32_t d = list;; d += sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)) {
    EFI_PEI_NOTIFY_DESCRIPTOR desc;
    std::memcpy(&desc, host(d, sizeof desc, "NotifyPpi descriptor"), sizeof desc);
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || desc.Guid == nullptr ||
        desc.Notify == nullptr) {
      notifies.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    if (notifies.size() >= kMaxNotifies) {
      notifies.resize(first);
      return EFI_OUT_OF_RESOURCES;
    }
    notifies.push_back({readGuid(Addr(desc.Guid), "NotifyPpi Guid"), d, desc.Flags,
                        Addr(reinterpret_cast<const void *>(desc.Notify))});
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // Callbacks for PPIs already installed run at once, in registration order.
  size_t end = notifies.size();
  for (size_t i = first; i < end; i++) {
    NotifyRecord n = notifies[i];
    if ((n.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) {
      continue;
    }
    size_t installedCount = ppis.size();
    for (size_t p = 0; p < installedCount; p++) {
      if (sameGuid(ppis[p].guid, n.guid)) {
        PpiRecord ppi = ppis[p];
        runNotify(n, ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void Boot::State::installed(size_t index) {
  PpiRecord ppi = ppis[index];
  // The core's own notification: an FV-info PPI makes a new FV known.
  if (sameGuid(ppi.guid, gEfiPeiFirmwareVolumeInfoPpiGuid) && ppi.ppi != 0) {
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info;
    std::memcpy(&info, host(ppi.ppi, sizeof info, "FV-info PPI"), sizeof info);
    if (sameGuid(info.FvFormat, gEfiFirmwareFileSystem2Guid) ||
        sameGuid(info.FvFormat, gEfiFirmwareFileSystem3Guid)) {
      addCoreFv(Addr(info.FvInfo));
    }
  }
  // Callback notifications for this PPI, in registration order (or reversed).
  std::vector<NotifyRecord> matching;
  for (const NotifyRecord &n : notifies) {
    if ((n.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && sameGuid(n.guid, ppi.guid)) {
      matching.push_back(n);
    }
  }
  if (options.notifyOrder == NotifyOrder::Reverse) {
    std::reverse(matching.begin(), matching.end());
  }
  for (const NotifyRecord &n : matching) {
    runNotify(n, ppi);
  }
}

void Boot::State::runNotify(const NotifyRecord &notify, const PpiRecord &ppi) {
  size_t slot = runs.size();
  runs.push_back({notify.descriptor, notify.callback, ppi.guid, EFI_SUCCESS, true});
  EFI_STATUS status = cpu.callNotify(notify.callback, P, notify.descriptor, ppi.ppi);
  runs[slot].status = status;
  runs[slot].faulted = false;
}

uint32_t Boot::State::coreFvCount() const {
  uint32_t count = mem.read32(P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount));
  return std::min<uint32_t>(count, kFvCapacity);
}

bool Boot::State::addCoreFv(uint32_t fvAddress) {
  uint32_t count = coreFvCount();
  for (uint32_t i = 0; i < count; i++) {
    uint32_t entry = fvTable + i * sizeof(CORE_FV_ENTRY);
    if (mem.read32(entry + PI_OFFSET_OF(CORE_FV_ENTRY, FvHeader)) == fvAddress ||
        mem.read32(entry + PI_OFFSET_OF(CORE_FV_ENTRY, FvHandle)) == fvAddress) {
      return false;
    }
  }
  std::optional<FvView> fv = OpenFv(mem, fvAddress);
  if (!fv || count >= kFvCapacity) {
    return false;
  }
  uint32_t entry = fvTable + count * sizeof(CORE_FV_ENTRY);
  CORE_FV_ENTRY e{};
  e.FvHeader = fvAddress;
  e.FvHandle = fvAddress;
  e.PeimState = Ptr<UINT8>(peimState[count]);
  e.FvFileHandles = Ptr<UINT32>(fileHandles[count]);
  mem.write(entry, e);
  mem.fill(peimState[count], CORE_FV_FILE_HANDLE_COUNT, 0);
  mem.fill(fileHandles[count], CORE_FV_FILE_HANDLE_COUNT * 4, 0);
  // The dispatch list: the FV's PEIMs in flash order.
  unsigned k = 0;
  for (uint32_t f = NextFile(mem, *fv, 0, EFI_FV_FILETYPE_ALL, options.verifyHeaderChecksums);
       f != 0 && k < CORE_FV_FILE_HANDLE_COUNT;
       f = NextFile(mem, *fv, f, EFI_FV_FILETYPE_ALL, options.verifyHeaderChecksums)) {
    auto header = mem.read<EFI_FFS_FILE_HEADER>(f);
    if (header.Type != EFI_FV_FILETYPE_PEIM &&
        header.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
      continue;
    }
    bool dispatched = count == 0 && options.allBootFvPeimsDispatched;
    for (const EFI_GUID &name : options.dispatchedPeims) {
      dispatched = dispatched || sameGuid(name, header.Name);
    }
    mem.write32(fileHandles[count] + 4 * k, f);
    mem.write8(peimState[count] + k, dispatched ? 1 : 0);
    k++;
  }
  mem.write32(P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount), count + 1);
  return true;
}

void Boot::State::makeLive() {
  mem.makeResident();
  if (gLive != this) {
    gLive = this;
  }
  SetHostPlatform(this);
}

void Boot::State::dropLive() {
  if (gLive == this) {
    gLive = nullptr;
    HostPlatform *previous = SetHostPlatform(nullptr);
    if (previous != this) {
      SetHostPlatform(previous);
    }
  }
}

UINT8 Boot::State::IoRead8(UINT16 Port) {
  mem.makeResident(); // module code reads memory by address after a seam call
  uint8_t value = 0xFF;
  switch (Port) {
  case 0x71:
    value = ms.cmos[0][cmosIndex[0]];
    break;
  case 0x73:
    value = ms.cmos[1][cmosIndex[1]];
    break;
  case 0x61:
    value = Machine::kPort61Value;
    break;
  default:
    break;
  }
  ports.push_back({Port, value, false});
  return value;
}

VOID Boot::State::IoWrite8(UINT16 Port, UINT8 Value) {
  mem.makeResident();
  ports.push_back({Port, Value, true});
  switch (Port) {
  case 0x70:
    cmosIndex[0] = Value;
    break;
  case 0x71:
    ms.cmos[0][cmosIndex[0]] = Value;
    break;
  case 0x72:
    cmosIndex[1] = Value;
    break;
  case 0x73:
    ms.cmos[1][cmosIndex[1]] = Value;
    break;
  default:
    break;
  }
}

UINTN Boot::State::ReadIdtBase() {
  mem.makeResident();
  return idt;
}

uint8_t Boot::ioRead8(uint16_t port) { return s_->IoRead8(port); }
void Boot::ioWrite8(uint16_t port, uint8_t value) { s_->IoWrite8(port, value); }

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
  P = takeTemp(0x100, 8);
  fvTable = takeTemp(kFvCapacity * sizeof(CORE_FV_ENTRY), 8);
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
  handedOut.emplace_back(servicesTable, sizeof table);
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
  std::vector<uint8_t> data(0x10 + ROM_LAYOUT_SLOT_SIZE * o.romLayoutAreas.size(), 0);
  uint32_t header[4] = {o.romLayoutHeaderWord, sizeof(ROM_LAYOUT_AREA), ROM_LAYOUT_SLOT_SIZE, 0};
  std::memcpy(data.data(), header, sizeof header);
  for (size_t k = 0; k < o.romLayoutAreas.size(); k++) {
    const RomArea &a = o.romLayoutAreas[k];
    ROM_LAYOUT_SLOT slot{};
    slot.HobOffset = static_cast<UINT32>(ROM_LAYOUT_FIRST_SLOT + ROM_LAYOUT_SLOT_SIZE * k);
    slot.Area.Address = a.address;
    slot.Area.Size = a.size;
    slot.Area.Type = a.type;
    slot.Area.Attributes = a.attributes;
    std::memcpy(data.data() + 0x10 + ROM_LAYOUT_SLOT_SIZE * k, &slot, sizeof slot);
  }
  return data;
}

uint32_t Require(uint32_t hob, const char *what) {
  if (hob == 0) {
    throw std::runtime_error(std::string("sim: HOB space full building ") + what);
  }
  return hob;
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
  mem.write32(s.P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvTable), s.fvTable);
  mem.write32(s.P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvFileHandles), s.currentHandles);
  mem.write32(s.P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvIndex), 0);
  if (s.coreFvCount() > 0) {
    mem.writeBytes(s.currentHandles,
                   mem.readBytes(s.fileHandles[0], CORE_FV_FILE_HANDLE_COUNT * 4));
  }

  // What platform PEIMs dispatched earlier left behind.
  if (options.fvHobsAndInfoPpis) {
    for (uint32_t i = 0; i < s.coreFvCount(); i++) {
      uint32_t fv = mem.read32(s.fvTable + i * sizeof(CORE_FV_ENTRY));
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
    s.handedOut.emplace_back(ppi, sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI));
    installPpi(gEfiPeiReadOnlyVariable2PpiGuid, ppi);
  }
  if (options.pcdPpi) {
    uint32_t ppi = s.takeTemp(sizeof(PCD_PPI), 8);
    mem.write(ppi,
              PCD_PPI{Exposed<PcdSetSku>(s, "PcdSetSku"), Exposed<PcdGet8>(s, "PcdGet8"),
                      Exposed<PcdGet16>(s, "PcdGet16"), Exposed<PcdGet32>(s, "PcdGet32"),
                      Exposed<PcdGet64>(s, "PcdGet64"), Exposed<PcdGetPtr>(s, "PcdGetPtr"),
                      Exposed<PcdGetBool>(s, "PcdGetBool"), Exposed<PcdGetSize>(s, "PcdGetSize")});
    s.handedOut.emplace_back(ppi, sizeof(PCD_PPI));
    installPpi(gPcdPpiGuid, ppi);
  }
  if (options.copyLimitStopFile) {
    uint32_t name = s.takeTemp(sizeof(EFI_GUID), 8);
    mem.write(name, *options.copyLimitStopFile);
    installPpi(gCopyLimitPpiGuid, name);
  }
}

Boot::~Boot() { s_->dropLive(); }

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

EFI_STATUS Boot::dispatch(uint32_t entry) {
  s_->makeLive();
  return s_->cpu.callEntryPoint(entry, s_->options.fileHandle, s_->P);
}

EFI_STATUS Boot::dispatch(EFI_PEIM_ENTRY_POINT2 entry) {
  return dispatch(Addr(reinterpret_cast<const void *>(entry)));
}

uint32_t Boot::installPpi(const EFI_GUID &guid, uint32_t ppiAddress) {
  State &s = *s_;
  s.makeLive();
  uint32_t name = s.takeTemp(sizeof(EFI_GUID), 8);
  s.mem.write(name, guid);
  uint32_t descriptor = s.takeTemp(sizeof(EFI_PEI_PPI_DESCRIPTOR), 8);
  EFI_PEI_PPI_DESCRIPTOR d{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                           Ptr<const EFI_GUID>(name), Ptr<VOID>(ppiAddress)};
  s.mem.write(descriptor, d);
  if (EFI_ERROR(s.installList(descriptor))) {
    throw std::runtime_error("sim: PPI database full installing " + formatGuid(guid));
  }
  return descriptor;
}

EFI_STATUS Boot::installPpiList(uint32_t descriptorList) {
  s_->makeLive();
  return s_->installList(descriptorList);
}

void Boot::installMemoryDiscovered() {
  State &s = *s_;
  if (s.options.modeAtMemoryDiscovered) {
    setBootMode(*s.options.modeAtMemoryDiscovered);
  }
  uint32_t hob = 0;
  if (!EFI_ERROR(s.createHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR),
                             &hob))) {
    EFI_HOB_RESOURCE_DESCRIPTOR r{};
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
  s.makeLive();
  // The observer is host code: it finds the host functions themselves in the
  // services table and the PPIs while it runs, whichever CPU runs the module.
  std::vector<std::pair<uint32_t, uint32_t>> swapped;
  for (const auto &[base, length] : s.handedOut) {
    for (uint32_t at = base; at + 4 <= base + length; at += 4) {
      auto it = s.nativeOf.find(s.mem.read32(at));
      if (it != s.nativeOf.end() && it->first != it->second) {
        swapped.emplace_back(at, it->first);
        s.mem.write32(at, it->second);
      }
    }
  }
  auto restore = [&] {
    for (const auto &[at, exposed] : swapped) {
      s.mem.write32(at, exposed);
    }
  };
  bool was = s.unobserved;
  s.unobserved = true;
  try {
    fn();
  } catch (...) {
    s.unobserved = was;
    restore();
    throw;
  }
  s.unobserved = was;
  restore();
}

void Boot::setBootMode(EFI_BOOT_MODE mode) { s_->mem.write32(PhitBootModeAddress(*s_), mode); }
EFI_BOOT_MODE Boot::bootMode() const { return s_->mem.read32(PhitBootModeAddress(*s_)); }

uint32_t Boot::allocateTemp(uint32_t size, uint32_t align) {
  uint32_t at = s_->takeTemp(size, align);
  s_->mem.fill(at, size, 0);
  return at;
}

uint32_t Boot::reserveTempTop(uint32_t size, uint32_t align) {
  State &s = *s_;
  uint64_t at = (uint64_t{s.tempEnd} - size) / align * align;
  if (size > s.tempEnd || at < s.tempNext) {
    throw std::runtime_error("sim: temporary RAM exhausted (" + hex(s.tempEnd - s.tempNext) +
                             " bytes left, " + hex(size) + " wanted at the top)");
  }
  s.tempEnd = static_cast<uint32_t>(at);
  s.mem.fill(s.tempEnd, size, 0);
  return s.tempEnd;
}
uint32_t Boot::stackBase() const { return s_->stackBase; }
uint32_t Boot::stackTop() const { return s_->stackTop; }

uint32_t Boot::hobList() const { return s_->hobStart; }

uint32_t Boot::createHob(uint16_t type, uint16_t length) {
  uint32_t hob = 0;
  return EFI_ERROR(s_->createHob(type, length, &hob)) ? 0 : hob;
}

uint32_t Boot::buildFvHob(uint64_t base, uint64_t length) {
  uint32_t hob = Require(createHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)), "an FV HOB");
  EFI_HOB_FIRMWARE_VOLUME h{};
  h.Header = s_->mem.read<EFI_HOB_GENERIC_HEADER>(hob);
  h.BaseAddress = base;
  h.Length = length;
  s_->mem.write(hob, h);
  return hob;
}

uint32_t Boot::buildFv2Hob(uint64_t base, uint64_t length, const EFI_GUID &fvName,
                           const EFI_GUID &fileName) {
  uint32_t hob =
      Require(createHob(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2)), "an FV2 HOB");
  EFI_HOB_FIRMWARE_VOLUME2 h{};
  h.Header = s_->mem.read<EFI_HOB_GENERIC_HEADER>(hob);
  h.BaseAddress = base;
  h.Length = length;
  h.FvName = fvName;
  h.FileName = fileName;
  s_->mem.write(hob, h);
  return hob;
}

uint32_t Boot::buildMemoryAllocationHob(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type) {
  uint32_t hob =
      Require(createHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)),
              "a memory-allocation HOB");
  EFI_HOB_MEMORY_ALLOCATION h{};
  h.Header = s_->mem.read<EFI_HOB_GENERIC_HEADER>(hob);
  h.AllocDescriptor.MemoryBaseAddress = base;
  h.AllocDescriptor.MemoryLength = length;
  h.AllocDescriptor.MemoryType = type;
  s_->mem.write(hob, h);
  return hob;
}

uint32_t Boot::buildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attr,
                                          uint64_t start, uint64_t length) {
  uint32_t hob =
      Require(createHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)),
              "a resource descriptor HOB");
  EFI_HOB_RESOURCE_DESCRIPTOR h{};
  h.Header = s_->mem.read<EFI_HOB_GENERIC_HEADER>(hob);
  h.ResourceType = type;
  h.ResourceAttribute = attr;
  h.PhysicalStart = start;
  h.ResourceLength = length;
  s_->mem.write(hob, h);
  return hob;
}

uint32_t Boot::buildGuidHob(const EFI_GUID &name, std::span<const uint8_t> data) {
  if (data.size() > 0xFFF8u - sizeof(EFI_HOB_GUID_TYPE)) {
    throw std::invalid_argument("sim: GUID HOB data does not fit a HOB");
  }
  uint32_t hob = Require(createHob(EFI_HOB_TYPE_GUID_EXTENSION,
                                   static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + data.size())),
                         "a GUID HOB");
  s_->mem.write(hob + PI_OFFSET_OF(EFI_HOB_GUID_TYPE, Name), name);
  s_->mem.writeBytes(hob + sizeof(EFI_HOB_GUID_TYPE), data);
  return hob;
}

std::vector<HobInfo> Boot::hobs() const {
  const State &s = *s_;
  std::vector<HobInfo> out;
  for (uint32_t at = s.hobStart;;) {
    if (s.hobLimit - at < sizeof(EFI_HOB_GENERIC_HEADER) || at < s.hobStart) {
      break;
    }
    auto h = s.mem.read<EFI_HOB_GENERIC_HEADER>(at);
    out.push_back({at, h.HobType, h.HobLength});
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h ||
        h.HobLength > s.hobLimit - at) {
      break;
    }
    at += h.HobLength;
  }
  return out;
}

std::vector<HobInfo> Boot::hobsOfType(uint16_t type) const {
  std::vector<HobInfo> out;
  for (const HobInfo &h : hobs()) {
    if (h.type == type) {
      out.push_back(h);
    }
  }
  return out;
}

std::optional<uint32_t> Boot::findGuidHob(const EFI_GUID &name) const {
  for (const HobInfo &h : hobsOfType(EFI_HOB_TYPE_GUID_EXTENSION)) {
    if (h.length >= sizeof(EFI_HOB_GUID_TYPE) &&
        sameGuid(s_->mem.read<EFI_GUID>(h.address + PI_OFFSET_OF(EFI_HOB_GUID_TYPE, Name)), name)) {
      return h.address;
    }
  }
  return std::nullopt;
}

uint32_t Boot::coreDataAddress() const { return s_->P; }
PEI_CORE_FV_DATA &Boot::coreData() { return s_->mem.at<PEI_CORE_FV_DATA>(s_->P); }
unsigned Boot::coreFvCapacity() const { return State::kFvCapacity; }
CORE_FV_ENTRY &Boot::coreFvEntry(unsigned index) {
  return s_->mem.at<CORE_FV_ENTRY>(coreFvEntryAddress(index));
}
uint32_t Boot::coreFvEntryAddress(unsigned index) const {
  if (index >= State::kFvCapacity) {
    throw std::out_of_range("sim: core FV entry " + std::to_string(index) + " beyond the table");
  }
  return s_->fvTable + index * sizeof(CORE_FV_ENTRY);
}

namespace {
std::vector<uint32_t> HandlesAt(const Memory &mem, uint32_t array) {
  std::vector<uint32_t> out;
  for (unsigned k = 0; k < CORE_FV_FILE_HANDLE_COUNT; k++) {
    uint32_t h = mem.read32(array + 4 * k);
    if (h == 0) {
      break;
    }
    out.push_back(h);
  }
  return out;
}
} // namespace

std::vector<uint32_t> Boot::fvFileHandles(unsigned index) const {
  uint32_t entry = coreFvEntryAddress(index);
  return HandlesAt(s_->mem, s_->mem.read32(entry + PI_OFFSET_OF(CORE_FV_ENTRY, FvFileHandles)));
}
std::vector<uint32_t> Boot::currentFvFileHandles() const {
  return HandlesAt(
      s_->mem, s_->mem.read32(s_->P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvFileHandles)));
}
uint32_t Boot::idtBase() const { return s_->idt; }

std::vector<PpiRecord> Boot::ppis() const { return s_->ppis; }
std::vector<uint32_t> Boot::locateAll(const EFI_GUID &guid) const {
  std::vector<uint32_t> out;
  for (const PpiRecord &p : s_->ppis) {
    if (sameGuid(p.guid, guid)) {
      out.push_back(p.ppi);
    }
  }
  return out;
}
const std::vector<NotifyRun> &Boot::notifyRuns() const { return s_->runs; }

uint64_t Boot::flashBytesCopied() const { return s_->flashCopied; }
const std::vector<StrayWrite> &Boot::strayWrites() const { return s_->strayWrites; }

void Boot::State::auditWrite(Service service, uint32_t destination, uint32_t length) {
  const Region *permanent = mem.region(RegionKind::Permanent);
  if (permanent == nullptr || !permanent->overlaps(destination, length)) {
    return;
  }
  const uint64_t end = uint64_t{destination} + length;
  for (const HobInfo &h : owner.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    if (h.length < sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      continue;
    }
    auto hob = mem.read<EFI_HOB_MEMORY_ALLOCATION>(h.address);
    const uint64_t base = hob.AllocDescriptor.MemoryBaseAddress;
    if (destination >= base && end <= base + hob.AllocDescriptor.MemoryLength) {
      return;
    }
  }
  strayWrites.push_back({service, destination, length});
}
uint32_t Boot::pagesAllocated() const { return s_->pages; }
const std::vector<PageAllocation> &Boot::allocations() const { return s_->allocations; }
unsigned Boot::serviceCalls(Service service) const {
  return s_->calls[static_cast<size_t>(service)];
}
const std::vector<PortAccess> &Boot::portLog() const { return s_->ports; }
std::vector<uint8_t> Boot::port80Log() const {
  std::vector<uint8_t> out;
  for (const PortAccess &a : s_->ports) {
    if (a.port == 0x80 && a.write) {
      out.push_back(a.value);
    }
  }
  return out;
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
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Service::Count));
  auto i = static_cast<size_t>(service);
  return i < static_cast<size_t>(Service::Count) ? kNames[i] : "?";
}

} // namespace sim
