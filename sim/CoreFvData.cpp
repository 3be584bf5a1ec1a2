// The PEI core's private FV data: the core FV table, each FV's dispatch
// list and PEIM states, as the module reaches them through the services
// pointer, in one of the layouts real cores keep.
#include "Internal.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// The layouts, from what each core holds at P (the services pointer).
constexpr CoreLayoutInfo kLayouts[] = {
    // name, signature, count, table, current handles, current index,
    // entry size, FvHeader, FvHandle, PeimState, FvFileHandles, PeimCount,
    // shared current handles, dispatched states
    {"documented", 0, 0x1C, 0x20, 0x2C, 0x34, 28, 0x00, 0x08, 0x0C, 0x10, 0, false, 1u << 1},
    {"ovmf-2022.11", 0x43696550 /* "PeiC" */, 0x30, 0x38, 0x48, 0x50, 32, 0x00, 0x08, 0x10, 0x14,
     0x0C, true, (1u << 1) | (1u << 3)},
};

constexpr const char *kGarbageNames[] = {"fvCount", "table",     "entry0",   "fvHeader",
                                         "handles", "signature", "peimCount"};

// A value the FV count never has: a pointer into temporary RAM.
constexpr uint32_t kGarbageCount = 0x00820000;
// An address outside every RAM the HOBs describe (and outside simulated memory).
constexpr uint32_t kGarbageAddress = 0x00000002;

} // namespace

const CoreLayoutInfo &coreLayoutInfo(CoreLayout layout) {
  return kLayouts[static_cast<unsigned>(layout)];
}

CoreLayout moduleCoreLayout() { return static_cast<CoreLayout>(FVSHADOW_PEI_CORE_LAYOUT); }

std::optional<CoreLayout> coreLayoutNamed(std::string_view name) {
  for (unsigned i = 0; i < std::size(kLayouts); i++) {
    if (name == kLayouts[i].name) {
      return static_cast<CoreLayout>(i);
    }
  }
  return std::nullopt;
}

std::vector<std::string> coreLayoutNames() {
  std::vector<std::string> out;
  for (const CoreLayoutInfo &l : kLayouts) {
    out.emplace_back(l.name);
  }
  return out;
}

std::optional<CoreGarbage> coreGarbageNamed(std::string_view name) {
  for (unsigned i = 0; i < std::size(kGarbageNames); i++) {
    if (name == kGarbageNames[i]) {
      return static_cast<CoreGarbage>(i);
    }
  }
  return std::nullopt;
}

std::vector<std::string> coreGarbageNames() {
  return {std::begin(kGarbageNames), std::end(kGarbageNames)};
}

CoreWord &CoreWord::operator=(uint32_t value) {
  if (address_ == 0) {
    throw std::logic_error("sim: the core's layout has no such field");
  }
  mem_->write32(address_, value);
  return *this;
}

CoreWord::operator uint32_t() const { return address_ == 0 ? 0 : mem_->read32(address_); }

uint32_t Boot::State::coreFvCount() const {
  uint32_t count = mem.read32(P + layout->fvCount);
  return std::min<uint32_t>(count, kFvCapacity);
}

bool Boot::State::addCoreFv(uint32_t fvAddress) {
  const CoreLayoutInfo &l = *layout;
  uint32_t count = coreFvCount();
  for (uint32_t i = 0; i < count; i++) {
    uint32_t entry = coreEntry(i);
    if (mem.read32(entry + l.fvHeader) == fvAddress ||
        mem.read32(entry + l.fvHandle) == fvAddress) {
      return false;
    }
  }
  std::optional<FvView> fv = OpenFv(mem, fvAddress);
  if (!fv || count >= kFvCapacity) {
    return false;
  }
  uint32_t entry = coreEntry(count);
  mem.fill(entry, l.entrySize, 0);
  mem.write32(entry + l.fvHeader, fvAddress);
  mem.write32(entry + l.fvHandle, fvAddress);
  mem.write32(entry + l.peimState, peimState[count]);
  mem.write32(entry + l.fileHandles, fileHandles[count]);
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
    uint8_t state = count == 0 && options.allBootFvPeimsDispatched ? 1 : 0;
    for (const EFI_GUID &name : options.dispatchedPeims) {
      state = sameGuid(name, header.Name) ? 1 : state;
    }
    for (const auto &[name, value] : options.peimStates) {
      state = sameGuid(name, header.Name) ? value : state;
    }
    mem.write32(fileHandles[count] + 4 * k, f);
    mem.write8(peimState[count] + k, state);
    k++;
  }
  if (l.counted()) {
    // Exactly k handles: the slots past them hold what a reader that runs past
    // the count would take for a dispatched PEIM.
    mem.write32(entry + l.peimCount, k);
    for (unsigned j = k; j < CORE_FV_FILE_HANDLE_COUNT && k > 0; j++) {
      mem.write32(fileHandles[count] + 4 * j, mem.read32(fileHandles[count]));
      mem.write8(peimState[count] + j, 1);
    }
  }
  mem.write32(P + l.fvCount, count + 1);
  return true;
}

void Boot::State::finishCoreData() {
  const CoreLayoutInfo &l = *layout;
  mem.write32(P + l.fvTable, fvTable);
  mem.write32(P + l.currentIndex, 0);
  if (l.sharedCurrent) {
    mem.write32(P + l.currentHandles, coreFvCount() > 0 ? fileHandles[0] : 0);
    return;
  }
  mem.write32(P + l.currentHandles, currentHandles);
  if (coreFvCount() > 0) {
    mem.writeBytes(currentHandles, mem.readBytes(fileHandles[0], CORE_FV_FILE_HANDLE_COUNT * 4));
  }
}

// Garbage goes into the words a reader at P finds; table garbage points the
// table word at a changed copy of the table, so that the core's own table,
// which its services follow, stays as it is.
void Boot::State::applyCoreGarbage() {
  const CoreLayoutInfo &l = *layout;
  uint32_t count = coreFvCount();
  uint32_t table = 0;
  auto tableCopy = [&]() {
    if (table == 0) {
      table = takeTemp(kFvCapacity * l.entrySize, 8);
      mem.writeBytes(table, mem.readBytes(fvTable, kFvCapacity * l.entrySize));
      mem.write32(P + l.fvTable, table);
    }
    return table;
  };
  for (CoreGarbage g : options.coreGarbage) {
    switch (g) {
    case CoreGarbage::FvCount:
      mem.write32(P + l.fvCount, kGarbageCount);
      break;
    case CoreGarbage::Table:
      mem.write32(P + l.fvTable, kGarbageAddress);
      break;
    case CoreGarbage::Entry0: {
      // A well-formed copy of the boot FV's header elsewhere in temporary RAM.
      uint32_t boot = count > 0 ? mem.read32(coreEntry(0) + l.fvHeader) : 0;
      auto header = mem.read<EFI_FIRMWARE_VOLUME_HEADER>(boot);
      uint32_t span = header.HeaderLength;
      if (header.ExtHeaderOffset != 0) {
        span = header.ExtHeaderOffset +
               mem.read32(boot + header.ExtHeaderOffset +
                          PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
      }
      uint32_t copy = takeTemp(span, 8);
      mem.writeBytes(copy, mem.readBytes(boot, span));
      mem.write32(tableCopy() + l.fvHeader, copy);
      break;
    }
    case CoreGarbage::FvHeader: {
      uint32_t junk = takeTemp(0x100, 8); // zeros: no "_FVH"
      mem.write32(tableCopy() + (count > 0 ? count - 1 : 0) * l.entrySize + l.fvHeader, junk);
      break;
    }
    case CoreGarbage::Handles:
      mem.write32(tableCopy() + l.fileHandles, kGarbageAddress);
      break;
    case CoreGarbage::Signature:
      mem.write32(P - 4, 0);
      break;
    case CoreGarbage::PeimCount:
      if (l.counted()) {
        mem.write32(tableCopy() + l.peimCount, CORE_FV_FILE_HANDLE_COUNT + 1);
      }
      break;
    }
  }
}

uint32_t Boot::coreDataAddress() const { return s_->P; }
const CoreLayoutInfo &Boot::coreLayout() const { return *s_->layout; }
CoreDataRef Boot::coreData() {
  const CoreLayoutInfo &l = *s_->layout;
  Memory &mem = s_->mem;
  uint32_t p = s_->P;
  return {{mem, p + l.fvCount},
          {mem, p + l.fvTable},
          {mem, p + l.currentHandles},
          {mem, p + l.currentIndex}};
}
unsigned Boot::coreFvCapacity() const { return State::kFvCapacity; }
CoreFvEntryRef Boot::coreFvEntry(unsigned index) {
  const CoreLayoutInfo &l = *s_->layout;
  Memory &mem = s_->mem;
  uint32_t e = coreFvEntryAddress(index);
  return {{mem, e + l.fvHeader},
          {mem, e + l.fvHandle},
          {mem, l.counted() ? e + l.peimCount : 0},
          {mem, e + l.peimState},
          {mem, e + l.fileHandles}};
}
uint32_t Boot::coreFvEntryAddress(unsigned index) const {
  if (index >= State::kFvCapacity) {
    throw std::out_of_range("sim: core FV entry " + std::to_string(index) + " beyond the table");
  }
  return s_->coreEntry(index);
}

namespace {
// Handles of an array: PeimCount of them in a counted layout, else up to the
// first 0.
std::vector<uint32_t> HandlesAt(const Memory &mem, uint32_t array, std::optional<uint32_t> count) {
  std::vector<uint32_t> out;
  if (array == 0) {
    return out;
  }
  unsigned n =
      std::min<uint32_t>(count.value_or(CORE_FV_FILE_HANDLE_COUNT), CORE_FV_FILE_HANDLE_COUNT);
  for (unsigned k = 0; k < n; k++) {
    uint32_t h = mem.read32(array + 4 * k);
    if (h == 0 && !count) {
      break;
    }
    out.push_back(h);
  }
  return out;
}
} // namespace

std::vector<uint32_t> Boot::fvFileHandles(unsigned index) const {
  const CoreLayoutInfo &l = *s_->layout;
  uint32_t entry = coreFvEntryAddress(index);
  std::optional<uint32_t> count;
  if (l.counted()) {
    count = s_->mem.read32(entry + l.peimCount);
  }
  return HandlesAt(s_->mem, s_->mem.read32(entry + l.fileHandles), count);
}
std::vector<uint8_t> Boot::peimStates(unsigned index) const {
  const CoreLayoutInfo &l = *s_->layout;
  uint32_t entry = coreFvEntryAddress(index);
  size_t n = fvFileHandles(index).size();
  uint32_t states = s_->mem.read32(entry + l.peimState);
  return states == 0 ? std::vector<uint8_t>{} : s_->mem.readBytes(states, static_cast<uint32_t>(n));
}
std::vector<uint32_t> Boot::currentFvFileHandles() const {
  const CoreLayoutInfo &l = *s_->layout;
  uint32_t index = s_->mem.read32(s_->P + l.currentIndex);
  std::optional<uint32_t> count;
  if (l.counted() && index < s_->coreFvCount()) {
    count = s_->mem.read32(s_->coreEntry(index) + l.peimCount);
  }
  return HandlesAt(s_->mem, s_->mem.read32(s_->P + l.currentHandles), count);
}

} // namespace sim
