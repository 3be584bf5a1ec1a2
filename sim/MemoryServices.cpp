// The memory services (InstallPeiMemory, AllocatePages, AllocatePool,
// CopyMem, SetMem, FreePages), the page allocator over permanent memory and
// the audit of CopyMem and SetMem writes there.
#include "Internal.h"

#include <cstring>

namespace sim {

namespace {

// Types a caller may own pages as. allocatePages refuses anything else, such as
// EfiConventionalMemory, before it touches the HOB list or the free range.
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

} // namespace

namespace boot_internal {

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
  // On failure *Memory, the page count and the allocation list all stay unchanged; they are
  // updated only after the allocator succeeds.
  if (EFI_ERROR(status)) {
    return status;
  }
  // The allocator works with 32-bit addresses but the caller's slot is 8 bytes wide, so the value
  // is widened first. Copying 8 bytes straight from address would read past it.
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
    // The HOB length is 16 bits and includes the 8-byte header. The largest accepted size, 0xFFF0,
    // gives 0xFFF8; a size of 0xFFF8 would wrap to 0 in the cast below.
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t hob = 0;
  EFI_STATUS status = s.createHob(
      EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(Size + sizeof(EFI_HOB_GENERIC_HEADER)), &hob);
  if (EFI_ERROR(status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The buffer starts directly after the generic header, so a HOB at 0x1000 yields 0x1008.
  uint32_t buffer = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  std::memcpy(s.hostOut(Addr(Buffer), 4, "AllocatePool Buffer"), &buffer, 4);
  return EFI_SUCCESS;
}

VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Boot::State &s = Live("CopyMem");
  (void)s.enter(Service::CopyMem);
  // A zero-length copy is still entered as a service call, but neither pointer is resolved,
  // counted or audited.
  if (Length == 0) {
    return;
  }
  if (!s.unobserved) {
    s.flashCopied += s.mem.flashOverlap(Addr(Source), Length);
  }
  // The audit reads allocation HOBs from simulated memory, so it runs before the copy can
  // overwrite them.
  s.auditWrite(Service::CopyMem, Addr(Destination), Length);
  uint8_t *from = s.host(Addr(Source), Length, "CopyMem Source");
  uint8_t *to = s.hostOut(Addr(Destination), Length, "CopyMem Destination");
  // Source and destination may overlap, for example when 16 bytes move up by 4, which memcpy does
  // not allow.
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

// Pages are not given back: freeTop, the page count and the allocation list keep their values.
EFI_STATUS EFIAPI SvcFreePages(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS, UINTN) {
  Boot::State &s = Live("FreePages", PeiServices);
  ENTER(s, FreePages);
  return EFI_UNSUPPORTED;
}

} // namespace boot_internal

// Carves pages downwards from freeTop and describes them in a memory-allocation HOB, which
// auditWrite later consults. With freeTop at 0x100000, three pages take 0x3000 bytes and return
// 0xFD000, which becomes the new freeTop.
EFI_STATUS Boot::State::allocatePages(EFI_MEMORY_TYPE type, uint32_t count, uint32_t *address) {
  if (!AllocatableType(type) || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The product needs 64 bits: 0x100000 pages make 0x100000000 bytes, which would become 0 in 32
  // bits and pass the space check.
  uint64_t bytes = uint64_t{count} * EFI_PAGE_SIZE;
  if (bytes > freeTop - freeBottom) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t base = static_cast<uint32_t>(freeTop - bytes);
  uint32_t hob = 0;
  // The HOB is created before freeTop moves, so a failure here takes no pages and leaves *address
  // unset.
  if (EFI_ERROR(
          createHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &hob))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_MEMORY_ALLOCATION m{};
  // createHob has filled in the header. It is read back because the write below replaces the whole
  // structure and would otherwise zero the type and length.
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

uint64_t Boot::flashBytesCopied() const { return s_->flashCopied; }
const std::vector<StrayWrite> &Boot::strayWrites() const { return s_->strayWrites; }

// Records a write that touches permanent memory unless a single allocation HOB contains all of it.
// For an allocation at 0xFD000 of 0x3000 bytes, 0x10 bytes at 0xFFFF0 end exactly at its limit and
// pass, while 0x20 bytes run over. The write is only logged here, not stopped.
void Boot::State::auditWrite(Service service, uint32_t destination, uint32_t length) {
  const Region *permanent = mem.region(RegionKind::Permanent);
  if (permanent == nullptr || !permanent->overlaps(destination, length)) {
    return;
  }
  // Summed in 64 bits so that a range ending at the top of the 32-bit space does not wrap to a
  // small end and seem to fit.
  const uint64_t end = uint64_t{destination} + length;
  for (const HobInfo &h : owner.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    // A HOB shorter than the structure has no full descriptor, and reading one would run into
    // whatever follows it.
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

} // namespace sim
