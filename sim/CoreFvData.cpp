// The PEI core's private FV data: the core FV table, each FV's dispatch
// list and PEIM states, as the module reaches them through the services
// pointer.
#include "Internal.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

using boot_internal::Ptr;

// The stored count sits in memory that module code can reach, so it is clamped to kFvCapacity;
// loops over fvTable then stay inside the table whatever the field holds.
uint32_t Boot::State::coreFvCount() const {
  uint32_t count = mem.read32(P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount));
  return std::min<uint32_t>(count, kFvCapacity);
}

// Returns false, with nothing written, for an FV already listed under either its header or its
// handle, for one OpenFv rejects, and for a full table.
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
  // The count doubles as the index of the first free slot, here and in peimState and fileHandles,
  // which is why the capacity test has to come first.
  uint32_t entry = fvTable + count * sizeof(CORE_FV_ENTRY);
  CORE_FV_ENTRY e{};
  e.FvHeader = fvAddress;
  e.FvHandle = fvAddress;
  e.PeimState = Ptr<UINT8>(peimState[count]);
  e.FvFileHandles = Ptr<UINT32>(fileHandles[count]);
  mem.write(entry, e);
  // Both arrays are cleared because HandlesAt takes the first zero handle as the end of the list.
  mem.fill(peimState[count], CORE_FV_FILE_HANDLE_COUNT, 0);
  mem.fill(fileHandles[count], CORE_FV_FILE_HANDLE_COUNT * 4, 0);
  // The dispatch list: the FV's PEIMs in flash order.
  unsigned k = 0;
  // Passing 0 starts at the first file, and each result feeds the next call. PEIMs beyond
  // CORE_FV_FILE_HANDLE_COUNT are left out.
  for (uint32_t f = NextFile(mem, *fv, 0, EFI_FV_FILETYPE_ALL, options.verifyHeaderChecksums);
       f != 0 && k < CORE_FV_FILE_HANDLE_COUNT;
       f = NextFile(mem, *fv, f, EFI_FV_FILETYPE_ALL, options.verifyHeaderChecksums)) {
    auto header = mem.read<EFI_FFS_FILE_HEADER>(f);
    if (header.Type != EFI_FV_FILETYPE_PEIM &&
        header.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
      continue;
    }
    // Only the FV in slot 0 is covered by allBootFvPeimsDispatched; in later FVs a PEIM starts as
    // dispatched only if dispatchedPeims names it.
    bool dispatched = count == 0 && options.allBootFvPeimsDispatched;
    for (const EFI_GUID &name : options.dispatchedPeims) {
      dispatched = dispatched || sameGuid(name, header.Name);
    }
    // Handle and state share the index k: for k = 3 the handle is at byte 12 and the state at byte
    // 3.
    mem.write32(fileHandles[count] + 4 * k, f);
    mem.write8(peimState[count] + k, dispatched ? 1 : 0);
    k++;
  }
  // The count is raised last, once the entry and its lists are complete.
  mem.write32(P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreFvCount), count + 1);
  return true;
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

// Follows the pointer now stored in the entry, not the address addCoreFv assigned, so a changed
// pointer shows in the result.
std::vector<uint32_t> Boot::fvFileHandles(unsigned index) const {
  uint32_t entry = coreFvEntryAddress(index);
  return HandlesAt(s_->mem, s_->mem.read32(entry + PI_OFFSET_OF(CORE_FV_ENTRY, FvFileHandles)));
}
std::vector<uint32_t> Boot::currentFvFileHandles() const {
  return HandlesAt(
      s_->mem, s_->mem.read32(s_->P + PI_OFFSET_OF(PEI_CORE_FV_DATA, CoreCurrentFvFileHandles)));
}

} // namespace sim
