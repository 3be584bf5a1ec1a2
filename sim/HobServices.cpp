// The HOB services (GetHobList, CreateHob) and the boot-mode services
// (GetBootMode, SetBootMode, which read and write the PHIT), with the HOB
// list they work on and the HOBs a test builds into it.
#include "Internal.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace boot_internal {

// The PHIT is the first HOB, so its fields lie at fixed offsets from hobStart. The boot mode is
// kept only there, which keeps the services and Boot::setBootMode in agreement.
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

// The mode is stored as given, with no check against the defined values.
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
  // Hands out the address of the list, not a copy, so a caller that writes through it changes the
  // list itself.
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
  // The caller's pointer is written only on success; after an error it keeps its old value.
  if (!EFI_ERROR(status)) {
    std::memcpy(s.hostOut(Addr(Hob), 4, "CreateHob Hob"), &created, 4);
  }
  return status;
}

} // namespace boot_internal

using boot_internal::PhitBootModeAddress;

// The PHIT field is 64 bits wide while simulated addresses have 32. It points at the end marker
// itself, not past it, which is where the next HOB goes.
uint32_t Boot::State::endOfHobList() const {
  return static_cast<uint32_t>(
      mem.read64(hobStart + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)));
}

// Appends by overwriting the end marker with the new HOB and writing a fresh marker behind it.
EFI_STATUS Boot::State::createHob(uint16_t type, uint16_t length, uint32_t *hob) {
  // 0xFFF8 is the largest multiple of 8 that fits 16 bits; 0xFFF9 would round up to 0x10000 and be
  // stored as length 0.
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > 0xFFF8u) {
    return EFI_INVALID_PARAMETER; // a HOB must hold its header; HobLength is 16 bits
  }
  // HOBs stay 8-byte aligned: a length of 25 becomes 32.
  uint32_t rounded = (uint32_t{length} + 7u) & ~7u;
  uint32_t end = endOfHobList();
  // The end is checked against both bounds before the subtraction, which is unsigned and would
  // wrap. Room is needed for the new end marker too: a length of 25 takes 32 + 8 = 40 free bytes.
  if (end < hobStart || end > hobLimit ||
      hobLimit - end < rounded + sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_GENERIC_HEADER header{static_cast<UINT16>(type), static_cast<UINT16>(rounded), 0};
  mem.write(end, header);
  // Without newHobFill the body keeps whatever bytes were in memory, so a caller cannot count on
  // zeros.
  if (options.newHobFill) {
    mem.fill(end + sizeof header, rounded - sizeof header, *options.newHobFill);
  }
  uint32_t newEnd = end + rounded;
  mem.write(newEnd, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST,
                                           sizeof(EFI_HOB_GENERIC_HEADER), 0});
  // The PHIT must move along with the marker, since the next createHob appends wherever this field
  // points.
  mem.write64(hobStart + PI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), newEnd);
  *hob = end;
  return EFI_SUCCESS;
}

namespace {

// Turns the 0 that Boot::createHob returns on failure into an exception, so the builders below
// never write to address 0.
uint32_t Require(uint32_t hob, const char *what) {
  if (hob == 0) {
    throw std::runtime_error(std::string("sim: HOB space full building ") + what);
  }
  return hob;
}

} // namespace

void Boot::setBootMode(EFI_BOOT_MODE mode) { s_->mem.write32(PhitBootModeAddress(*s_), mode); }
EFI_BOOT_MODE Boot::bootMode() const { return s_->mem.read32(PhitBootModeAddress(*s_)); }

uint32_t Boot::hobList() const { return s_->hobStart; }

// Drops the status: a bad length and a full list both come back as 0.
uint32_t Boot::createHob(uint16_t type, uint16_t length) {
  uint32_t hob = 0;
  return EFI_ERROR(s_->createHob(type, length, &hob)) ? 0 : hob;
}

uint32_t Boot::buildFvHob(uint64_t base, uint64_t length) {
  uint32_t hob = Require(createHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)), "an FV HOB");
  EFI_HOB_FIRMWARE_VOLUME h{};
  // The header is read back because createHob may have rounded HobLength up; writing the whole
  // struct without it would wipe the type and length and break the list walk.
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

// Descriptor fields not assigned here are written as zero, since h is value-initialised and copied
// over the whole HOB body.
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
  // Tested at full width, before the sum is narrowed to 16 bits. With a 24-byte GUID HOB header
  // the limit is 0xFFE0 data bytes.
  if (data.size() > 0xFFF8u - sizeof(EFI_HOB_GUID_TYPE)) {
    throw std::invalid_argument("sim: GUID HOB data does not fit a HOB");
  }
  uint32_t hob = Require(createHob(EFI_HOB_TYPE_GUID_EXTENSION,
                                   static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + data.size())),
                         "a GUID HOB");
  s_->mem.write(hob + PI_OFFSET_OF(EFI_HOB_GUID_TYPE, Name), name);
  // Rounding shows in HobLength: 5 data bytes make 29, stored as 32, so a reader sees 8 bytes of
  // data. The last 3 are padding, which this function does not set.
  s_->mem.writeBytes(hob + sizeof(EFI_HOB_GUID_TYPE), data);
  return hob;
}

// Walks the list by HobLength from hobStart. The result includes the end marker when the walk
// reaches it.
std::vector<HobInfo> Boot::hobs() const {
  const State &s = *s_;
  std::vector<HobInfo> out;
  for (uint32_t at = s.hobStart;;) {
    if (s.hobLimit - at < sizeof(EFI_HOB_GENERIC_HEADER) || at < s.hobStart) {
      break;
    }
    auto h = s.mem.read<EFI_HOB_GENERIC_HEADER>(at);
    out.push_back({at, h.HobType, h.HobLength});
    // The entry is recorded before this test, so a HOB with a bad length still appears as the last
    // one. A length below the header size has to stop the walk: 0 would never advance.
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
    // The length is tested first so that a HOB too short to hold a name is never compared. The
    // first match is returned, as the address of its header, not of its data.
    if (h.length >= sizeof(EFI_HOB_GUID_TYPE) &&
        sameGuid(s_->mem.read<EFI_GUID>(h.address + PI_OFFSET_OF(EFI_HOB_GUID_TYPE, Name)), name)) {
      return h.address;
    }
  }
  return std::nullopt;
}

} // namespace sim
